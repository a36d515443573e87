#pragma once

// Small file helpers of the checkpoint code: private folders, and a file being written that is
// removed again unless it was completed.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::checkpoint {

// strerror text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err);

// Creates dir and its missing ancestors with mode 0700 (existing ones are left as they are).
// Errc::kIo "mkdir <dir>: <cause>".
[[nodiscard]] core::Result<void> makePrivateDirs(const std::filesystem::path& dir);

// Removes dir with all its contents and creates it again, private (0700), its missing
// ancestors too. Errors name the step: "remove <dir>: ...", "mkdir <dir>: ...".
[[nodiscard]] core::Result<void> resetPrivateDir(const std::filesystem::path& dir);

// A file being written: created (or truncated) with mode 0600, removed again on destruction
// unless keep() was called after a successful close().
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] core::Result<void> create();
  [[nodiscard]] core::Result<void> write(std::string_view data);
  [[nodiscard]] core::Result<void> close();
  void keep() { kept_ = true; }
  bool created() const { return created_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace agent::checkpoint
