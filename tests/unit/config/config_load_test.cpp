#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/log.hpp"
#include "unit/config/test_support.hpp"

namespace agent::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedCwd;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::StderrCapture;
using testing::TempDir;

// Every variable load() reads, cleared so that the caller's shell cannot leak in.
const char* const kLoadEnv[] = {kEnvServerUrl,  kEnvHostKey, kEnvDataDir,
                                kEnvAutoUpdate, kEnvDev,     kEnvDeployment};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLoadEnv) env_.unset(name);
  }

  // Loads text written as the configuration file, or a missing file when text is nullopt.
  core::Result<Config> loadText(const std::optional<std::string>& text) {
    const std::string path = dir_.str("agent.yaml");
    if (text) dir_.write("agent.yaml", *text);
    StderrCapture quiet;  // the loopback public_host warning is checked on its own
    return load(path);
  }

  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(LoadTest, NoFileWithHostKeyFromEnvironmentGivesDefaults) {
  env_.set(kEnvHostKey, "key-1");
  auto cfg = loadText(std::nullopt);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->server_url, "http://localhost:8080");
  EXPECT_EQ(cfg->host_key, "key-1");
  const auto host = hostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(cfg->name, *host);
  EXPECT_EQ(cfg->max_concurrent_jobs, 1);
  EXPECT_TRUE(cfg->available_hours.empty());
  EXPECT_EQ(cfg->pause_when_gpu_usage_above, 0);
  EXPECT_EQ(cfg->heartbeat_interval, 30s);
  EXPECT_EQ(cfg->poll_interval, 10s);
  EXPECT_EQ(cfg->max_job_runtime, 24h);
  EXPECT_EQ(cfg->docker_network, "orvane-tenant");
  EXPECT_EQ(cfg->public_host, "127.0.0.1");
  EXPECT_EQ(cfg->checkpoint_storage, CheckpointStorage{});
  EXPECT_FALSE(cfg->checkpoint_direct);
  EXPECT_FALSE(cfg->idle_auto_pause_disabled);
  EXPECT_EQ(cfg->idle_threshold_sec, 0);
  EXPECT_EQ(cfg->idle_resume_after_sec, 0);
  EXPECT_EQ(cfg->platform_local_base_url, "http://127.0.0.1:8000");
  EXPECT_TRUE(cfg->auto_update_enabled);
  EXPECT_EQ(cfg->auto_update_interval, 30min);
  EXPECT_EQ(cfg->auto_update_channel, "stable");
  EXPECT_EQ(cfg->data_dir, "");
}

TEST_F(LoadTest, EveryKeyIsReadFromTheFileAndUnknownKeysAreIgnored) {
  auto cfg = loadText(R"(
server_url: https://platform.example.test/api
host_key: secret-key
name: workstation-7
max_concurrent_jobs: 3
available_from: "08:00"
available_to: "18:00"
available_hours:
  - from: "22:00"
    to: "06:00"
  - {from: "12:00", to: "13:30", note: ignored}
pause_when_gpu_usage_above: 85.5
heartbeat_interval: 1m30s
poll_interval: 2s
max_job_runtime: 1.5h
docker_network: custom-net
public_host: 192.0.2.10
checkpoint_storage:
  endpoint: 127.0.0.1:9000
  bucket: ckpt
  access_key: ak
  secret_key: sk
  use_ssl: true
  region: eu-1
  extra: 5
checkpoint_direct: yes
idle_auto_pause_disabled: true
idle_threshold_sec: 240
idle_resume_after_sec: 0x10
platform_local_base_url: http://127.0.0.1:9100
auto_update_enabled: false
auto_update_interval: 45m
auto_update_channel: beta
data_dir: /srv/orvane
some_future_key: [1, 2, 3]
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->server_url, "https://platform.example.test/api");
  EXPECT_EQ(cfg->host_key, "secret-key");
  EXPECT_EQ(cfg->name, "workstation-7");
  EXPECT_EQ(cfg->max_concurrent_jobs, 3);
  EXPECT_EQ(cfg->available_from, "08:00");
  EXPECT_EQ(cfg->available_to, "18:00");
  EXPECT_EQ(cfg->available_hours, (std::vector<HourRange>{{"22:00", "06:00"}, {"12:00", "13:30"}}));
  EXPECT_DOUBLE_EQ(cfg->pause_when_gpu_usage_above, 85.5);
  EXPECT_EQ(cfg->heartbeat_interval, 90s);
  EXPECT_EQ(cfg->poll_interval, 2s);
  EXPECT_EQ(cfg->max_job_runtime, 90min);
  EXPECT_EQ(cfg->docker_network, "custom-net");
  EXPECT_EQ(cfg->public_host, "192.0.2.10");
  EXPECT_EQ(cfg->checkpoint_storage,
            (CheckpointStorage{"127.0.0.1:9000", "ckpt", "ak", "sk", true, "eu-1"}));
  EXPECT_TRUE(cfg->checkpoint_direct);
  EXPECT_TRUE(cfg->idle_auto_pause_disabled);
  EXPECT_EQ(cfg->idle_threshold_sec, 240);
  EXPECT_EQ(cfg->idle_resume_after_sec, 16);
  EXPECT_EQ(cfg->platform_local_base_url, "http://127.0.0.1:9100");
  EXPECT_FALSE(cfg->auto_update_enabled);
  EXPECT_EQ(cfg->auto_update_interval, 45min);
  EXPECT_EQ(cfg->auto_update_channel, "beta");
  EXPECT_EQ(cfg->data_dir, "/srv/orvane");
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// One load: either a check of the loaded record, or the expected error (its prefix, its
// exact text, or both).
struct LoadCase {
  LoadCase(std::string n, std::optional<std::string> f, EnvList e,
           std::function<void(const Config&)> c)
      : name(std::move(n)), file(std::move(f)), env(std::move(e)), check(std::move(c)) {}
  LoadCase(std::string n, std::optional<std::string> f, EnvList e, std::nullptr_t,
           std::string prefix, std::string exact = "")
      : name(std::move(n)),
        file(std::move(f)),
        env(std::move(e)),
        error_prefix(std::move(prefix)),
        error_exact(std::move(exact)) {}

  std::string name;
  std::optional<std::string> file;
  EnvList env;
  std::function<void(const Config&)> check;
  std::string error_prefix;
  std::string error_exact;
};

TEST_F(LoadTest, Table) {
  const std::vector<LoadCase> cases = {
      {"trailing slashes removed from the file's URL",
       "host_key: k\nserver_url: https://platform.example.test///\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.server_url, "https://platform.example.test"); }},
      {"SERVER_URL overrides the file and loses its trailing slashes",
       "host_key: k\nserver_url: https://a.example.test\n",
       {{kEnvServerUrl, "https://b.example.test/api//"}},
       [](const Config& c) { EXPECT_EQ(c.server_url, "https://b.example.test/api"); }},
      {"empty server_url falls back to the default",
       "host_key: k\nserver_url: \"\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.server_url, "http://localhost:8080"); }},
      {"zero and negative durations take their defaults",
       "host_key: k\nheartbeat_interval: 0s\npoll_interval: -5m\nmax_job_runtime: \"0\"\n"
       "auto_update_interval: -1h\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.heartbeat_interval, 30s);
         EXPECT_EQ(c.poll_interval, 10s);
         EXPECT_EQ(c.max_job_runtime, 24h);
         EXPECT_EQ(c.auto_update_interval, 30min);
       }},
      {"non-positive job capacity becomes 1",
       "host_key: k\nmax_concurrent_jobs: -3\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.max_concurrent_jobs, 1); }},
      {"empty texts take their defaults",
       "host_key: k\ndocker_network: ''\npublic_host: ''\nplatform_local_base_url: ''\n"
       "auto_update_channel: ''\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.docker_network, "orvane-tenant");
         EXPECT_EQ(c.public_host, "127.0.0.1");
         EXPECT_EQ(c.platform_local_base_url, "http://127.0.0.1:8000");
         EXPECT_EQ(c.auto_update_channel, "stable");
       }},
      {"null values leave the defaults",
       "host_key: k\nheartbeat_interval:\nserver_url: ~\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.heartbeat_interval, 30s);
         EXPECT_EQ(c.server_url, "http://localhost:8080");
       }},
      {"bare number for a duration",
       "host_key: k\nheartbeat_interval: 30\n",
       {},
       nullptr,
       "parse config: line 2: heartbeat_interval: 30 is a bare number"},
      {"bare zero for a duration",
       "host_key: k\npoll_interval: 0\n",
       {},
       nullptr,
       "parse config: line 2: poll_interval: "},
      {"quoted number for a duration",
       "host_key: k\nheartbeat_interval: \"30\"\n",
       {},
       nullptr,
       "parse config: line 2: heartbeat_interval: "},
      {"invalid duration text",
       "host_key: k\nmax_job_runtime: soon\n",
       {},
       nullptr,
       "parse config: line 2: max_job_runtime: "},
      {"text for an integer",
       "host_key: k\nmax_concurrent_jobs: lots\n",
       {},
       nullptr,
       "",
       "parse config: line 2: max_concurrent_jobs: expected an integer, found \"lots\""},
      {"quoted number for an integer",
       "host_key: k\nidle_threshold_sec: \"60\"\n",
       {},
       nullptr,
       "parse config: line 2: idle_threshold_sec: expected an integer"},
      {"integer out of range",
       "host_key: k\nmax_concurrent_jobs: 99999999999\n",
       {},
       nullptr,
       "parse config: line 2: max_concurrent_jobs: integer 99999999999 is out of range"},
      {"text for a bool",
       "host_key: k\ncheckpoint_direct: maybe\n",
       {},
       nullptr,
       "parse config: line 2: checkpoint_direct: expected true or false"},
      {"list for a text",
       "host_key: k\nname: [a, b]\n",
       {},
       nullptr,
       "parse config: line 2: name: expected a text value, found a list"},
      {"mapping for the hours list",
       "host_key: k\navailable_hours: {from: '1:00'}\n",
       {},
       nullptr,
       "parse config: line 2: available_hours: expected a list"},
      {"nested type error names the key path",
       "host_key: k\ncheckpoint_storage:\n  use_ssl: sometimes\n",
       {},
       nullptr,
       "parse config: line 3: checkpoint_storage.use_ssl: expected true or false"},
      {"key written twice",
       "host_key: k\nname: a\nname: b\n",
       {},
       nullptr,
       "parse config: line 3: mapping key \"name\" already defined at line 2"},
      {"YAML syntax error",
       "host_key: k\nserver_url: [unclosed\n",
       {},
       nullptr,
       "parse config: yaml: line "},
      {"document that is not a mapping",
       "- host_key\n- k\n",
       {},
       nullptr,
       "parse config: line 1: expected a mapping"},
      {"empty file keeps defaults",
       "",
       {{kEnvHostKey, "k"}},
       [](const Config& c) { EXPECT_EQ(c.heartbeat_interval, 30s); }},
      {"available_from alone gives a window to 23:59",
       "host_key: k\navailable_from: \"22:00\"\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.available_hours, (std::vector<HourRange>{{"22:00", "23:59"}}));
       }},
      {"available_to alone gives a window from 00:00",
       "host_key: k\navailable_to: \"06:00\"\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.available_hours, (std::vector<HourRange>{{"00:00", "06:00"}}));
       }},
      {"available_hours wins over the legacy keys",
       "host_key: k\navailable_from: \"22:00\"\navailable_to: \"06:00\"\n"
       "available_hours:\n  - {from: \"09:00\", to: \"17:00\"}\n",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.available_hours, (std::vector<HourRange>{{"09:00", "17:00"}}));
       }},
      {"ORVANE_AGENT_AUTO_UPDATE=OFF turns self-update off",
       "host_key: k\nauto_update_enabled: true\n",
       {{kEnvAutoUpdate, " OFF "}},
       [](const Config& c) { EXPECT_FALSE(c.auto_update_enabled); }},
      {"ORVANE_AGENT_AUTO_UPDATE=False turns self-update off",
       "host_key: k\n",
       {{kEnvAutoUpdate, "False"}},
       [](const Config& c) { EXPECT_FALSE(c.auto_update_enabled); }},
      {"other ORVANE_AGENT_AUTO_UPDATE values leave it on",
       "host_key: k\n",
       {{kEnvAutoUpdate, "1"}},
       [](const Config& c) { EXPECT_TRUE(c.auto_update_enabled); }},
      {"ORVANE_DATA_DIR is trimmed into data_dir",
       "host_key: k\ndata_dir: /from/file\n",
       {{kEnvDataDir, "  /from/env \n"}},
       [](const Config& c) { EXPECT_EQ(c.data_dir, "/from/env"); }},
      {"GPU threshold of 100 passes",
       "host_key: k\npause_when_gpu_usage_above: 100\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.pause_when_gpu_usage_above, 100); }},
      {"GPU threshold above 100 fails",
       "host_key: k\npause_when_gpu_usage_above: 100.5\n",
       {},
       nullptr,
       "",
       "pause_when_gpu_usage_above must be between 0 and 100"},
      {"negative GPU threshold fails",
       "host_key: k\npause_when_gpu_usage_above: -1\n",
       {},
       nullptr,
       "",
       "pause_when_gpu_usage_above must be between 0 and 100"},
      {"NaN GPU threshold fails",
       "host_key: k\npause_when_gpu_usage_above: .nan\n",
       {},
       nullptr,
       "",
       "pause_when_gpu_usage_above must be between 0 and 100"},
      {"host key missing",
       "name: box\n",
       {},
       nullptr,
       "",
       "host_key is required (set in agent.yaml or HOST_KEY env)"},
      {"host key of white space only counts as missing",
       "host_key: \"  \\t \"\n",
       {},
       nullptr,
       "",
       "host_key is required (set in agent.yaml or HOST_KEY env)"},
      {"host key from the file is trimmed",
       "host_key: \"  secret \\n\"\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.host_key, "secret"); }},
      {"HOST_KEY overrides the file and is trimmed",
       "host_key: from-file\n",
       {{kEnvHostKey, " from-env\t"}},
       [](const Config& c) { EXPECT_EQ(c.host_key, "from-env"); }},
      {"plain http to a remote platform is refused",
       "host_key: k\nserver_url: http://platform.example.test\n",
       {},
       nullptr,
       "",
       "server_url \"http://platform.example.test\" must use https (plain http is allowed only "
       "for a loopback host or with ORVANE_DEV=1)"},
      {"plain http through SERVER_URL is refused too",
       "host_key: k\n",
       {{kEnvServerUrl, "http://10.0.0.5:8080"}},
       nullptr,
       "server_url \"http://10.0.0.5:8080\" must use https"},
      {"refusal does not echo the query string",
       "host_key: k\nserver_url: http://user:pw@platform.example.test/x?token=abc#frag\n",
       {},
       nullptr,
       "",
       "server_url \"http://platform.example.test/x\" must use https (plain http is "
       "allowed only for a loopback host or with ORVANE_DEV=1)"},
      {"plain http to 127.0.0.0/8 is accepted",
       "host_key: k\nserver_url: http://127.1.2.3:9000/\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.server_url, "http://127.1.2.3:9000"); }},
      {"plain http to [::1] is accepted",
       "host_key: k\nserver_url: http://[::1]:8080\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.server_url, "http://[::1]:8080"); }},
      {"plain http to LOCALHOST is accepted",
       "host_key: k\nserver_url: HTTP://LOCALHOST:8080\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.server_url, "HTTP://LOCALHOST:8080"); }},
      {"a name that starts like a loopback address is not loopback",
       "host_key: k\nserver_url: http://127.0.0.1.example.test/api\n",
       {},
       nullptr,
       "",
       "server_url \"http://127.0.0.1.example.test/api\" is not a valid URL: unexpected text "
       "after the host"},
      {"text glued to a loopback port is refused",
       "host_key: k\nserver_url: http://127.0.0.1:80x/\n",
       {},
       nullptr,
       "server_url \"http://127.0.0.1:80x\" is not a valid URL"},
      {"a name that ends like localhost is not loopback",
       "host_key: k\nserver_url: http://evil-localhost:8080\n",
       {},
       nullptr,
       "server_url \"http://evil-localhost:8080\" must use https"},
      {"ORVANE_DEV=1 allows plain http",
       "host_key: k\nserver_url: http://192.0.2.1:8080\n",
       {{kEnvDev, "1"}},
       [](const Config& c) { EXPECT_EQ(c.server_url, "http://192.0.2.1:8080"); }},
      {"ORVANE_ENV=development allows plain http",
       "host_key: k\nserver_url: http://192.0.2.1:8080\n",
       {{kEnvDeployment, "development"}},
       [](const Config& c) { EXPECT_EQ(c.server_url, "http://192.0.2.1:8080"); }},
      {"ORVANE_DEV must be exactly 1",
       "host_key: k\nserver_url: http://192.0.2.1:8080\n",
       {{kEnvDev, "true"}},
       nullptr,
       "server_url \"http://192.0.2.1:8080\" must use https"},
      {"other schemes are refused",
       "host_key: k\nserver_url: ftp://platform.example.test\n",
       {{kEnvDev, "1"}},
       nullptr,
       "",
       "server_url \"ftp://platform.example.test\" must use https (scheme \"ftp\" is not "
       "supported)"},
      {"a URL without a host is refused",
       "host_key: k\nserver_url: \"https:///path\"\n",
       {},
       nullptr,
       "",
       "server_url \"https:///path\" has no host"},
      {"text that is not a URL is refused",
       "host_key: k\nserver_url: \"not a url\"\n",
       {},
       nullptr,
       "server_url \"not a url\" is not a valid URL: "},
      // The user info of a URL that does not parse, or of a text without "//", never reaches
      // the message: it may hold a password.
      {"the password of a URL that does not parse is not shown",
       "host_key: k\nserver_url: \"https://user:pa ss@platform.example.test/x?t=1\"\n",
       {},
       nullptr,
       "server_url \"https://platform.example.test/x\" is not a valid URL: "},
      {"an '@' in the user name does not show the password",
       "host_key: k\nserver_url: \"https://us@er:pass@platform.example.test\"\n",
       {},
       nullptr,
       "server_url \"https://platform.example.test\" is not a valid URL: "},
      {"user info without a scheme is not shown",
       "host_key: k\nserver_url: \"admin:pass@platform.example.test\"\n",
       {},
       nullptr,
       "",
       "server_url \"platform.example.test\" must use https (scheme \"admin\" is not "
       "supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::error_code ec;
    std::filesystem::remove(dir_.str("agent.yaml"), ec);
    auto cfg = loadText(c.file);
    if (c.check) {
      ASSERT_TRUE(cfg) << cfg.error().message();
      c.check(*cfg);
    } else {
      ASSERT_FALSE(cfg) << "loaded without error";
      EXPECT_EQ(cfg.error().code(), core::Errc::kInvalidArgument);
      if (!c.error_exact.empty()) {
        EXPECT_EQ(cfg.error().message(), c.error_exact);
      }
      if (!c.error_prefix.empty()) {
        EXPECT_THAT(cfg.error().message(), StartsWith(c.error_prefix));
      }
    }
  }
}

TEST_F(LoadTest, EmptyPathReadsAgentYamlInTheWorkingDirectory) {
  dir_.write("agent.yaml", "host_key: k\nname: from-cwd\n");
  ScopedCwd cwd(dir_.path());
  StderrCapture quiet;
  auto cfg = load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->name, "from-cwd");
}

TEST_F(LoadTest, UnreadableFileIsAReadError) {
  env_.set(kEnvHostKey, "k");
  std::filesystem::create_directory(dir_.path() / "conf.d");
  const std::string path = dir_.str("conf.d");
  auto cfg = load(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().code(), core::Errc::kIo);
  EXPECT_EQ(cfg.error().message(), "read config: read " + path + ": is a directory");
}

// The loopback warning goes to standard error as one plain line, outside development mode.
TEST_F(LoadTest, LoopbackPublicHostWarnsOnStandardErrorOutsideDevelopment) {
  struct Case {
    std::string public_host;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  const std::string warning_127 =
      "WARN: public_host=\"127.0.0.1\" is loopback — remote tenants cannot reach workspace sync "
      "or direct checkpoint transfer; set public_host to this machine's LAN/WAN IP\n";
  const std::vector<Case> cases = {
      {"", {}, warning_127},
      {"127.0.0.1", {}, warning_127},
      {"localhost",
       {},
       "WARN: public_host=\"localhost\" is loopback — remote tenants cannot reach workspace "
       "sync or direct checkpoint transfer; set public_host to this machine's LAN/WAN IP\n"},
      {"127.0.0.1", {{kEnvDev, "1"}}, ""},
      {"127.0.0.1", {{kEnvDeployment, "development"}}, ""},
      {"192.0.2.44", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("public_host=" + c.public_host);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    dir_.write("agent.yaml", "host_key: k\npublic_host: \"" + c.public_host + "\"\n");
    StderrCapture capture;
    auto cfg = load(dir_.str("agent.yaml"));
    const std::string text = capture.text();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(LoadTest, DevelopmentModePlainHttpLogsAnInsecureWarningWithoutTheQuery) {
  std::vector<std::string> lines;
  core::log::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
  env_.set(kEnvDev, "1");
  env_.set(kEnvHostKey, "k");
  env_.set(kEnvServerUrl, "http://192.0.2.1:8080/api?token=hidden");
  auto cfg = loadText(std::nullopt);
  core::log::setSink({});
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("INSECURE"));
  EXPECT_THAT(lines[0], HasSubstr("http://192.0.2.1:8080/api"));
  EXPECT_THAT(lines[0], Not(HasSubstr("hidden")));
}

TEST(DevelopmentModeTest, NeedsExactValues) {
  struct Case {
    std::optional<std::string> dev;
    std::optional<std::string> deployment;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},  {"1", std::nullopt, true},
      {"0", std::nullopt, false},           {" 1", std::nullopt, false},
      {"true", std::nullopt, false},        {std::nullopt, "development", true},
      {std::nullopt, "Development", false}, {std::nullopt, "production", false},
      {"0", "development", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev.value_or("<unset>") + " / " + c.deployment.value_or("<unset>"));
    ScopedEnv env;
    c.dev ? env.set(kEnvDev, *c.dev) : env.unset(kEnvDev);
    c.deployment ? env.set(kEnvDeployment, *c.deployment) : env.unset(kEnvDeployment);
    EXPECT_EQ(isDevelopmentMode(), c.expected);
  }
}

TEST(ValidateTest, ChecksRunInOrderAndFillTheName) {
  ScopedEnv env;
  env.unset(kEnvDev);
  env.unset(kEnvDeployment);
  Config cfg;
  cfg.pause_when_gpu_usage_above = 150;  // also wrong, but the host key is checked first
  cfg.server_url = "http://192.0.2.1";
  auto r = validate(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host_key is required (set in agent.yaml or HOST_KEY env)");
  EXPECT_EQ(cfg.name, "");

  cfg.host_key = "k";
  r = validate(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pause_when_gpu_usage_above must be between 0 and 100");
  EXPECT_EQ(cfg.name, hostName().value_or("<none>"));

  cfg.pause_when_gpu_usage_above = 50;
  cfg.public_host = "192.0.2.9";
  r = validate(cfg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("server_url \"http://192.0.2.1\" must use https"));

  cfg.server_url = "https://192.0.2.1";
  cfg.name = "kept";
  EXPECT_TRUE(validate(cfg));
  EXPECT_EQ(cfg.name, "kept");
}

}  // namespace
}  // namespace agent::config
