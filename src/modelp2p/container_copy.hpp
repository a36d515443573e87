#pragma once

// Copying a cached artifact (a file, a directory tree or an archive) into a running job's
// container through the engine's archive upload. Paths put into shell commands are single-
// quoted words; the copy is bounded by a time-out that grows with the size of what is copied.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/post_start.hpp"

namespace agent::docker {
class Executor;
}

namespace agent::modelp2p {

inline constexpr std::string_view kDefaultModelTarget = "/workspace/models";
inline constexpr std::string_view kPullStagingDir = "/workspace/.orvane-pull";

// Where the artifact lands in the container. Directory formats ("dir", "tar", "tar_gz"): the
// target (default /workspace/models) without one trailing "/". A single file: a target ending
// in "/" names its directory and the file keeps the artifact name's last element
// ("artifact.bin" when that is empty or "."); any other target is the file path itself.
std::string resolveContainerDest(std::string_view format, std::string_view target,
                                 std::string_view name);

// Cleans a container path with "/" rules (like a shell would read it): "." and empty
// elements dropped, ".." folded.
std::string cleanContainerPath(std::string_view path);

// The copy time-out for `bytes`: bytes/5 MiB + bytes/10 MiB seconds, within [180 s, 2400 s].
std::chrono::seconds copyTimeoutForSize(std::int64_t bytes);

// The size a copy moves: a file's size, or the total of the regular files below a directory.
std::int64_t hostCopySize(const std::filesystem::path& path);

// The staged name of an archive in the container's staging directory.
std::string stagedArchiveName(std::string_view host_path);

// Copies host_path into the job's container (see resolveContainerDest for where); a host
// directory always copies as "dir". Errors: "stat host artifact: %w", "job not running: %s",
// "container path must be absolute: %q", "mkdir in container: %w", "host path is a
// directory: %s", "copy to container: %w", "copy dir to container: %w",
// "prepare pull staging dir: %w", "stage archive in container: %w",
// "extract archive in container: %w"; the time-out's error when the copy outlives it.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> copyHostArtifactToContainer(
    core::Context ctx, docker::Executor& executor, std::string job_id, std::string host_path,
    std::string target, std::string format, std::string name, docker::ExecTimings timings = {});

}  // namespace agent::modelp2p
