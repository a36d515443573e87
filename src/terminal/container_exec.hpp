#pragma once

// Small engine operations of the web terminal: copying one host file into a container, and
// running a command in it, detached or with its output collected.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::terminal {

// The tar entry name of a container path: its last element, trailing "/" removed; "/" when
// nothing remains; "." for an empty path.
std::string tarEntryName(std::string_view container_path);
// The folder a container path is extracted into: its parent, "/" when that is "." or empty.
std::string containerParentDir(std::string_view container_path);

// Copies the host file to container_path as one regular file of mode 0755 (a folder of that
// name may be replaced; owner ids are not copied). Errors: reading the host file, building the
// archive, the engine's copy (e.g. "container rootfs is marked read-only") unchanged.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> copyFileToContainer(
    core::Context ctx, std::shared_ptr<docker::engine::Client> client, std::string container_id,
    std::string host_path, std::string container_path);

// Creates an exec of cmd (no stream attached) and starts it detached; its outcome is not
// awaited. Errors: "<create_what>: %w" for the create, "<start_what>: %w" for the start.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> execDetached(
    core::Context ctx, std::shared_ptr<docker::engine::Client> client, std::string container_id,
    std::vector<std::string> cmd, std::string_view create_what = "exec create",
    std::string_view start_what = "exec start detach");

struct ScriptResult {
  int exit_code = -1;
  std::string output;  // standard output and error in arrival order, the first 64 KiB
};

// Runs /bin/bash -lc script with standard output and error attached, reads the stream to its
// end and inspects the exit code. With `what` set, errors read "exec create <what>: %w" and
// "exec attach <what>: %w"; without it the engine's errors are returned unchanged.
[[nodiscard]] boost::asio::awaitable<core::Result<ScriptResult>> runBashScript(
    core::Context ctx, std::shared_ptr<docker::engine::Client> client, std::string container_id,
    std::string script, std::optional<std::string> what = std::nullopt);

}  // namespace agent::terminal
