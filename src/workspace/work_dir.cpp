/*
 * Manages the files of the sync work directory and the descriptors that own them.
 * ensurePrivateDir() prepares the folder in which the other functions create files. A spool file
 * has no name and lives as long as its descriptor, while a chunk file is closed at once and known
 * by its path. purgeChunkFiles() goes by name prefix alone, so it must run before new uploads
 * create files there.
 */
#include "workspace/work_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace agent::workspace {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and lose it.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps a second reset() or the destructor from closing a number the system may have reused.
  fd_ = -1;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

core::Result<void> ensurePrivateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failf(core::Errc::kIo, "sync work dir {}: {}", dir.string(), ec.message());
  struct stat st {};
  // lstat does not follow links, so a link to a directory is refused below. chmod does follow
  // them, so it must come after that check.
  if (::lstat(dir.c_str(), &st) != 0) {
    return core::failf(core::Errc::kIo, "sync work dir {}: {}", dir.string(), errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::failf(core::Errc::kIo, "sync work dir {}: not a directory", dir.string());
  }
  // The mask includes the special bits, so 02700 is also set back to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::failf(core::Errc::kIo, "sync work dir {}: {}", dir.string(), errnoText(errno));
  }
  return core::ok();
}

core::Result<UniqueFd> openSpoolFile(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  const int first = errno;
  // These errors can mean that O_TMPFILE is not supported here; others, such as a full disk, are
  // reported at once.
  if (first != EOPNOTSUPP && first != EISDIR && first != EINVAL) {
    return core::failf(core::Errc::kIo, "spool file in {}: {}", dir.string(), errnoText(first));
  }
  std::string name = (dir / "orvane-spool-XXXXXX").string();
  // mkostemp writes the final name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    return core::failf(core::Errc::kIo, "spool file in {}: {}", dir.string(), errnoText(errno));
  }
  ::unlink(buf.data());
  return UniqueFd(fd);
}

core::Result<std::string> createChunkFile(const fs::path& dir) {
  std::string name = (dir / (std::string(kChunkFilePrefix) + "XXXXXX")).string();
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    return core::failf(core::Errc::kIo, "chunk file in {}: {}", dir.string(), errnoText(errno));
  }
  ::close(fd);
  return std::string(buf.data());
}

std::size_t purgeChunkFiles(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // Best effort: an error ends the scan, and a missing dir yields 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kChunkFilePrefix)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

core::Result<void> writeAllAt(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Errc::kIo, errnoText(errno));
    }
    // After a short write of 4 out of 10 bytes at offset 100, the loop goes on with 6 bytes at
    // 104.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return core::ok();
}

}  // namespace agent::workspace
