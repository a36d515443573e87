/*
 * Reads whole files and replaces files so that a reader of the target path sees either the old
 * content or the complete new one. Both functions work on raw descriptors held by a small owner
 * class, which closes them on every return path. System call failures become error values that
 * carry the verb, the path and the errno text.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace agent::core {
namespace {

// The errno text in lower case ("no such file or directory").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, as the text continues a message after a colon.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ioError(std::string_view verb, const std::filesystem::path& path, int err) {
  return Error(Errc::kIo, fmt::format("{} {}: {}", verb, path.string(), errnoText(err)));
}

// Closes fd once; keeps the first error of close().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Returns 0 or the errno of close().
  int close() {
    const int fd = fd_;
    // Ownership is given up before the call, so the destructor cannot close the same number again,
    // even when close() fails.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode) {
  // The temporary file must share the target's directory, because rename() does not work across
  // file systems. A bare "a.txt" gives "./.a.txt.tmp-XXXXXX".
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int raw_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw_fd < 0) return fail(ioError("create temporary file for", path, errno));
  Fd fd(raw_fd);
  const std::string tmp_path(name.data());
  // Callers build the Error from errno before this runs, so unlink() cannot disturb the reported
  // cause.
  const auto cleanup = [&](Error e) {
    ::unlink(tmp_path.c_str());
    return fail(std::move(e));
  };

  std::size_t written = 0;
  while (written < data.size()) {
    // write() may take fewer bytes than asked, so the loop continues from the count already
    // written.
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(ioError("write", tmp_path, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600; fchmod sets the wanted bits exactly, unaffected by
  // the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return cleanup(ioError("chmod", tmp_path, errno));
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return cleanup(ioError("sync", tmp_path, errno));
  if (const int err = fd.close(); err != 0) return cleanup(ioError("close", tmp_path, err));
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return cleanup(Error(
        Errc::kIo, fmt::format("rename {} to {}: {}", tmp_path, path.string(), errnoText(errno))));
  }
  // Make the rename itself durable; a failure here leaves the new content in place.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok();
}

Result<std::string> readFile(const std::filesystem::path& path) {
  const int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) {
    // errno is saved at once, since building the message may change it.
    const int err = errno;
    Error e = ioError("open", path, err);
    if (err == ENOENT) return fail(Errc::kNotFound, e.message());
    return fail(std::move(e));
  }
  Fd fd(raw_fd);
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory; the loop below reads until end of file whatever
  // fstat reported.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ioError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace agent::core
