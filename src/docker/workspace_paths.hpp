#pragma once

// Managed workspace paths: host directories that jobs may bind-mount as their "/workspace".
//
// A bind mount gives a tenant's container write access to the host, so a path is accepted only
// strictly inside the managed workspace root, and only when no symbolic link on the way could
// lead outside it: the walk from the root's real path opens one component at a time with
// O_NOFOLLOW, so a link anywhere below the root is refused, even one that points inside. Paths
// compare case-sensitively and ".." segments are refused outright. Created directories are
// owner-only (0700), the stand-in for an access list that admits only the agent's own user.
//
// Because the engine resolves the path again when the container starts, the run lifecycle
// checks it once more right before start (recheckBindSourcePath).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::docker {

// Environment variable of the agent process naming the managed workspace root.
inline constexpr std::string_view kEnvWorkspaceRoot = "ORVANE_WORKSPACE_ROOT";

// The managed root: ORVANE_WORKSPACE_ROOT trimmed, or "data/workspaces" when that is empty;
// made absolute against the working directory. Error: "resolve managed workspace root: %w".
[[nodiscard]] core::Result<std::filesystem::path> managedWorkspaceRoot();

// Comparison form: the lexically cleaned path without trailing "/"; with case_insensitive also
// "\" turned into "/" and upper-cased (hosts whose file system ignores case).
std::string normalizedContainmentPath(std::string_view path, bool case_insensitive);
// candidate is strictly inside root (not equal to it).
bool pathWithinManagedRoot(std::string_view candidate, std::string_view root,
                           bool case_insensitive);
// candidate equals root or is strictly inside it.
bool pathWithinOrEqualManagedRoot(std::string_view candidate, std::string_view root,
                                  bool case_insensitive);

// managedWorkspaceRoot() + validateBindSourcePathWithin(path, root, true).
[[nodiscard]] core::Result<std::string> validateBindSourcePath(std::string_view path);

// Checks path against root and, with create, creates it (0700, missing parents too) and makes
// it owner-only. Returns the path to mount: the root's real path joined with the cleaned
// relative part (no symbolic links on the way). Errors (Errc::kInvalidArgument for refusals):
//   "bind path %q must be an absolute managed workspace path"  (empty, relative, NUL byte)
//   "bind path %q is outside managed workspace root %q"         (not strictly inside)
//   "bind path %q must not contain \"..\" segments"
//   "create managed workspace root: %w", "resolve managed workspace root: %w"
//   "bind path %q traverses a link/reparse point"               (a symbolic link on the way)
//   "bind path %q is not a directory"                           (a non-directory on the way)
//   "bind path %q has no safe managed parent"                   (the root vanished meanwhile)
//   "create managed workspace: %w", "restrict managed workspace ACL: %w"
[[nodiscard]] core::Result<std::string> validateBindSourcePathWithin(
    std::string_view path, const std::filesystem::path& root, bool create);

// The check right before the container starts: the same walk without creating anything, and
// the path must exist as a directory. Returns the path to mount, as validateBindSourcePath.
[[nodiscard]] core::Result<std::string> recheckBindSourcePath(std::string_view path);
[[nodiscard]] core::Result<std::string> recheckBindSourcePathWithin(
    std::string_view path, const std::filesystem::path& root);

// Makes the directory owner-only (mode 0700) without following a link at path.
// Error: "restrict managed workspace ACL: %w".
[[nodiscard]] core::Result<void> tightenWorkspacePermissions(const std::filesystem::path& path);

}  // namespace agent::docker
