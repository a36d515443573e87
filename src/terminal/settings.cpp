/*
 * Builds the terminal's command line and gathers configuration, data directory and the
 * executable's folder into one settings value.
 */
#include "terminal/settings.hpp"

#include <system_error>

#include "termpipe/embedded.hpp"

namespace agent::terminal {

std::vector<std::string> ttydCommand() {
  return {std::string(kTtydPath), "-W", "-p", std::to_string(kTtydPort), "-i", "lo", "bash"};
}

TerminalSettings settingsFromConfig(const config::Config& cfg,
                                    const std::filesystem::path& data_dir) {
  TerminalSettings s;
  s.mirror_url = cfg.ttyd_mirror_url;
  s.upstream_url = cfg.ttyd_upstream_url;
  s.sha256 = cfg.ttyd_sha256;
  s.cache_dir = data_dir / kCacheDirName;
  // With an error code, an unreadable link does not throw; exe_dir simply stays unset.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
  s.termpipe = termpipe::embeddedTermpipe();
  return s;
}

}  // namespace agent::terminal
