#pragma once

// Where a client's file path lands inside a job's container. Every file the sync server reads
// or writes is named by the client relative to the container's /workspace; this is the one
// check that keeps it there.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::workspace {

inline constexpr std::string_view kWorkspaceRoot = "/workspace";

// Lexical clean with "/" rules: repeated slashes collapse, "." elements go, ".." removes the
// element before it (a leading ".." of a relative path stays, one at the root goes); an empty
// result is ".".
std::string cleanSlashPath(std::string_view path);

// The container path of a client path: trimmed, one leading "/" dropped, "\" read as "/",
// cleaned. Refused with kInvalidArgument "invalid path" when nothing is left (empty, "." or
// "/") or the path holds a NUL byte, and "path escapes workspace" when the cleaned path
// begins with ".." or holds "/../". Otherwise "/workspace/" + the cleaned path.
[[nodiscard]] core::Result<std::string> safeContainerPath(std::string_view client_path);

}  // namespace agent::workspace
