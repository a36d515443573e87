/*
 * Builds the agent's configuration in layers: record defaults, then the YAML file, then the
 * environment, then fallbacks for values still empty or not positive, and finally validation. One
 * Config is passed by reference through these steps, and each step relies on the earlier ones, so
 * their order in load() matters. Validation also finishes the record, filling in a missing name
 * and normalizing the digest. The first failing step ends the load with an error.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/os_error.hpp"
#include "config/yaml_decode.hpp"
#include "core/text.hpp"

namespace agent::config {
namespace {

using core::Errc;
using core::Result;

// The file's bytes, nullopt when it does not exist.
Result<std::optional<std::string>> readConfigFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process may start meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Only a missing file counts as "no configuration", a success with an empty optional. Other
    // failures, such as EACCES, are errors, so an unreadable file is not silently replaced by
    // defaults.
    if (err == ENOENT) return std::optional<std::string>();
    return core::fail(Errc::kIo, detail::pathErrorText("open", path, err));
  }
  std::string data;
  std::array<char, 16384> buf{};
  for (;;) {
    // A read may return fewer bytes than asked, so the loop runs until 0 marks the end. A
    // 40000-byte file can arrive as 16384, 16384 and 7232 bytes, then 0.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // errno is saved first because close() and the building of the message may overwrite it.
      // EINTR only means a signal arrived before any data, so the read is repeated.
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return core::fail(Errc::kIo, detail::pathErrorText("read", path, err));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file yields an engaged optional holding "", which load() still passes to the YAML
  // decoder, unlike a missing file.
  return std::optional<std::string>(std::move(data));
}

// The value of an environment variable that is set and non-empty.
std::optional<std::string> envNonEmpty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void trimTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

// A variable that is unset or empty leaves the file's value alone, so HOST_KEY="" does not erase a
// key from the file.
void applyEnvironment(Config& cfg) {
  if (auto url = envNonEmpty(kEnvServerUrl)) {
    cfg.server_url = std::move(*url);
    trimTrailingSlashes(cfg.server_url);
  }
  if (auto key = envNonEmpty(kEnvHostKey)) cfg.host_key = std::move(*key);
  if (auto dir = envNonEmpty(kEnvDataDir)) {
    // A value of white space only is ignored too, keeping the file's data_dir.
    const std::string_view trimmed = core::trimSpace(*dir);
    if (!trimmed.empty()) cfg.data_dir = std::string(trimmed);
  }
  if (auto url = envNonEmpty(kEnvTtydMirrorUrl)) cfg.ttyd_mirror_url = std::move(*url);
  if (auto url = envNonEmpty(kEnvTtydUpstreamUrl)) cfg.ttyd_upstream_url = std::move(*url);
  if (auto digest = envNonEmpty(kEnvTtydSha256)) cfg.ttyd_sha256 = std::move(*digest);
  // The key is the API credential, signing secret and control token at once: stray white
  // space from a file or a shell must not make it differ between those uses.
  cfg.host_key = std::string(core::trimSpace(cfg.host_key));
}

// Recognizes only the listed "off" words, after trimming and lower-casing, so " Off " counts. Any
// other value, "1" included, gives false, which means the variable can disable updates but not
// enable them.
bool autoUpdateSwitchedOff() {
  const char* value = std::getenv(kEnvAutoUpdate);
  if (value == nullptr) return false;
  const std::string v = core::toLowerAscii(core::trimSpace(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

// Zero and negative numbers count as unset here, so a limit or interval cannot be switched off by
// writing 0; it falls back to its default.
void applyDefaults(Config& cfg) {
  if (cfg.server_url.empty()) cfg.server_url = kDefaultServerUrl;
  // Must come before the mirror URL is derived below: kTtydMirrorPath starts with "/", and a slash
  // left here would double it.
  trimTrailingSlashes(cfg.server_url);
  if (cfg.max_concurrent_jobs <= 0) cfg.max_concurrent_jobs = kDefaultMaxConcurrentJobs;
  if (cfg.heartbeat_interval.count() <= 0) cfg.heartbeat_interval = kDefaultHeartbeatInterval;
  if (cfg.poll_interval.count() <= 0) cfg.poll_interval = kDefaultPollInterval;
  if (cfg.max_job_runtime.count() <= 0) cfg.max_job_runtime = kDefaultMaxJobRuntime;
  if (cfg.docker_network.empty()) cfg.docker_network = kDefaultDockerNetwork;
  if (cfg.public_host.empty()) cfg.public_host = kDefaultPublicHost;
  if (cfg.platform_local_base_url.empty())
    cfg.platform_local_base_url = kDefaultPlatformLocalBaseUrl;
  if (cfg.auto_update_interval.count() <= 0) cfg.auto_update_interval = kDefaultAutoUpdateInterval;
  cfg.ttyd_mirror_url = std::string(core::trimSpace(cfg.ttyd_mirror_url));
  if (cfg.ttyd_mirror_url.empty())
    cfg.ttyd_mirror_url = cfg.server_url + std::string(kTtydMirrorPath);
  cfg.ttyd_upstream_url = std::string(core::trimSpace(cfg.ttyd_upstream_url));
  if (cfg.ttyd_upstream_url.empty()) cfg.ttyd_upstream_url = kDefaultTtydUpstreamUrl;
  if (cfg.auto_update_channel.empty()) cfg.auto_update_channel = kDefaultAutoUpdateChannel;
  // Applied after the file was decoded, so the environment wins over auto_update_enabled: true.
  if (autoUpdateSwitchedOff()) cfg.auto_update_enabled = false;
  // The legacy pair is used only when no list is given. A missing end is opened to the edge of the
  // day: from "22:00" alone gives 22:00 to 23:59. With both empty the list stays empty, meaning
  // always available.
  if (cfg.available_hours.empty() && (!cfg.available_from.empty() || !cfg.available_to.empty())) {
    cfg.available_hours.push_back(HourRange{
        cfg.available_from.empty() ? std::string("00:00") : cfg.available_from,
        cfg.available_to.empty() ? std::string("23:59") : cfg.available_to,
    });
  }
}

Result<std::string> lookupHostName() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the last byte keeps its initial zero and the name
  // is terminated even if the system truncates it without a terminator.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    return core::fail(Errc::kIo, fmt::format("gethostname: {}", detail::errnoText(errno)));
  }
  std::string name(buf.data());
  if (name.empty()) return core::fail(Errc::kNotFound, "gethostname: empty host name");
  return name;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHttpUrl(std::string_view url) {
  const std::string lower = core::toLowerAscii(url);
  return (lower.starts_with("http://") && lower.size() > 7) ||
         (lower.starts_with("https://") && lower.size() > 8);
}

// The web terminal download settings: a digest that can be compared, and URLs that can only
// be URLs (they are handed to tools inside tenant containers).
Result<void> validateTtydSettings(Config& cfg) {
  // The normalized digest is stored back, so later comparisons can expect lower-case digits.
  cfg.ttyd_sha256 = core::toLowerAscii(core::trimSpace(cfg.ttyd_sha256));
  if (!cfg.ttyd_sha256.empty()) {
    bool hex = cfg.ttyd_sha256.size() == 64;
    for (char c : cfg.ttyd_sha256) hex = hex && isHexDigit(c);
    if (!hex)
      return core::fail(Errc::kInvalidArgument, "ttyd_sha256 must be 64 hexadecimal digits");
  }
  // After load() the URL is already filled in; the emptiness test matters when validate() is
  // called on a record that skipped the defaults.
  if (!cfg.ttyd_mirror_url.empty() && !isHttpUrl(cfg.ttyd_mirror_url)) {
    return core::fail(Errc::kInvalidArgument, "ttyd_mirror_url must be an http or https URL");
  }
  if (!cfg.ttyd_upstream_url.empty() && !isHttpUrl(cfg.ttyd_upstream_url)) {
    return core::fail(Errc::kInvalidArgument, "ttyd_upstream_url must be an http or https URL");
  }
  return core::ok();
}

}  // namespace

bool isDevelopmentMode() {
  const char* dev = std::getenv(kEnvDev);
  const char* deployment = std::getenv(kEnvDeployment);
  return (dev != nullptr && std::string_view(dev) == "1") ||
         (deployment != nullptr && std::string_view(deployment) == "development");
}

std::optional<std::string> hostName() {
  auto name = lookupHostName();
  if (!name) return std::nullopt;
  return std::move(*name);
}

Result<void> validate(Config& cfg) {
  if (cfg.host_key.empty()) {
    return core::failf(Errc::kInvalidArgument, "host_key is required (set in {} or {} env)",
                       kDefaultConfigFile, kEnvHostKey);
  }
  if (cfg.name.empty()) {
    auto name = lookupHostName();
    if (!name) return core::fail(name.error().wrap("name is required and hostname lookup failed"));
    cfg.name = std::move(*name);
  }
  // Written as a negated range test so that a NaN value fails too.
  if (!(cfg.pause_when_gpu_usage_above >= 0 && cfg.pause_when_gpu_usage_above <= 100)) {
    return core::fail(Errc::kInvalidArgument,
                      "pause_when_gpu_usage_above must be between 0 and 100");
  }
  const bool development = isDevelopmentMode();
  // Only these two spellings are recognized. The default public_host is one of them, so leaving it
  // unset outside development mode prints the warning, and validation goes on.
  if ((cfg.public_host == "127.0.0.1" || cfg.public_host == "localhost") && !development) {
    const std::string line = fmt::format(
        "WARN: public_host={} is loopback — remote tenants cannot reach workspace sync or "
        "direct checkpoint transfer; set public_host to this machine's LAN/WAN IP\n",
        core::quote(cfg.public_host));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  if (auto url = checkServerUrl(cfg.server_url, development); !url) return url;
  // After the platform URL: the default mirror is derived from it.
  return validateTtydSettings(cfg);
}

// The steps share cfg, and a failure returns only the error, so a caller does not see a half-built
// record. Read and parse errors get a prefix; validation errors pass through unchanged.
Result<Config> load(const std::string& path) {
  Config cfg;
  const std::string file = path.empty() ? std::string(kDefaultConfigFile) : path;
  auto bytes = readConfigFile(file);
  if (!bytes) return core::fail(bytes.error().wrap("read config"));
  if (bytes->has_value()) {
    if (auto decoded = detail::decodeYaml(**bytes, cfg); !decoded) {
      return core::fail(decoded.error().wrap("parse config"));
    }
  }
  applyEnvironment(cfg);
  applyDefaults(cfg);
  if (auto valid = validate(cfg); !valid) return core::fail(valid.error());
  return cfg;
}

}  // namespace agent::config
