/*
 * Chooses the directory for the agent's data and makes sure it can be used. A configured directory
 * comes first, then ORVANE_DATA_DIR; if either is given, its result is final, even a failure.
 * Otherwise a folder beside the executable is tried, then one under the user's data root. Each
 * candidate goes through checkDataDir, which makes it absolute, creates it and writes a test file,
 * so a returned path has been written to once.
 */
#include "config/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "config/os_error.hpp"
#include "core/text.hpp"

namespace agent::config {
namespace {

namespace fs = std::filesystem;
using core::Errc;
using core::Result;

constexpr std::string_view kInstallFolder = "OrvaneClient";
constexpr std::string_view kDataFolder = "data";
constexpr const char* kEnvLocalAppData = "LOCALAPPDATA";

// A read-only file system is reported as a permission problem along with EACCES and EPERM; the
// rest, such as a full disk, is kIo.
Errc errcFromErrno(int err) {
  return (err == EACCES || err == EPERM || err == EROFS) ? Errc::kPermission : Errc::kIo;
}

// The lexically clean form: no ".", "..", doubled or trailing separators.
std::string cleanPath(const fs::path& p) {
  // Works on the text alone, without resolving symbolic links: "/a/./b/../c/" becomes "/a/c". The
  // loop below stops at one character so that "/" survives.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string> absolutePath(std::string_view dir) {
  // An absolute path never consults the working directory, so it still works when that directory
  // has been removed. A relative "data" under /opt/agent becomes "/opt/agent/data".
  if (!dir.empty() && dir.front() == '/') return cleanPath(fs::path(dir));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return core::fail(Errc::kIo, fmt::format("getwd: {}", ec.message()));
  return cleanPath(cwd / fs::path(dir));
}

// mkdir -p with mode 0755 (less the umask). An existing directory, or a symbolic link to
// one, is fine; anything else in the way is ENOTDIR.
Result<void> makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::ok();
    return core::fail(Errc::kIo, detail::pathErrorText("mkdir", path, ENOTDIR));
  }
  // Recursion creates the ancestors first and ends at one that exists. With only /a present,
  // /a/b/c leads to mkdir of /a/b, then of /a/b/c. Comparing with the parent stops it at the root,
  // which is its own parent.
  const std::string parent = fs::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Another process may create the directory between the stat above and mkdir; that counts as
    // success once a second stat confirms it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return core::ok();
    }
    return core::fail(errcFromErrno(err), detail::pathErrorText("mkdir", path, err));
  }
  return core::ok();
}

// Creating a real file tests what permission bits alone cannot show, such as a read-only mount.
// mkstemp picks a unique name, so parallel probes do not collide, and the file is removed at once.
Result<void> writeProbe(const std::string& dir) {
  std::string name = dir == "/" ? "/" : dir + "/";
  // Errors show this fixed pattern in place of the random name.
  const std::string shown = name + ".orvane-write-test-*";
  name += ".orvane-write-test-XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    const int err = errno;
    return core::fail(errcFromErrno(err), detail::pathErrorText("open", shown, err));
  }
  ::close(fd);
  ::unlink(templ.data());
  return core::ok();
}

std::optional<std::string> realGetenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> realExecutablePath() {
  std::error_code ec;
  std::string path = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return core::fail(Errc::kIo, fmt::format("readlink /proc/self/exe: {}", ec.message()));
  // The kernel marks a replaced executable; the directory is still the right one.
  constexpr std::string_view kDeleted = " (deleted)";
  // Strips the mark, so "/opt/agent (deleted)" becomes "/opt/agent".
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// Uses the lookup supplied in the sources if there is one, otherwise the real environment. Unset,
// empty and blank values all come back as "", so callers need a single test.
std::string trimmedEnv(const DataDirSources& src, const char* name) {
  const auto value = src.getenv ? src.getenv(name) : realGetenv(name);
  return value ? std::string(core::trimSpace(*value)) : std::string();
}

// Rule 3: "data" beside the executable.
Result<std::string> besideExecutable(const DataDirSources& src) {
  auto exe = src.executable_path ? src.executable_path() : realExecutablePath();
  if (!exe) return core::fail(exe.error().wrap("resolve executable"));
  std::error_code ec;
  // Resolving links places the folder beside the real program, not beside a link to it. This fails
  // if the file no longer exists, and then the path is used as it stands.
  fs::path resolved = fs::canonical(fs::path(*exe), ec);
  if (ec) resolved = fs::path(*exe);
  return checkDataDir((resolved.parent_path() / kDataFolder).string());
}

// Rule 4: the per-user install root. LOCALAPPDATA wins when set (the desktop client sets it
// on every platform); otherwise the XDG data home.
Result<std::string> underUserRoot(const DataDirSources& src) {
  // A relative XDG_DATA_HOME is skipped in favour of HOME. With HOME=/home/u as the only source,
  // the result is /home/u/.local/share/OrvaneClient/data.
  fs::path base;
  if (std::string local = trimmedEnv(src, kEnvLocalAppData); !local.empty()) {
    base = local;
  } else if (std::string xdg = trimmedEnv(src, "XDG_DATA_HOME");
             !xdg.empty() && xdg.front() == '/') {
    base = xdg;
  } else if (std::string home = trimmedEnv(src, "HOME"); !home.empty()) {
    base = fs::path(home) / ".local" / "share";
  } else {
    return core::fail(Errc::kNotFound, "neither $XDG_DATA_HOME nor $HOME are defined");
  }
  return checkDataDir((base / kInstallFolder / kDataFolder).string());
}

}  // namespace

// Has a lasting effect: directories it creates stay in place even when the write test then fails.
Result<std::string> checkDataDir(std::string_view candidate) {
  const std::string_view dir = core::trimSpace(candidate);
  if (dir.empty()) return core::fail(Errc::kInvalidArgument, "empty data directory");
  auto abs = absolutePath(dir);
  if (!abs) {
    return core::fail(abs.error().wrap(fmt::format("abs data dir {}", core::quote(dir))));
  }
  if (auto made = makeDirs(*abs); !made) {
    return core::fail(made.error().wrap(fmt::format("mkdir data dir {}", *abs)));
  }
  if (auto probe = writeProbe(*abs); !probe) {
    return core::fail(probe.error().wrap(fmt::format("data dir {} is not writable", *abs)));
  }
  return *abs;
}

// A failing explicit choice is returned as an error instead of falling through, so data does not
// end up somewhere the user did not ask for.
Result<std::string> resolveDataDir(std::string_view explicit_dir, const DataDirSources& sources) {
  if (const std::string_view dir = core::trimSpace(explicit_dir); !dir.empty()) {
    return checkDataDir(dir);
  }
  if (const std::string dir = trimmedEnv(sources, "ORVANE_DATA_DIR"); !dir.empty()) {
    return checkDataDir(dir);
  }
  auto exe_dir = besideExecutable(sources);
  if (exe_dir) return exe_dir;
  auto user_dir = underUserRoot(sources);
  if (user_dir) return user_dir;
  // Both fallback errors are kept until here so the message can explain why each location was
  // rejected.
  return core::failf(Errc::kIo,
                     "no writable data directory (exe: {}; user: {}); set {} to a writable "
                     "absolute path",
                     exe_dir.error().message(), user_dir.error().message(), "ORVANE_DATA_DIR");
}

}  // namespace agent::config
