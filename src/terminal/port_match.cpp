/*
 * Maps host ports to tracked jobs and stale ports to relay ports by scanning the given job list;
 * nothing is stored or changed. In the lookups by text, a port that parseHostPort refuses gives an
 * empty result. Each rule is tried over the whole list before the next one, so a weaker match on
 * an early job cannot hide a stronger one on a later job.
 */
#include "terminal/port_match.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "docker/job_ports.hpp"
#include "terminal/settings.hpp"

namespace agent::terminal {

namespace {

int relayPort(const docker::RunningJob& job) { return job.ttyd_relay ? job.ttyd_relay->port() : 0; }

bool publishes(const docker::RunningJob& job, int port) {
  return std::find(job.published_host_ports.begin(), job.published_host_ports.end(), port) !=
         job.published_host_ports.end();
}

// The only tracked job that wants a terminal, or nullptr (none, or several).
const docker::RunningJob* onlyTerminalJob(const std::vector<docker::RunningJob>& jobs) {
  const docker::RunningJob* found = nullptr;
  for (const auto& job : jobs) {
    if (!isTerminalJob(job)) continue;
    if (found != nullptr) return nullptr;
    found = &job;
  }
  return found;
}

}  // namespace

std::optional<int> parseHostPort(std::string_view text) {
  const std::string_view t = core::trimSpace(text);
  int value = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, value);
  // from_chars stops at the first character it cannot use, so ptr must reach the end: " 7681 "
  // gives 7681, while "7681x", "+80" and "70000" give nullopt.
  if (t.empty() || ec != std::errc() || ptr != end || value <= 0 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

std::string hostPortForContainerService(int container_port, const docker::JobSpec& spec) {
  const std::string port = std::to_string(container_port);
  for (const std::string& key : {port + "/tcp", port}) {
    auto it = spec.exposed_ports.find(key);
    if (it == spec.exposed_ports.end()) continue;
    const std::string_view value = core::trimSpace(it->second);
    // With "0" under "7681/tcp" and " 9000 " under "7681", the first is passed over and "9000" is
    // returned.
    if (!value.empty() && value != "0") return std::string(value);
  }
  return port;
}

int preferredRelayPort(const docker::JobSpec& spec) {
  const auto port = parseHostPort(hostPortForContainerService(kTtydPort, spec));
  return port.value_or(kTtydPort);
}

bool isTerminalJob(const docker::RunningJob& job) {
  return job.ttyd_spec.has_value() && docker::wantsTtyd(*job.ttyd_spec);
}

const docker::RunningJob* matchJobForPort(const std::vector<docker::RunningJob>& jobs, int port) {
  for (const auto& job : jobs) {
    if (relayPort(job) > 0 && relayPort(job) == port) return &job;
  }
  for (const auto& job : jobs) {
    if (publishes(job, port)) return &job;
  }
  if (port == kTtydPort) return onlyTerminalJob(jobs);
  return nullptr;
}

std::string remapPort(const std::vector<docker::RunningJob>& jobs, std::string_view port_text) {
  const auto port = parseHostPort(port_text);
  if (!port) return {};
  // A current relay port needs no remapping. Ruling it out first also means the published-port
  // search below can only yield a different port.
  for (const auto& job : jobs) {
    if (relayPort(job) == *port) return {};
  }
  // When 7681 has no single terminal job with a relay, the published-port rule below still gets
  // its turn.
  if (*port == kTtydPort) {
    if (const auto* job = onlyTerminalJob(jobs); job != nullptr && relayPort(*job) > 0) {
      return std::to_string(relayPort(*job));
    }
  }
  for (const auto& job : jobs) {
    if (relayPort(job) > 0 && publishes(job, *port)) return std::to_string(relayPort(job));
  }
  return {};
}

std::string jobIdForPort(const std::vector<docker::RunningJob>& jobs, std::string_view port_text) {
  const auto port = parseHostPort(port_text);
  if (!port) return {};
  const auto* job = matchJobForPort(jobs, *port);
  return job != nullptr ? job->job_id : std::string();
}

}  // namespace agent::terminal
