// The standard Docker client environment.

#include <cstdlib>
#include <filesystem>

#include "core/text.hpp"
#include "docker/engine/address.hpp"
#include "docker/engine/api_version.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine {

// The first failure is returned and no partial options come back. The address is parsed only after
// the TLS settings are known, because parsing depends on them.
Result<ClientOptions> optionsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv_fn) {
  // Unset and blank variables both come out as an empty string, so the checks below treat them
  // alike. When getenv_fn is given, the process environment is not consulted, even for names it
  // does not know.
  auto get = [&](const char* name) -> std::string {
    std::optional<std::string> v;
    if (getenv_fn) {
      v = getenv_fn(name);
    } else if (const char* raw = std::getenv(name)) {
      v = std::string(raw);
    }
    return v ? std::string(core::trimSpace(*v)) : std::string();
  };
  ClientOptions o;
  std::string host = get("DOCKER_HOST");
  if (!host.empty()) o.host = host;

  std::string verify = get("DOCKER_TLS_VERIFY");
  std::string cert_path = get("DOCKER_CERT_PATH");
  if (!verify.empty() && cert_path.empty()) {
    std::string home = get("HOME");
    if (home.empty()) {
      return core::fail(
          core::Errc::kInvalidArgument,
          "docker tls: DOCKER_TLS_VERIFY is set but neither DOCKER_CERT_PATH nor HOME");
    }
    // With HOME=/home/a the directory becomes /home/a/.docker.
    cert_path = (std::filesystem::path(home) / ".docker").string();
  }
  if (!cert_path.empty()) {
    TlsFiles tls;
    std::filesystem::path dir(cert_path);
    tls.ca_file = (dir / "ca.pem").string();
    tls.cert_file = (dir / "cert.pem").string();
    tls.key_file = (dir / "key.pem").string();
    // Any non-empty value turns verification on, even "0". A certificate path alone still selects
    // TLS, with verify false.
    tls.verify = !verify.empty();
    o.tls = tls;
  }
  // This also validates the default host when DOCKER_HOST is empty.
  auto addr = parseDockerHost(o.host, o.tls.has_value());
  if (!addr) return core::fail(addr.error());
  if (addr->kind != AddressKind::kTcp) o.tls.reset();  // TLS applies to TCP addresses only

  std::string version = get("DOCKER_API_VERSION");
  if (!version.empty()) {
    if (!isValidApiVersion(version)) {
      return core::failf(core::Errc::kInvalidArgument, "docker api version: invalid value {}",
                         core::quote(version));
    }
    o.api_version = version;
  }
  return o;
}

}  // namespace agent::docker::engine
