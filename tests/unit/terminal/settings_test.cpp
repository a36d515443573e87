// The terminal's settings as the configuration file gives them: download sources, the digest
// (only a well-formed one), the private cache folder under the data directory, and the
// terminal's command line.

#include "terminal/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "unit/terminal/test_support.hpp"

namespace agent::terminal {
namespace {

using testing::TempDir;

// Writes the given lines after a fixed host_key and name, then loads the file. The stream is a
// temporary, so it is flushed and closed before load reads the path. Each call overwrites the same
// agent.yaml.
core::Result<config::Config> loadYaml(const TempDir& dir, const std::string& yaml) {
  const auto path = dir.path() / "agent.yaml";
  std::ofstream(path) << "host_key: k\nname: n\n" << yaml;
  return config::load(path.string());
}

TEST(TerminalSettings, FromTheConfigurationFile) {
  // The expected values below assume that only the file supplies these settings, so the test is
  // skipped when one of the variables is set.
  for (const char* name :
       {"SERVER_URL", "ORVANE_TTYD_MIRROR_URL", "ORVANE_TTYD_UPSTREAM_URL", "ORVANE_TTYD_SHA256"}) {
    if (std::getenv(name) != nullptr) GTEST_SKIP() << name << " is set in this environment";
  }
  TempDir dir;
  // The digest goes in as upper case with a blank on each side and must come out trimmed and in
  // lower case.
  const std::string digest(64, 'A');
  auto cfg = loadYaml(dir,
                      "server_url: https://platform.example.test//\n"
                      "ttyd_sha256: \" " +
                          digest + " \"\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Both trailing slashes of server_url are dropped before the download path is added, so the URL
  // has no doubled slash.
  EXPECT_EQ(cfg->ttyd_mirror_url, "https://platform.example.test/downloads/ttyd/1.7.7/ttyd.x86_64");
  EXPECT_EQ(cfg->ttyd_upstream_url,
            "https://github.com/tsl0922/ttyd/releases/download/1.7.7/ttyd.x86_64");
  EXPECT_EQ(cfg->ttyd_sha256, std::string(64, 'a'));

  const TerminalSettings s = settingsFromConfig(*cfg, dir.path());
  EXPECT_EQ(s.mirror_url, cfg->ttyd_mirror_url);
  EXPECT_EQ(s.upstream_url, cfg->ttyd_upstream_url);
  EXPECT_EQ(s.sha256, cfg->ttyd_sha256);
  EXPECT_EQ(s.cache_dir, dir.path() / "orvane-agent-cache");
  EXPECT_FALSE(s.termpipe.empty());  // this build carries termpipe
  ASSERT_TRUE(s.exe_dir);

  // Explicit URLs are taken as written. Without ttyd_sha256 the file still loads with an empty
  // digest; it is ensureCachedTtydBinary that later refuses to work without one.
  auto own = loadYaml(dir,
                      "ttyd_mirror_url: http://127.0.0.1:9/t\n"
                      "ttyd_upstream_url: http://127.0.0.1:9/u\n");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->ttyd_mirror_url, "http://127.0.0.1:9/t");
  EXPECT_EQ(own->ttyd_upstream_url, "http://127.0.0.1:9/u");
  EXPECT_EQ(own->ttyd_sha256, "");
}

TEST(TerminalSettings, MalformedValuesAreRefused) {
  TempDir dir;
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Loading itself fails for a digest that is too short or has letters outside a-f, and for a
  // source that is not http or https, so such values never reach the settings or the download
  // script.
  const std::vector<Case> cases = {
      {"ttyd_sha256: abc\n", "ttyd_sha256 must be 64 hexadecimal digits"},
      {"ttyd_sha256: \""
       "zz00000000000000000000000000000000000000000000000000000000000000\"\n",
       "ttyd_sha256 must be 64 hexadecimal digits"},
      {"ttyd_mirror_url: \"-o /etc/passwd\"\n", "ttyd_mirror_url must be an http or https URL"},
      {"ttyd_upstream_url: ftp://x/ttyd\n", "ttyd_upstream_url must be an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = loadYaml(dir, c.yaml);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.error);
  }
}

TEST(TerminalSettings, TerminalListensOnTheContainersLoopbackOnly) {
  EXPECT_EQ(ttydCommand(), (std::vector<std::string>{"/usr/local/bin/ttyd", "-W", "-p", "7681",
                                                     "-i", "lo", "bash"}));
}

}  // namespace
}  // namespace agent::terminal
