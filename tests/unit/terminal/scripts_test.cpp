// The shell scripts run inside containers: outside values stay single words, and the scripts
// are valid bash. Run with the host's /bin/bash.

#include "terminal/scripts.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.hpp"
#include "core/process.hpp"
#include "terminal/container_exec.hpp"

namespace agent::terminal {
namespace {

// Runs the host's bash with the given arguments and a ten second limit, so a hanging script cannot
// block the suite. If the process cannot be run, the test is marked failed and an empty result is
// returned, which lets the caller's own checks continue.
core::ProcessResult bash(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/bin/bash"};
  full.insert(full.end(), argv.begin(), argv.end());
  const core::Context ctx = core::Context().withTimeout(std::chrono::seconds(10));
  auto r = core::runProcess(ctx, full);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : core::ProcessResult{};
}

TEST(ShellQuote, EveryValueStaysOneWord) {
  const std::vector<std::string> values = {
      "https://mirror.example/ttyd.x86_64?sig=a&b=c",
      "'; touch /tmp/pwned; echo '",
      "$(id) `id` ${HOME} \\ \" \n newline",
      "",
      "-rf",
      "it's",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // printf prints the word back exactly when it reached the shell as one argument.
    const std::string script = "set -- " + shellQuote(v) + "; [ $# -eq 1 ] && printf %s \"$1\"";
    // `set --` turns the quoted value into the positional parameters. The empty string must still
    // count as one: unquoted it would leave $# at 0, the bracket test would fail and the exit code
    // would be 1. The `--` also keeps -rf from being read as options of set.
    auto r = bash({"-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, v);
  }
}

TEST(Scripts, AreValidBashAndCarryTheirValuesQuoted) {
  const std::string hostile = "http://x/'$(touch /tmp/x)'";
  const std::string download = ttydDownloadScript({"http://m/ttyd", "", hostile}, "ab'cd");
  EXPECT_NE(download.find(shellQuote(hostile)), std::string::npos);
  // A single quote cannot be escaped inside single quotes, so ab'cd is written as 'ab', an escaped
  // quote, then 'cd', which the shell joins into one word.
  EXPECT_NE(download.find("want='ab'\\''cd'"), std::string::npos);
  EXPECT_NE(download.find("'http://m/ttyd'"), std::string::npos);
  for (const std::string& script :
       {download, ttydProbeScript(), ttydKillScript(), relayPipeScript(), devboxSetupScript()}) {
    // With -n bash only parses the script, so nothing is downloaded, killed or installed on the
    // host.
    auto r = bash({"-n", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text << "\n" << script;
  }
  // The pipe script tries the tools in order and names them when none is there.
  const std::string pipe = relayPipeScript();
  // Positions in the script text stand for the order in which the tools are tried.
  const auto termpipe = pipe.find("'/usr/local/bin/termpipe'");
  const auto python = pipe.find("python3 -c");
  const auto socat = pipe.find("socat STDIO TCP:127.0.0.1:7681,forever");
  const auto nc = pipe.find("nc 127.0.0.1 7681");
  ASSERT_NE(termpipe, std::string::npos);
  EXPECT_LT(termpipe, python);
  EXPECT_LT(python, socat);
  EXPECT_LT(socat, nc);
  EXPECT_NE(pipe.find("no termpipe/python3/socat/nc"), std::string::npos);
}

TEST(Scripts, PipeWithoutAnyToolExits127) {
  // The script names termpipe by its absolute path, which an empty PATH does not hide, so a host
  // that has it cannot run this case.
  if (std::filesystem::exists("/usr/local/bin/termpipe")) {
    GTEST_SKIP() << "this host has /usr/local/bin/termpipe";
  }
  // An empty PATH: no tool is found.
  auto r = bash({"-c", "PATH=/nonexistent; " + relayPipeScript()});
  // 127 is the shell's usual status for a command that was not found.
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.stderr_text.find("no termpipe/python3/socat/nc"), std::string::npos);
}

TEST(ContainerPaths, TarNameAndParent) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
  };
  // A trailing slash does not change the result, and a path with no directory part gets "/" as its
  // parent.
  const std::vector<Case> cases = {
      {"/usr/local/bin/ttyd", "ttyd", "/usr/local/bin"},
      {"/usr/local/bin/ttyd/", "ttyd", "/usr/local/bin"},
      {"/ttyd", "ttyd", "/"},
      {"ttyd", "ttyd", "/"},
      {"/", "/", "/"},
      {"", ".", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tarEntryName(c.path), c.name);
    EXPECT_EQ(containerParentDir(c.path), c.parent);
  }
}

}  // namespace
}  // namespace agent::terminal
