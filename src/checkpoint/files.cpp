/*
 * Creates private folders and writes files that disappear unless completed, turning errno into
 * errors that name the step and path. A file goes through create, write, close and keep in that
 * order, and the destructor uses the flags they leave to decide on the unlink.
 */
#include "checkpoint/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace agent::checkpoint {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

core::Result<void> makePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return core::ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::ok();
    return core::failf(core::Errc::kIo, "mkdir {}: not a directory", dir.string());
  }
  const auto parent = dir.parent_path();
  // The recursion ends at an existing folder, at an empty path (the parent of a plain relative
  // name) or at the root, which is its own parent.
  if (parent != dir) {
    if (auto made = makePrivateDirs(parent); !made) return made;
  }
  // EEXIST is accepted because someone else may create the folder between the stat and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::failf(core::Errc::kIo, "mkdir {}: {}", dir.string(), errnoText(errno));
  }
  return core::ok();
}

core::Result<void> resetPrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return core::failf(core::Errc::kIo, "remove {}: {}", dir.string(), ec.message());
  if (auto made = makePrivateDirs(dir.parent_path()); !made) return made;
  // Here EEXIST is an error: the folder must be new, or it might hold foreign contents.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return core::failf(core::Errc::kIo, "mkdir {}: {}", dir.string(), errnoText(errno));
  }
  return core::ok();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !kept_) ::unlink(path_.c_str());
}

core::Result<void> OutputFile::create() {
  // O_NOFOLLOW makes the open fail on a symbolic link, so the truncation cannot hit the link's
  // target.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return core::failf(core::Errc::kIo, "open {}: {}", path_, errnoText(errno));
  created_ = true;
  return core::ok();
}

core::Result<void> OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::failf(core::Errc::kIo, "write {}: {}", path_, errnoText(errno));
    }
    // write may take fewer bytes than offered; the rest goes out in the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

core::Result<void> OutputFile::close() {
  const int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same number again, even after a
  // failure.
  fd_ = -1;
  if (fd < 0 || ::close(fd) != 0) {
    return core::failf(core::Errc::kIo, "close {}: {}", path_, errnoText(errno));
  }
  return core::ok();
}

}  // namespace agent::checkpoint
