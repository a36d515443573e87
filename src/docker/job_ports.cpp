/*
 * Decides from a job's environment and exposed-port keys whether it wants the web terminal; either
 * sign is enough.
 */
#include "docker/job_ports.hpp"

#include "core/text.hpp"
#include "docker/job_switches.hpp"

namespace agent::docker {

bool wantsTtyd(const JobSpec& spec) {
  if (auto v = envValue(spec.env, kEnvDevbox)) {
    if (*v == "1" || core::toLowerAscii(*v) == "true") return true;
  }
  for (const auto& [key, value] : spec.exposed_ports) {
    std::string_view k = core::trimSpace(key);
    // Drops the protocol: "7681/tcp" becomes "7681".
    if (auto slash = k.find('/'); slash != std::string_view::npos) k = k.substr(0, slash);
    if (k == "7681") return true;
  }
  return false;
}

}  // namespace agent::docker
