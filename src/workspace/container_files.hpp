#pragma once

// The files of a job's /workspace as the sync server sees them: a listing, whole-file reads
// and whole-file writes. The engine implementation lists through `find` inside the container
// and moves file contents through the engine's archive API as streams; the sync server holds
// at most one piece of a file in memory at a time, whatever its size.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::docker::engine {
class Client;
}

namespace agent::workspace {

// Whole files and chunked uploads are at most 256 MiB; larger files are left out of listings.
inline constexpr std::uint64_t kMaxFileBytes = 268435456;

// One listed file: path relative to /workspace, modification time (Unix seconds), size.
struct RemoteFileInfo {
  std::string path;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  bool operator==(const RemoteFileInfo&) const = default;
};

// The script run in the container to list it: one "<mtime> <size> <path>" line per regular
// file; it always succeeds.
inline constexpr std::string_view kListScript =
    "find /workspace -type f -exec stat -c '%Y %s %n' {} \\; 2>/dev/null || true";

// One listing line: trimmed; split at the first two spaces into mtime, size and path (the
// path may hold spaces); mtime and size decimal, size 0..kMaxFileBytes; "/workspace/" and then
// one "/" dropped from the path. nullopt for a line to skip (also an empty path or one holding
// "..").
std::optional<RemoteFileInfo> parseListingLine(std::string_view line);

// Splits output into lines as it arrives and keeps the parsed entries in order.
class ListingParser {
 public:
  // Longest line kept; a longer one is skipped whole.
  static constexpr std::size_t kMaxLine = 64 * 1024;
  void feed(std::string_view data);
  std::vector<RemoteFileInfo> finish();

 private:
  void takeLine(std::string_view line);
  std::string partial_;
  bool overlong_ = false;
  std::vector<RemoteFileInfo> entries_;
};

// {"files":[...]} followed by a newline; {"files":null} when empty. Paths are made valid
// UTF-8 first.
std::string encodeListing(const std::vector<RemoteFileInfo>& files);

class ContainerFiles {
 public:
  virtual ~ContainerFiles() = default;
  // Every regular file under /workspace. Errors: "exec create: %w", "exec attach: %w",
  // "exec read: %w".
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<std::vector<RemoteFileInfo>>>
  listContainerFiles(core::Context ctx) = 0;
  // Writes the regular file at container_path into out_fd from offset 0 and returns its size.
  // Errors: "copy from container: %w", "tar header: %w", "not a regular file",
  // "tar read: %w", "file too large" (over kMaxFileBytes).
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<std::uint64_t>> readFileFromContainer(
      core::Context ctx, std::string container_path, int out_fd) = 0;
  // Puts `size` bytes of in_fd (from offset 0) at container_path as a regular file, mode
  // 0644, owned by the container's root. The parent directory must exist; a directory at the
  // path is replaced. Errors: "tar header: %w", "tar body: %w", "copy to container: %w".
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> copyFileToContainer(
      core::Context ctx, std::string container_path, int in_fd, std::uint64_t size) = 0;
};

// The engine implementation for one container.
[[nodiscard]] std::shared_ptr<ContainerFiles> engineContainerFiles(
    std::shared_ptr<docker::engine::Client> client, std::string container_id);

}  // namespace agent::workspace
