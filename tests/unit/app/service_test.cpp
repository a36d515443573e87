// The service clean-up actions with a scripted runner: the sc.exe command lines and step
// order, the systemd stand-in, and the refusals every platform shares.

#include "app/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace agent::app {
namespace {

using ::testing::ElementsAre;
using Argv = std::vector<std::string>;

// Answers by the command's verb (argv[1]); records every command line.
class ScriptedRunner {
 public:
  // A verb without an entry exits 0 with no output, so a case lists only the commands that should
  // behave differently.
  std::map<std::string, core::Result<core::ProcessResult>> answers;
  std::vector<Argv> calls;

  // The returned function keeps a pointer to this object, which must outlive every use of it.
  ServiceCommandRunner runner() {
    return [this](const Argv& argv) -> core::Result<core::ProcessResult> {
      // Recorded before the answer is looked up, so commands that are scripted to fail still
      // appear in the order checked by the tests.
      calls.push_back(argv);
      auto it = answers.find(argv.at(1));
      if (it != answers.end()) return it->second;
      return core::ProcessResult{0, false, "", ""};
    };
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> v;
    for (const auto& c : calls) v.push_back(c.at(1));
    return v;
  }
};

// Stands for a command that ran and ended with this code. A command that could not be started is
// scripted with core::fail instead, and the actions word the two differently.
core::Result<core::ProcessResult> exited(int code, std::string output) {
  return core::ProcessResult{code, false, std::move(output), ""};
}

TEST(ScCommandLine, ExactArguments) {
  // "start=" and "demand" must stay separate arguments, since sc.exe expects a space between an
  // option's equals sign and its value.
  EXPECT_THAT(scCommandLine(ScVerb::kConfigDemand),
              ElementsAre("sc.exe", "config", "OrvaneAgent", "start=", "demand"));
  EXPECT_THAT(scCommandLine(ScVerb::kQuery), ElementsAre("sc.exe", "query", "OrvaneAgent"));
  EXPECT_THAT(scCommandLine(ScVerb::kStop), ElementsAre("sc.exe", "stop", "OrvaneAgent"));
  EXPECT_THAT(scCommandLine(ScVerb::kDelete), ElementsAre("sc.exe", "delete", "OrvaneAgent"));
}

TEST(ServiceActions, RefusalsRunNothing) {
  struct Case {
    std::string action;
    core::Errc code;
    std::string message;
  };
  // Known but withdrawn actions report an unsupported platform, anything else an invalid argument.
  // Names match exactly, so "Stop" and the empty string are both unknown.
  const std::vector<Case> cases = {
      {"install", core::Errc::kUnsupportedPlatform, kServiceUnavailableText},
      {"start", core::Errc::kUnsupportedPlatform, kServiceUnavailableText},
      {"restart", core::Errc::kInvalidArgument,
       "unknown service action \"restart\" (only stop/uninstall remain available for migration "
       "cleanup)"},
      {"", core::Errc::kInvalidArgument,
       "unknown service action \"\" (only stop/uninstall remain available for migration cleanup)"},
      {"Stop", core::Errc::kInvalidArgument,
       "unknown service action \"Stop\" (only stop/uninstall remain available for migration "
       "cleanup)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ScriptedRunner sc, systemd;
    // runServiceAction takes no scripted runner. Calling it here touches no real service because
    // these actions are refused before any command runs.
    for (auto r :
         {runScServiceAction(c.action, sc.runner()),
          runSystemdServiceAction(c.action, systemd.runner(), true), runServiceAction(c.action)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(sc.calls.empty());
    EXPECT_TRUE(systemd.calls.empty());
  }
}

// The start type is changed first, and a failure there ends the action. The query then decides
// whether a stop is needed, and the result of that stop is the result of the action.
TEST(ScServiceAction, Stop) {
  const std::string missing =
      "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does "
      "not exist as an installed service.\r\n";
  struct Case {
    std::string name;
    std::map<std::string, core::Result<core::ProcessResult>> answers;
    std::vector<std::string> want_verbs;
    std::string error;  // empty: success
  };
  // Only output that shows a stopped service skips the stop. A running state, or a query that
  // could not be made at all, leads to it, so doubt is settled by stopping.
  const std::vector<Case> cases = {
      {"no such service",
       {{"config", exited(1060, missing)}},
       {"config"},
       "sc config demand: exit status 1060: " + missing},
      {"stopped service is only set to demand start",
       {{"query",
         exited(0, "SERVICE_NAME: OrvaneAgent\n        STATE              : 1  STOPPED\n")}},
       {"config", "query"},
       ""},
      {"running service is stopped",
       {{"query", exited(0, "        STATE              : 4  Running\n")}},
       {"config", "query", "stop"},
       ""},
      {"a failed query still stops",
       {{"query", core::fail(core::Errc::kNotFound,
                             "exec: \"sc.exe\": executable file not found in $PATH")}},
       {"config", "query", "stop"},
       ""},
      {"stop fails",
       {{"query", exited(0, "STATE : 4 RUNNING")},
        {"stop", exited(1061, "[SC] ControlService FAILED 1061")}},
       {"config", "query", "stop"},
       "sc stop: exit status 1061: [SC] ControlService FAILED 1061"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner sc;
    sc.answers = c.answers;
    auto r = runScServiceAction("stop", sc.runner());
    EXPECT_EQ(sc.verbs(), c.want_verbs);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed message only when the check fails, so the error is not
      // read from a successful result.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ScServiceAction, UninstallDeletesWhateverTheStopDid) {
  ScriptedRunner sc;
  // Exit status 1062 from the stop is ignored: a service that is not running must still be
  // deleted. Only the delete decides whether uninstall succeeds.
  sc.answers["stop"] = exited(1062, "[SC] ControlService FAILED 1062: not started");
  ASSERT_TRUE(runScServiceAction("uninstall", sc.runner()));
  // Uninstall neither sets the start type nor queries the state; it goes straight to the stop and
  // the delete.
  EXPECT_EQ(sc.calls,
            (std::vector<Argv>{scCommandLine(ScVerb::kStop), scCommandLine(ScVerb::kDelete)}));

  ScriptedRunner failing;
  failing.answers["delete"] = exited(1072, "[SC] DeleteService FAILED 1072");
  auto r = runScServiceAction("uninstall", failing.runner());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sc delete: exit status 1072: [SC] DeleteService FAILED 1072");

  ScriptedRunner absent;
  absent.answers["delete"] =
      core::fail(core::Errc::kNotFound, "exec: \"sc.exe\": executable file not found in $PATH");
  auto a = runScServiceAction("uninstall", absent.runner());
  ASSERT_FALSE(a);
  // A command that did not start has its own error where the exit status would stand. Its output
  // is empty, which leaves the colon and space at the end.
  EXPECT_EQ(a.error().message(),
            "sc delete: exec: \"sc.exe\": executable file not found in $PATH: ");
}

TEST(SystemdServiceAction, NothingToDoWithoutSystemdOrUnit) {
  for (const char* action : {"stop", "uninstall"}) {
    SCOPED_TRACE(action);
    ScriptedRunner none;
    // With false as the last argument the action succeeds without a single command, even the one
    // that looks for the unit.
    EXPECT_TRUE(runSystemdServiceAction(action, none.runner(), false));
    EXPECT_TRUE(none.calls.empty());

    ScriptedRunner no_unit;
    // "systemctl cat" serves as the test for the unit's existence. A failing exit means there is
    // nothing to clean up, which counts as success.
    no_unit.answers["cat"] = exited(1, "No files found for orvane-agent.service.");
    EXPECT_TRUE(runSystemdServiceAction(action, no_unit.runner(), true));
    EXPECT_EQ(no_unit.calls, (std::vector<Argv>{{"systemctl", "cat", "orvane-agent.service"}}));
  }
}

TEST(SystemdServiceAction, StopAndUninstallWithAUnit) {
  struct Case {
    std::string name;
    std::string action;
    std::map<std::string, core::Result<core::ProcessResult>> answers;
    std::vector<std::string> want_verbs;
    std::string error;
  };
  // Stop disables first, gives up if that fails, and stops the unit only if is-active exits 0;
  // status 3 skips it. Uninstall stops without asking, ignores a failure of that stop and then
  // disables.
  const std::vector<Case> cases = {
      {"stop an active unit",
       "stop",
       {{"is-active", exited(0, "active\n")}},
       {"cat", "disable", "is-active", "stop"},
       ""},
      {"stop an inactive unit",
       "stop",
       {{"is-active", exited(3, "inactive\n")}},
       {"cat", "disable", "is-active"},
       ""},
      {"disable fails",
       "stop",
       {{"disable", exited(1, "Access denied")}},
       {"cat", "disable"},
       "systemctl disable: exit status 1: Access denied"},
      {"uninstall",
       "uninstall",
       {{"stop", exited(5, "not loaded")}},
       {"cat", "stop", "disable"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner run;
    run.answers = c.answers;
    auto r = runSystemdServiceAction(c.action, run.runner(), true);
    EXPECT_EQ(run.verbs(), c.want_verbs);
    // The unit name is the third argument of every systemctl call, so no command can act on
    // another unit.
    for (const auto& call : run.calls) EXPECT_EQ(call.at(2), "orvane-agent.service");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ServiceContext, AnOrdinaryProcessHere) {
  auto ctx = detectServiceContext();
  // The result must hold a context before it is dereferenced below; a process started by a test
  // run is not expected to be a service.
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->is_service);
}

}  // namespace
}  // namespace agent::app
