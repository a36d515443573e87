/*
 * Reads small kernel files to their end, with a raw form that reports failure and a trimmed form
 * that hides it.
 */
#include "platform/linux/sysfs_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/parse/text_util.hpp"

namespace agent::platform::linux_impl {

std::optional<std::string> readText(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started meanwhile by other threads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string readTrimmed(const std::filesystem::path& path) {
  auto text = readText(path);
  if (!text) return {};
  return std::string(parse::detail::trim(*text));
}

}  // namespace agent::platform::linux_impl
