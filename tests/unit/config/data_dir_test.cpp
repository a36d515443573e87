/*
 * Runs resolveDataDir and checkDataDir against real directories in a per-test temporary tree, with
 * faked environment and executable lookups except in the last test. The expected order is explicit
 * argument, then ORVANE_DATA_DIR, then a data folder beside the executable, then a per-user root.
 * A failure in the first two ends the search, while a failure beside the executable moves on to
 * the user root. Many tests therefore also check that directories lower in the order were not
 * created.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/data_dir.hpp"
#include "unit/config/test_support.hpp"

namespace agent::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedCwd;
using ::testing::StartsWith;
using testing::TempDir;

// Sources with a fixed environment and an executable path under the test's directory.
DataDirSources fakeSources(std::map<std::string, std::string> env, std::optional<std::string> exe) {
  // Both lambdas own their data through moved captures, so the returned sources stay valid after
  // the arguments are gone. A missing map entry reads as an unset variable, and an empty exe makes
  // the lookup itself fail.
  DataDirSources src;
  src.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  src.executable_path = [exe = std::move(exe)]() -> core::Result<std::string> {
    if (!exe) return core::fail(core::Errc::kIo, "executable unknown");
    return *exe;
  };
  return src;
}

// The type check comes first because fs::is_empty throws on a missing path, which would hide the
// plain assertion failure.
bool isEmptyDir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating anything below a regular file fails with "not a directory" even for root, whereas
    // permission bits would not stop root.
    dir_.write("blocker", "a regular file where a directory is needed");
    fs::create_directories(dir_.path() / "bin");
    exe_ = dir_.str("bin/agent");
    dir_.write("bin/agent", "");
  }

  TempDir dir_;
  std::string exe_;
};

TEST_F(DataDirTest, ExplicitDirectoryIsCreatedProvenAndCleaned) {
  const std::string wanted = dir_.str("a/b/c");
  // The input needs trimming and lexical cleaning: a/./x/../b/c/ reduces to a/b/c, although a/x
  // was never created.
  auto r = resolveDataDir("  " + dir_.str("a/./x/../b/c/") + "\n", fakeSources({}, exe_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, wanted);
  EXPECT_TRUE(isEmptyDir(wanted)) << "the write probe must be removed";
  // Masking with owner_all leaves out the group and other bits, so only the owner's access is
  // pinned down.
  EXPECT_EQ(fs::status(wanted).permissions() & fs::perms::owner_all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "data"));
}

TEST_F(DataDirTest, RelativeDirectoryIsMadeAbsolute) {
  // Declared inside the test, the guard restores the old working directory before the fixture
  // deletes dir_.
  ScopedCwd cwd(dir_.path());
  auto r = checkDataDir("rel/data");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir_.str("rel/data"));
  EXPECT_TRUE(isEmptyDir(*r));
}

TEST_F(DataDirTest, UnwritableExplicitDirectoryFailsEvenThoughTheExeDirWouldWork) {
  const std::string wanted = dir_.str("blocker/data");
  auto r = resolveDataDir(wanted, fakeSources({{"ORVANE_DATA_DIR", dir_.str("env")}}, exe_));
  ASSERT_FALSE(r);
  // The inner mkdir names blocker, the component that stops the creation, while the outer prefix
  // names the full requested path.
  EXPECT_EQ(r.error().message(),
            "mkdir data dir " + wanted + ": mkdir " + dir_.str("blocker") + ": not a directory");
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "data"));
  EXPECT_FALSE(fs::exists(dir_.path() / "env"));
}

TEST_F(DataDirTest, EnvironmentDirectoryIsUsedWhenNoExplicitOne) {
  // An explicit value of only blanks counts as not given, and the variable's own surrounding
  // spaces are trimmed.
  auto r =
      resolveDataDir("   ", fakeSources({{"ORVANE_DATA_DIR", " " + dir_.str("env") + " "}}, exe_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir_.str("env"));
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "data"));

  // An unusable environment directory is final too.
  r = resolveDataDir("", fakeSources({{"ORVANE_DATA_DIR", dir_.str("blocker/x")}}, exe_));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("mkdir data dir " + dir_.str("blocker/x") + ": "));
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "data"));
}

TEST_F(DataDirTest, ExecutableDirectoryWithSymlinksResolved) {
  fs::create_directories(dir_.path() / "links");
  // Without resolving the link the result would be links/data; following it to bin/agent gives
  // bin/data. LOCALAPPDATA is usable here but must lose to the executable's directory.
  fs::create_symlink(exe_, dir_.path() / "links" / "agent");
  auto r = resolveDataDir(
      "", fakeSources({{"LOCALAPPDATA", dir_.str("local")}}, dir_.str("links/agent")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir_.str("bin/data"));
  EXPECT_TRUE(isEmptyDir(*r));
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));
}

TEST_F(DataDirTest, UserRootWhenTheExecutableDirectoryFails) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"LOCALAPPDATA first",
       {{"LOCALAPPDATA", " " + dir_.str("local") + " "},
        {"XDG_DATA_HOME", dir_.str("xdg")},
        {"HOME", dir_.str("home")}},
       dir_.str("local/OrvaneClient/data")},
      {"XDG_DATA_HOME next",
       {{"XDG_DATA_HOME", dir_.str("xdg")}, {"HOME", dir_.str("home")}},
       dir_.str("xdg/OrvaneClient/data")},
      {"relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "relative/xdg"}, {"HOME", dir_.str("home")}},
       dir_.str("home/.local/share/OrvaneClient/data")},
      {"HOME last", {{"HOME", dir_.str("home")}}, dir_.str("home/.local/share/OrvaneClient/data")},
  };
  // All cases share one temporary tree, so the last one finds the home directory already made by
  // the case before it and must accept it, still empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The executable sits in a "directory" that is a regular file: its data dir cannot exist.
    auto r = resolveDataDir("", fakeSources(c.env, dir_.str("blocker/agent")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected);
    EXPECT_TRUE(isEmptyDir(*r));
  }
}

TEST_F(DataDirTest, BothFallbacksFailingNamesBothCauses) {
  const std::string blocker = dir_.str("blocker");
  // The same regular file blocks both routes, as the executable's parent and as LOCALAPPDATA, so
  // the message must carry two separate causes.
  auto r = resolveDataDir("", fakeSources({{"LOCALAPPDATA", blocker}}, blocker + "/agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no writable data directory (exe: mkdir data dir " + blocker + "/data: mkdir " +
                blocker + ": not a directory; user: mkdir data dir " + blocker +
                "/OrvaneClient/data: mkdir " + blocker +
                ": not a directory); set ORVANE_DATA_DIR to a writable absolute path");

  // Here neither route yields a candidate path: the executable lookup fails and no variable is
  // set.
  r = resolveDataDir("", fakeSources({}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no writable data directory (exe: resolve executable: executable unknown; user: "
            "neither $XDG_DATA_HOME nor $HOME are defined); set ORVANE_DATA_DIR to a writable "
            "absolute path");
}

TEST_F(DataDirTest, CheckRejectsAnEmptyCandidate) {
  auto r = checkDataDir(" \t ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "empty data directory");
}

// With no overrides the executable is this test program itself.
TEST_F(DataDirTest, RealExecutableIsFoundThroughProc) {
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path expected = exe_dir / "data";
  // Recorded before the call, because this test writes beside the real test binary and must leave
  // a data directory that was already there.
  const bool existed = fs::exists(expected);
  DataDirSources src;
  // Hiding the real environment keeps a variable set on the host from redirecting the result;
  // executable_path keeps its default.
  src.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto r = resolveDataDir("", src);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expected.string());
  if (!existed) fs::remove(expected);
}

}  // namespace
}  // namespace agent::config
