#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/file.hpp"

namespace agent::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessResult mustRun(const std::vector<std::string>& argv, const ProcessOptions& opts = {}) {
  auto r = runProcess(Context::background(), argv, opts);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : ProcessResult{};
}

// True once /proc shows pid gone or a zombie (killed but not yet reaped by its new parent).
bool waitGone(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto paren = stat->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "agent-process-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcessTest, CapturesStdoutAndExitCodes) {
  auto echo = mustRun({"echo", "hello", "world"});
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.stdout_text, "hello world\n");
  EXPECT_EQ(echo.stderr_text, "");
  EXPECT_FALSE(echo.timed_out);

  struct Case {
    std::string script;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"exit 0", 0},
                                         {"exit 3", 3},
                                         {"exit 255", 255},
                                         {"kill -TERM $$", 128 + SIGTERM},
                                         {"kill -KILL $$", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(mustRun({"sh", "-c", c.script}).exit_code, c.want);
  }
  // Arguments pass through untouched, without a shell in between.
  auto args = mustRun({"printf", "%s|", "a b", "$HOME", "'q'", "*"});
  EXPECT_EQ(args.stdout_text, "a b|$HOME|'q'|*|");
}

TEST(ProcessTest, FeedsStandardInput) {
  ProcessOptions opts;
  opts.stdin_data = std::string("line1\nbinary\0\xFF", 14);
  EXPECT_EQ(mustRun({"cat"}, opts).stdout_text, opts.stdin_data);

  // Larger than any pipe buffer: writing and reading must interleave.
  opts.stdin_data.clear();
  for (int i = 0; i < 200000; ++i) opts.stdin_data += static_cast<char>('a' + i % 26);
  auto big = mustRun({"cat"}, opts);
  EXPECT_EQ(big.stdout_text.size(), opts.stdin_data.size());
  EXPECT_EQ(big.stdout_text, opts.stdin_data);

  // Without data the child reads an empty stdin instead of waiting.
  EXPECT_EQ(mustRun({"cat"}).stdout_text, "");
}

TEST(ProcessTest, ChildThatIgnoresStdinDoesNotHurtTheCaller) {
  ProcessOptions opts;
  opts.stdin_data = std::string(4 * 1024 * 1024, 'x');
  // The child exits at once; our writes then fail with EPIPE instead of killing us.
  auto r = mustRun({"sh", "-c", "exec 0<&-; echo done"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "done\n");
  auto head = mustRun({"head", "-c", "5"}, opts);
  EXPECT_EQ(head.exit_code, 0);
  EXPECT_EQ(head.stdout_text, "xxxxx");
}

TEST(ProcessTest, SeparatesOrMergesStderr) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; echo out2"};
  auto split = mustRun(argv);
  EXPECT_EQ(split.stdout_text, "out\nout2\n");
  EXPECT_EQ(split.stderr_text, "err\n");

  ProcessOptions merged;
  merged.merge_stderr = true;
  auto both = mustRun(argv, merged);
  EXPECT_EQ(both.stdout_text, "out\nerr\nout2\n");
  EXPECT_EQ(both.stderr_text, "");
}

TEST(ProcessTest, KeepsOnlyTheLimitButReadsToTheEnd) {
  ProcessOptions opts;
  opts.max_output_bytes = 1000;
  // 3 MB on each stream: far beyond the pipe buffers. The child must finish normally, not be
  // killed by SIGPIPE (exit 141) or block forever.
  auto r =
      mustRun({"sh", "-c",
               "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e "
               ">&2; echo tail-ok >&2; exit 7"},
              opts);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.stdout_text, std::string(1000, 'o'));
  EXPECT_EQ(r.stderr_text, std::string(1000, 'e'));
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  ProcessOptions opts;
  opts.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep, then waits for it.
  auto r = runProcess(Context::background(), {"sh", "-c", "sleep 30 & echo $!; wait"}, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128 + SIGKILL);
  EXPECT_LT(took, 10s);  // far below the 30 s the children would have lived
  const pid_t grandchild = std::atoi(r->stdout_text.c_str());
  ASSERT_GT(grandchild, 0) << r->stdout_text;
  EXPECT_TRUE(waitGone(grandchild, 5s)) << "grandchild " << grandchild << " survived";

  auto plain = runProcess(Context::background(), {"sleep", "30"}, opts);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->timed_out);
  EXPECT_EQ(plain->exit_code, 128 + SIGKILL);

  // A child that finishes in time is not marked.
  opts.timeout = 30s;
  auto quick = mustRun({"true"}, opts);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 0);
}

TEST(ProcessTest, BackgroundGrandchildHoldingThePipesDoesNotBlockTheCaller) {
  // The shell exits at once; its background sleep keeps stdout open for 30 s. The result comes
  // back shortly after the shell's exit with what was written until then.
  // The time-out passes while the output is drained: it neither applies to the finished
  // child nor turns the wait into a busy loop. For that the shell must exit before the
  // time-out, which a busy machine may delay: a run where the shell was still starting when
  // the time-out came (and was killed for it) proves nothing, and the next one allows more.
  // Every time-out stays well below the second of draining after the exit, so a busy loop
  // would burn most of that second.
  for (const auto timeout : {100ms, 300ms, 500ms}) {
    SCOPED_TRACE(timeout.count());
    ProcessOptions opts;
    opts.timeout = timeout;
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = threadCpuTime();
    auto r = runProcess(Context::background(), {"sh", "-c", "sleep 30 & echo $!; exit 4"}, opts);
    const auto cpu_used = threadCpuTime() - cpu_start;
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const pid_t grandchild = std::atoi(r->stdout_text.c_str());
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    if (r->timed_out && r->exit_code == 128 + SIGKILL) continue;  // killed before its exit
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_FALSE(r->timed_out);
    EXPECT_GT(grandchild, 0) << r->stdout_text;
    EXPECT_GE(took, timeout);  // the time-out did pass while the output was drained
    EXPECT_LT(took, 10s);
    EXPECT_LT(cpu_used, 150ms) << cpu_used.count() << " ns of CPU while waiting";
    return;
  }
  FAIL() << "sh -c 'exit 4' never exited within 500 ms";
}

TEST(ProcessTest, ContextCancelFromAnotherThreadKillsTheChild) {
  TempDir dir;
  const fs::path marker = dir.path() / "pid";
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Cancel once the child is certainly running: it writes its pid first.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ctx.cancel();
  });
  const std::string script = "echo $$ > " + marker.string() + ".tmp && mv " + marker.string() +
                             ".tmp " + marker.string() + "; exec sleep 30";
  auto r = runProcess(ctx, {"sh", "-c", script});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Errc::kCancelled);
  EXPECT_EQ(r.error().message(), "context canceled");
  auto pid_text = readFile(marker);
  ASSERT_TRUE(pid_text.has_value());
  const pid_t pid = std::atoi(pid_text->c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitGone(pid, 5s));
}

TEST(ProcessTest, ContextDeadlineAndEndedContext) {
  auto deadline = runProcess(Context::background().withTimeout(200ms), {"sleep", "30"});
  ASSERT_FALSE(deadline.has_value());
  EXPECT_EQ(deadline.error().code(), Errc::kDeadlineExceeded);
  EXPECT_EQ(deadline.error().message(), "context deadline exceeded");

  TempDir dir;
  Context ended = Context::background().withCancel();
  ended.cancel();
  const fs::path never = dir.path() / "never";
  auto r = runProcess(ended, {"touch", never.string()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Errc::kCancelled);
  EXPECT_FALSE(fs::exists(never));  // nothing was started
}

TEST(ProcessTest, StartFailuresAreErrors) {
  auto missing = runProcess(Context::background(), {"agent-no-such-program-xyz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Errc::kNotFound);
  EXPECT_EQ(missing.error().message(),
            R"(exec: "agent-no-such-program-xyz": executable file not found in $PATH)");

  auto bad_path = runProcess(Context::background(), {"/nonexistent/dir/prog"});
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().code(), Errc::kNotFound);
  EXPECT_EQ(bad_path.error().message(),
            "fork/exec /nonexistent/dir/prog: no such file or directory");

  TempDir dir;
  const fs::path script = dir.path() / "not-executable";
  ASSERT_TRUE(writeFileAtomic(script, "#!/bin/sh\necho hi\n", 0644).has_value());
  auto no_exec = runProcess(Context::background(), {script.string()});
  ASSERT_FALSE(no_exec.has_value());
  EXPECT_EQ(no_exec.error().code(), Errc::kPermission);

  ProcessOptions bad_cwd;
  bad_cwd.cwd = (dir.path() / "absent").string();
  auto chdir_failed = runProcess(Context::background(), {"pwd"}, bad_cwd);
  ASSERT_FALSE(chdir_failed.has_value());
  EXPECT_EQ(chdir_failed.error().code(), Errc::kNotFound);
  EXPECT_EQ(chdir_failed.error().message(),
            "chdir " + *bad_cwd.cwd + ": no such file or directory");

  auto empty = runProcess(Context::background(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), Errc::kInvalidArgument);
}

TEST(ProcessTest, EnvironmentOverridesAndWorkingDirectory) {
  ProcessOptions opts;
  opts.env["AGENT_TEST_VALUE"] = "x y=z";
  opts.env["HOME"] = "/override/home";
  auto r = mustRun({"sh", "-c", R"(printf '%s|%s|%s' "$AGENT_TEST_VALUE" "$HOME" "$PATH")"}, opts);
  const char* path = std::getenv("PATH");
  EXPECT_EQ(r.stdout_text, std::string("x y=z|/override/home|") + (path ? path : ""));
  // Overridden variables appear once.
  const std::string env = "\n" + mustRun({"env"}, opts).stdout_text;
  EXPECT_NE(env.find("\nHOME=/override/home\n"), std::string::npos);
  EXPECT_EQ(env.find("\nHOME="), env.rfind("\nHOME="));

  TempDir dir;
  ProcessOptions in_dir;
  in_dir.cwd = dir.path().string();
  EXPECT_EQ(mustRun({"pwd", "-P"}, in_dir).stdout_text, fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, ChildGetsCleanDescriptorsSignalsAndMask) {
  // A descriptor opened without close-on-exec (as another library might) must not leak.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string check =
      "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo leaked; else echo clean; fi";
  EXPECT_EQ(mustRun({"sh", "-c", check}).stdout_text, "clean\n");
  ::close(leaky);

  // An ignored SIGPIPE and a blocked SIGUSR1 in the caller are not inherited.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1;
  sigset_t old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto status = mustRun({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // Signals 32 and 33 belong to the C library's threads; sigaction cannot change them, so an
  // environment that starts the tests with them ignored passes that on. Every other signal
  // must reach the child unblocked and with its default action.
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = ~0ULL;
  ASSERT_EQ(
      std::sscanf(status.stdout_text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
      2)
      << status.stdout_text;
  const unsigned long long reserved = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(blocked & ~reserved, 0ULL) << status.stdout_text;
  EXPECT_EQ(ignored & ~reserved, 0ULL) << status.stdout_text;
}

TEST(ProcessTest, LookPathSearchesAbsolutePathEntries) {
  const auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(fs::path(*sh).filename(), "sh");
  EXPECT_EQ(lookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(lookPath("agent-no-such-program-xyz"), std::nullopt);
  EXPECT_EQ(lookPath(""), std::nullopt);

  TempDir first;
  TempDir second;
  // In the first directory the name is a plain file and a directory; only the second has an
  // executable of that name.
  ASSERT_TRUE(writeFileAtomic(first.path() / "agent-probe", "#!/bin/sh\n", 0644).has_value());
  fs::create_directory(first.path() / "agent-probe-dir");
  ASSERT_TRUE(
      writeFileAtomic(second.path() / "agent-probe", "#!/bin/sh\necho second\n", 0755).has_value());
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  const std::string path =
      "relative/dir::" + first.path().string() + ":" + second.path().string() + ":" + saved;
  ::setenv("PATH", path.c_str(), 1);
  const auto found = lookPath("agent-probe");
  const auto dir_hit = lookPath("agent-probe-dir");
  auto run = runProcess(Context::background(), {"agent-probe"});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, (second.path() / "agent-probe").string());
  EXPECT_EQ(dir_hit, std::nullopt);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->stdout_text, "second\n");
}

}  // namespace
}  // namespace agent::core
