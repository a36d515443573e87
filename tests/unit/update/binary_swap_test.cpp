// The executable swap with its roll-backs, the real detached start, and the clean-up of
// copies left by an earlier swap.

#include "update/binary_swap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "unit/update/test_support.hpp"

namespace agent::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// One call of the fake spawn function, kept so that a test can check what would have been started.
struct SpawnRecord {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string content;  // the program file's content when it was started
};

// Gives each test its own directory with "old-agent" in agent and "new-agent" in agent.new, so the
// content of a file tells which of the two ended up under a name.
class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "agent";
    fresh_ = dir_.path() / "agent.new";
    testing::writeFile(exe_, "old-agent");
    testing::writeFile(fresh_, "new-agent");
  }

  // Replaces the real start with a recorder that returns spawn_result; the default is success.
  ApplyOptions options(core::Result<void> spawn_result = {}) {
    ApplyOptions o;
    o.executable = exe_;
    o.args = {"-config", "/etc/agent.yaml"};
    // spawn_result is captured by copy because applyBinary calls the lambda after options() has
    // returned, when a reference to the parameter would dangle.
    o.spawn = [this, spawn_result](const std::filesystem::path& p,
                                   const std::vector<std::string>& a) {
      // The file is read during the call, since a roll-back may put other content under the same
      // name afterwards.
      spawned_.push_back({p, a, testing::readFile(p)});
      return spawn_result;
    };
    return o;
  }

  TempDir dir_;
  std::filesystem::path exe_, fresh_;
  std::vector<SpawnRecord> spawned_;
};

TEST_F(SwapTest, TheNewFileTakesTheExecutablesPlaceAndIsStarted) {
  // A copy from an earlier swap must not block the new one; it is overwritten by the executable
  // that is being replaced.
  testing::writeFile(dir_.path() / "agent.old", "older-agent");
  auto r = applyBinary(fresh_, options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::readFile(exe_), "new-agent");
  EXPECT_EQ(testing::readFile(dir_.path() / "agent.old"), "old-agent");
  EXPECT_THAT(testing::listDir(dir_.path()), ElementsAre("agent", "agent.old"));
  // Has to be an ASSERT, as the lines below index the first record.
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].program, exe_);
  EXPECT_EQ(spawned_[0].args, (std::vector<std::string>{"-config", "/etc/agent.yaml"}));
  EXPECT_EQ(spawned_[0].content, "new-agent");
}

// The start fails after both renames, so both have to be undone: agent.new holds the new content
// again, agent the old, and no agent.old stays behind.
TEST_F(SwapTest, AFailedStartRestoresBothFiles) {
  auto r =
      applyBinary(fresh_, options(core::fail(core::Errc::kIo, "exec agent: Exec format error")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start updated agent: exec agent: Exec format error");
  EXPECT_EQ(testing::readFile(exe_), "old-agent");
  EXPECT_EQ(testing::readFile(fresh_), "new-agent");
  EXPECT_THAT(testing::listDir(dir_.path()), ElementsAre("agent", "agent.new"));
}

// Moving the executable aside succeeds and the second rename fails, so only the first has to be
// undone and nothing is started.
TEST_F(SwapTest, AMissingNewFileRestoresTheExecutable) {
  std::filesystem::remove(fresh_);
  auto r = applyBinary(fresh_, options());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("promote new exe: rename "));
  EXPECT_EQ(testing::readFile(exe_), "old-agent");
  EXPECT_THAT(testing::listDir(dir_.path()), ElementsAre("agent"));
  EXPECT_TRUE(spawned_.empty());
}

// The first rename already fails, so there is nothing to roll back and the new file keeps its
// name.
TEST_F(SwapTest, AMissingExecutableFailsBeforeAnythingMoves) {
  std::filesystem::remove(exe_);
  auto r = applyBinary(fresh_, options());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("rename running exe to .old: rename "));
  EXPECT_THAT(testing::listDir(dir_.path()), ElementsAre("agent.new"));
}

// Only the exact names with ".old" and ".bak" go. The near misses cover a longer suffix, another
// program's copy and a different case.
TEST(CleanupOldBinary, RemovesOnlyTheExecutablesOldAndBakCopies) {
  TempDir dir;
  for (const char* name : {"agent.exe", "agent.exe.old", "agent.exe.bak", "agent.exe.old2",
                           "agent.exe.new", "other.old", "agent.exe.Old"}) {
    testing::writeFile(dir.path() / name, "x");
  }
  std::filesystem::create_directory(dir.path() / "agent.exe.bak.d");
  // Has to exist before the clean-up runs, because the sink sees only lines logged after it is
  // set.
  testing::LogCapture logs;
  cleanupOldBinary(core::log::defaultLogger(), dir.path() / "agent.exe");
  // The names are in byte order, so the capital 'O' of "agent.exe.Old" sorts before the 'b' of
  // "agent.exe.bak.d".
  EXPECT_THAT(testing::listDir(dir.path()),
              ElementsAre("agent.exe", "agent.exe.Old", "agent.exe.bak.d", "agent.exe.new",
                          "agent.exe.old2", "other.old"));
  EXPECT_THAT(logs.all(), HasSubstr("msg=\"update cleanup: removed stale binary\" path=" +
                                    (dir.path() / "agent.exe.old").string()));
  EXPECT_THAT(logs.all(), HasSubstr("msg=\"update cleanup: removed stale binary\" path=" +
                                    (dir.path() / "agent.exe.bak").string()));
}

TEST(CleanupOldBinary, ADirectoryNamedLikeACopyIsKept) {
  TempDir dir;
  testing::writeFile(dir.path() / "agent", "x");
  // The directory is empty on purpose: std::filesystem::remove would delete an empty directory as
  // readily as a file.
  std::filesystem::create_directory(dir.path() / "agent.old");
  cleanupOldBinary(core::log::defaultLogger(), dir.path() / "agent");
  EXPECT_THAT(testing::listDir(dir.path()), ElementsAre("agent", "agent.old"));
}

// Waits (at most 5 s) for a file to have content.
std::string waitForFile(const std::filesystem::path& p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(p)) {
      std::string s = testing::readFile(p);
      // The final newline marks complete output. On a timeout the result is empty, which fails the
      // caller's substring checks.
      if (!s.empty() && s.back() == '\n') return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// The child is detached and cannot be waited for, so it reports through a file. It writes
// child.tmp and renames it, so child.txt appears only with its full content.
TEST(SpawnDetached, StartsCleanWithTheSameEnvironment) {
  TempDir dir;
  const auto out = dir.path() / "child.txt";
  const auto tmp = dir.path() / "child.tmp";
  // An inherited-looking descriptor (no close-on-exec) that the child must not get.
  int leak = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leak, 0);
  ::setenv("UPDATE_TEST_MARK", "mark-42", 1);
  // With "sh -c script sh first-arg" the second "sh" becomes $0 and "first-arg" becomes $1. The
  // descriptor number is fixed in the script text, and grep reads its own status, showing the
  // signal mask it inherited from the shell.
  const std::string script =
      "{ echo \"env=$UPDATE_TEST_MARK\"; echo \"arg=$1\"; "
      "if [ -e /proc/self/fd/" +
      std::to_string(leak) +
      " ]; then echo fd=open; else echo fd=closed; fi; "
      "grep '^SigBlk:' /proc/self/status; } > " +
      tmp.string() + " && mv " + tmp.string() + " " + out.string();
  // Started from a thread that blocks every signal, like the agent's worker threads.
  core::Result<void> r;
  // A signal mask belongs to a thread and survives fork and exec, so the child would keep these
  // signals blocked unless the start resets them. The extra thread leaves the test's own mask
  // alone.
  std::thread t([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    r = spawnDetached("/bin/sh", {"-c", script, "sh", "first-arg"});
  });
  // Joining first keeps the descriptor and the variable in place during the start, and makes r
  // ready to read.
  t.join();
  ::close(leak);
  ::unsetenv("UPDATE_TEST_MARK");
  ASSERT_TRUE(r) << r.error().message();
  std::string got = waitForFile(out);
  EXPECT_THAT(got, HasSubstr("env=mark-42\n"));
  EXPECT_THAT(got, HasSubstr("arg=first-arg\n"));
  EXPECT_THAT(got, HasSubstr("fd=closed\n"));
  // SigBlk is a hexadecimal bit mask, so all zeros means no signal is blocked.
  EXPECT_THAT(got, HasSubstr("SigBlk:\t0000000000000000\n"));
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  auto r = spawnDetached(dir.path() / "missing", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("No such file or directory"));
  // A file made by writeFile has no execute permission, so this start fails although the path
  // exists.
  const auto not_exec = dir.path() / "plain";
  testing::writeFile(not_exec, "data");
  EXPECT_FALSE(spawnDetached(not_exec, {}));
}

TEST(ExecutablePath, NamesThisProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  // This is the name of the test program itself, so renaming its build target breaks the check.
  EXPECT_EQ(exe->filename(), "unit_update");
  auto args = ownArguments();
  ASSERT_TRUE(args) << args.error().message();
}

}  // namespace
}  // namespace agent::update
