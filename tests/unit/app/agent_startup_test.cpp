// The agent's single-threaded start-up steps and its command line.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/agent.hpp"
#include "app/flags.hpp"
#include "fakes/scoped_env.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using agent::testing::ScopedEnv;

// Returns 0 when stat fails, so a missing path fails the mode check like a wrong mode does. The
// mask keeps the setuid, setgid and sticky bits too: a directory with mode 02700 would not equal
// 0700u.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The fallback is used only when the variable is unset. A variable set to an empty string comes
// back as "", so "<unset>" in an expectation really means absent.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class PrepareAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/agent-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(077);  // the directories get their modes whatever the umask
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The error_code overload reports failure through ec instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Each call overwrites the same agent.yaml, so a test that calls it again replaces its earlier
  // configuration. The temporary stream closes at the end of its statement, which puts the text in
  // the file before the path is returned. The extra text must be complete YAML lines.
  fs::path writeConfig(const std::string& extra) {
    fs::path p = dir_ / "agent.yaml";
    std::ofstream(p) << "server_url: \"http://127.0.0.1:9\"\n" << extra;
    return p;
  }

  fs::path dir_;
  mode_t old_umask_ = 022;
  // Settings of the test runner's environment must not leak into the configuration.
  ScopedEnv server_url_{"SERVER_URL", std::nullopt};
  ScopedEnv host_key_{"HOST_KEY", std::nullopt};
  ScopedEnv data_dir_{"ORVANE_DATA_DIR", std::nullopt};
  // prepareAgent also writes this variable, and the tests read the result back through envOr.
  ScopedEnv workspace_root_{"ORVANE_WORKSPACE_ROOT", std::nullopt};
};

TEST_F(PrepareAgentTest, CreatesCacheAndWorkspacesAndPublishesTheWorkspaceRoot) {
  const fs::path data = dir_ / "data";
  auto prepared =
      prepareAgent(writeConfig("host_key: \" hk-1 \"\ndata_dir: \"" + data.string() + "\"\n"));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->data_dir, data.string());
  // The YAML value is quoted, so its outer spaces reach the loader: " hk-1 " has to come out as
  // "hk-1".
  EXPECT_EQ(prepared->cfg.host_key, "hk-1");
  // Under the fixture's umask a plain mkdir with 0755 would give 0755 & ~077 = 0700, so this holds
  // only if the mode is set independently of the umask.
  EXPECT_EQ(modeOf(data / "model-cache"), 0755u);
  EXPECT_EQ(modeOf(data / "workspaces"), 0700u);
  EXPECT_EQ(envOr("ORVANE_WORKSPACE_ROOT", "<unset>"), (data / "workspaces").string());
}

TEST_F(PrepareAgentTest, ExistingWorkspaceRootIsKept) {
  const fs::path data = dir_ / "data";
  workspace_root_.set("/srv/elsewhere");
  auto prepared = prepareAgent(writeConfig("host_key: hk\ndata_dir: \"" + data.string() + "\"\n"));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_TRUE(fs::is_directory(data / "model-cache"));
  // With a root already given, the default directory must not even be created.
  EXPECT_FALSE(fs::exists(data / "workspaces"));
  EXPECT_EQ(envOr("ORVANE_WORKSPACE_ROOT", "<unset>"), "/srv/elsewhere");

  // Blank counts as unset.
  workspace_root_.set("  ");
  // The data directory and its model-cache remain from the first call, so this also covers
  // starting on existing directories.
  prepared = prepareAgent(writeConfig("host_key: hk\ndata_dir: \"" + data.string() + "\"\n"));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(envOr("ORVANE_WORKSPACE_ROOT", "<unset>"), (data / "workspaces").string());
}

TEST_F(PrepareAgentTest, ErrorsCarryTheStepThatFailed) {
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directories(dir_ / "blocked");
  // Here the data directory itself is valid and only the model-cache path is taken by a file, so
  // the failure comes one step later than with plain-file.
  std::ofstream(dir_ / "blocked" / "model-cache") << "x";

  struct Case {
    const char* name;
    std::string yaml;
    // Only the start of the message is compared; two of the prefixes end in ": ", where the
    // varying error detail follows.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no host key", "data_dir: \"" + (dir_ / "d").string() + "\"\n",
       "load config: host_key is required"},
      {"data dir is a file", "host_key: hk\ndata_dir: \"" + (dir_ / "plain-file").string() + "\"\n",
       "data dir: "},
      {"model cache is a file", "host_key: hk\ndata_dir: \"" + (dir_ / "blocked").string() + "\"\n",
       "create model cache " + (dir_ / "blocked" / "model-cache").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepareAgent(writeConfig(c.yaml));
    ASSERT_FALSE(prepared.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with" and
    // anything else gives npos.
    EXPECT_EQ(prepared.error().message().rfind(c.prefix, 0), 0u) << prepared.error().message();
    // A failed start must leave the workspace root unpublished.
    EXPECT_EQ(envOr("ORVANE_WORKSPACE_ROOT", "<unset>"), "<unset>");
  }
}

TEST(AgentFlags, OneOrTwoDashesWithSpaceOrEquals) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string service;
    bool version;
  };
  // A bare boolean flag takes no value, while "-service" consumes the next argument, "stop". The
  // "-bogus" after "rest" would be an error if it were still parsed as a flag.
  const std::vector<Case> cases = {
      {{}, "agent.yaml", "", false},
      {{"-config", "a.yaml"}, "a.yaml", "", false},
      {{"--config=b.yaml"}, "b.yaml", "", false},
      {{"-service", "stop", "--version"}, "agent.yaml", "stop", true},
      {{"-version=false"}, "agent.yaml", "", false},
      {{"-config", "c.yaml", "rest", "-bogus"}, "c.yaml", "", false},  // flags end at "rest"
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto flags = parseFlags(c.args);
    ASSERT_TRUE(flags.has_value()) << flags.error().message();
    EXPECT_EQ(flags->config, c.config);
    EXPECT_EQ(flags->service, c.service);
    EXPECT_EQ(flags->version, c.version);
  }
}

TEST(AgentFlags, ErrorsNameTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages spell the flag with one dash even when it was given with two: "--config" is reported
  // as "-config".
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-h"}, ""},  // help: only the usage text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto flags = parseFlags(c.args);
    // Help also comes back as an error, told apart from real mistakes by its empty message.
    ASSERT_FALSE(flags.has_value());
    EXPECT_EQ(flags.error().message(), c.message);
  }
  const std::string usage = usageText("agent");
  EXPECT_EQ(usage.rfind("Usage of agent:\n", 0), 0u);
  EXPECT_NE(usage.find("path to agent.yaml (default \"agent.yaml\")"), std::string::npos);
  EXPECT_NE(usage.find("print agent version and exit"), std::string::npos);
}

}  // namespace
}  // namespace agent::app
