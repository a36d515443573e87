#pragma once

// Replacing the running executable: the swap with roll-back, starting the new executable
// with this process's arguments and environment, and removing the copies an earlier swap
// left behind.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"

namespace agent::update {

// The running executable's path (/proc/self/exe). Call it before the file is renamed.
[[nodiscard]] core::Result<std::filesystem::path> executablePath();

// This process's command-line arguments after the program name (/proc/self/cmdline).
[[nodiscard]] core::Result<std::vector<std::string>> ownArguments();

// Starts program with args (after the program name) as a new process that inherits the
// standard input, output and error and the environment, and nothing else: descriptors above
// 2 are closed in the child, its signal mask is empty and its signal dispositions are the
// defaults. The child is not waited for. Errors when it could not be started (exec failed).
using Spawner = std::function<core::Result<void>(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args)>;
[[nodiscard]] core::Result<void> spawnDetached(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

struct ApplyOptions {
  // The running executable (made absolute); empty: executablePath().
  std::filesystem::path executable;
  // The arguments for the new process (after the program name).
  std::vector<std::string> args;
  // Default: spawnDetached.
  Spawner spawn;
};

// Swaps new_binary in: "<exe>.old" is removed, the running executable renamed to it, the new
// file renamed to the executable's path and started. Each failure restores the previous
// names: "rename running exe to .old: ...", "promote new exe: ..." (the .old file is moved
// back), "start updated agent: ..." (the new file goes back to new_binary, .old back to the
// executable). Path errors: "resolve executable: ...", "abs executable: ...",
// "abs new binary: ...". On success the new process runs; the caller ends this one.
[[nodiscard]] core::Result<void> applyBinary(const std::filesystem::path& new_binary,
                                             const ApplyOptions& options);

// Removes regular files beside the executable named exactly "<exe name>.old" or
// "<exe name>.bak", logging each removal ("update cleanup: removed stale binary" with path)
// or its failure (warning "update cleanup: remove stale binary" with path and error). A
// directory that cannot be read is logged at debug level ("update cleanup: read dir").
void cleanupOldBinary(const core::log::Logger& logger, const std::filesystem::path& executable);

// The same for the running executable; failing to locate it is logged at debug level
// ("update cleanup: resolve executable") and nothing else happens.
void cleanupOldBinary(const core::log::Logger& logger);

}  // namespace agent::update
