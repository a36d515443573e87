#pragma once

// Which tracked job a host port belongs to, and which port a stale one stands for: the pure
// rules behind the relay paths' remapping and healing hooks, over a copy of the registry.
//
// A host port matches a job when the port is the job's terminal relay port, or one of its
// published host ports, or 7681 (the terminal's container port, which the platform may still
// hold) for a terminal job. Port 7681 stands for a terminal only while exactly one tracked
// job wants one: with several, nobody can tell whose terminal is meant, and it matches none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/executor_registry.hpp"
#include "docker/job_params.hpp"

namespace agent::terminal {

// The trimmed text as a positive port number; nullopt for anything else (0, negative, text,
// out of range).
std::optional<int> parseHostPort(std::string_view text);

// The host port published for a container port: the trimmed value under "<port>/tcp", then
// under "<port>", that is neither empty nor "0"; otherwise the container port itself.
std::string hostPortForContainerService(int container_port, const docker::JobSpec& spec);

// The port a job's relay prefers: hostPortForContainerService(7681) as a positive integer,
// else 7681.
int preferredRelayPort(const docker::JobSpec& spec);

// True when the job's bound terminal spec wants a terminal.
bool isTerminalJob(const docker::RunningJob& job);

// The job the port belongs to, searched in this order over all jobs: relay port, published
// host port, then 7681 for the only terminal job. nullptr when none.
const docker::RunningJob* matchJobForPort(const std::vector<docker::RunningJob>& jobs, int port);

// The relay port to use instead of `port_text` (decimal text), or empty: never for a port that
// is some job's relay port; 7681 goes to the relay of the only terminal job; a published
// host port of a job goes to that job's relay when it has one on another port.
std::string remapPort(const std::vector<docker::RunningJob>& jobs, std::string_view port_text);

// The id of the job matchJobForPort finds for the text, or empty.
std::string jobIdForPort(const std::vector<docker::RunningJob>& jobs, std::string_view port_text);

}  // namespace agent::terminal
