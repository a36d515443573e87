#pragma once

// The sync server's private folder under the agent's data directory (mode 0700): pending
// chunked uploads ("orvane-chunk-XXXXXX", unique names from mkstemp) and the unnamed spool
// files that carry whole files between a client and the engine. Nothing here lives in the
// shared system temporary directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace agent::workspace {

inline constexpr std::string_view kChunkFilePrefix = "orvane-chunk-";

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// strerror text of errno values, for error chains.
std::string errnoText(int err);

// Creates dir (and missing parents) and makes dir itself mode 0700. Refuses a dir that is a
// symbolic link or not a directory. Errc::kIo "sync work dir <dir>: <cause>".
[[nodiscard]] core::Result<void> ensurePrivateDir(const std::filesystem::path& dir);

// A new unnamed read-write file in dir (O_TMPFILE, or a unique file removed at once where the
// file system lacks it): it vanishes with its descriptor. Errc::kIo on failure.
[[nodiscard]] core::Result<UniqueFd> openSpoolFile(const std::filesystem::path& dir);

// Creates an empty "orvane-chunk-XXXXXX" file (mode 0600) in dir and returns its path.
[[nodiscard]] core::Result<std::string> createChunkFile(const std::filesystem::path& dir);

// Removes the chunk files left in dir by an earlier agent process (their uploads died with
// it). Returns how many were removed.
std::size_t purgeChunkFiles(const std::filesystem::path& dir);

// pwrite of all of data at offset (retrying short writes and EINTR). Errc::kIo.
[[nodiscard]] core::Result<void> writeAllAt(int fd, std::string_view data, std::uint64_t offset);

}  // namespace agent::workspace
