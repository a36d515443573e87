/*
 * Turns a requested bind path into the path to mount, or an error, by walking it below the managed
 * root. The public validate and recheck functions differ in where the root comes from and in the
 * WalkMode they pass to walkBindPath. That function first compares cleaned text, then resolves the
 * root's own links, then opens the rest one component at a time, each relative to the directory
 * opened before it. Text comparison alone cannot see links, so both stages are needed.
 */
#include "docker/workspace_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/text.hpp"

namespace agent::docker {
namespace fs = std::filesystem;
using core::Errc;

namespace {

std::string errnoText(int e) { return std::generic_category().message(e); }

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Storing -1 after the close keeps the destructor from closing the same number again, when it
  // may already belong to another open file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// mkdir -p with the given mode for the directories it creates; existing ones are kept as they
// are (links in the root's own path are the owner's business and are resolved afterwards).
core::Result<void> mkdirAll(const fs::path& dir, mode_t mode) {
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(acc.c_str(), mode) == 0) continue;
    const int e = errno;
    // EEXIST only says that the name is taken. The stat below follows links, so a link to a
    // directory is accepted here while a plain file is an error.
    if (e != EEXIST) return core::failf(Errc::kIo, "mkdir {}: {}", acc.string(), errnoText(e));
    struct stat st {};
    if (::stat(acc.c_str(), &st) != 0) {
      return core::failf(Errc::kIo, "stat {}: {}", acc.string(), errnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return core::failf(Errc::kIo, "mkdir {}: not a directory", acc.string());
    }
  }
  return core::ok();
}

// Skips empty components: "a//b/" gives "a" and "b", and an empty string gives none.
std::vector<std::string> splitComponents(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Decides what a missing component means; links and non-directories on the way are refused in all
// three modes.
enum class WalkMode {
  kCreate,           // create what is missing, make the final directory owner-only
  kCheck,            // the nearest existing ancestor must be reached safely
  kRequireExisting,  // the whole path must exist as a directory
};

core::Result<std::string> walkBindPath(std::string_view given, const fs::path& root,
                                       WalkMode mode) {
  const std::string quoted = core::quote(given);
  const std::string_view trimmed = core::trimSpace(given);
  // A NUL byte would end the string early in the system calls, so the path opened would be shorter
  // than the one compared.
  if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string_view::npos) {
    return core::failf(Errc::kInvalidArgument,
                       "bind path {} must be an absolute managed workspace path", quoted);
  }

  const std::string root_clean = normalizedContainmentPath(root.string(), false);
  const std::string path_clean = normalizedContainmentPath(trimmed, false);
  if (!pathWithinManagedRoot(path_clean, root_clean, false)) {
    return core::failf(Errc::kInvalidArgument, "bind path {} is outside managed workspace root {}",
                       quoted, core::quote(root.string()));
  }
  // Looks at the text as given because cleaning has already removed the ".." segments:
  // "/srv/ws/a/../b" becomes "/srv/ws/b" and passes the containment check above.
  for (const auto& part : fs::path(std::string(trimmed))) {
    if (part == "..") {
      return core::failf(Errc::kInvalidArgument, "bind path {} must not contain \"..\" segments",
                         quoted);
    }
  }

  // An empty cleaned root stands for "/" (see normalizedContainmentPath).
  const fs::path root_path = root_clean.empty() ? fs::path("/") : fs::path(root_clean);
  if (auto made = mkdirAll(root_path, 0700); !made) {
    return core::fail(made.error().wrap("create managed workspace root"));
  }
  // Resolving the root first lets it be reached through links, while the walk below it refuses
  // them. With a null buffer realpath allocates the result, which is freed once copied.
  char* real = ::realpath(root_path.c_str(), nullptr);
  if (real == nullptr) {
    return core::failf(Errc::kIo, "resolve managed workspace root: realpath {}: {}",
                       root_path.string(), errnoText(errno));
  }
  std::string real_root(real);
  std::free(real);

  // The relative part below the root, walked one component at a time from the root's real
  // path. O_NOFOLLOW refuses a symbolic link in any position; the descriptors pin every
  // directory already checked, so swapping an ancestor for a link meanwhile changes nothing.
  const std::string rel = path_clean.substr(root_clean.size() + 1);
  Fd dir(::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    const int e = errno;
    if (e == ENOENT) {
      return core::failf(Errc::kInvalidArgument, "bind path {} has no safe managed parent", quoted);
    }
    return core::failf(Errc::kIo, "resolve managed workspace root: open {}: {}", real_root,
                       errnoText(e));
  }
  // Serves the error messages only; the empty prefix for "/" avoids a double slash in them.
  std::string walked = real_root == "/" ? std::string() : real_root;
  for (const auto& part : splitComponents(rel)) {
    walked += "/" + part;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir.get(), part.c_str(), flags);
    int e = next < 0 ? errno : 0;
    if (next < 0 && e == ENOENT) {
      // Nothing exists from here on, so there is no link left to find. With real root "/srv/ws"
      // and only "a" present, "a/b/c" returns "/srv/ws/a/b/c" after opening just "a".
      if (mode == WalkMode::kCheck) return real_root + "/" + rel;
      if (mode == WalkMode::kRequireExisting) {
        return core::failf(Errc::kNotFound, "bind path {} does not exist", quoted);
      }
      // EEXIST means that something else created the name since the first open. That is accepted,
      // because the second open uses the same flags and still refuses a link or a file.
      if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return core::failf(Errc::kIo, "create managed workspace: mkdir {}: {}", walked,
                           errnoText(errno));
      }
      next = ::openat(dir.get(), part.c_str(), flags);
      e = next < 0 ? errno : 0;
    }
    if (next < 0 && (e == ELOOP || e == ENOTDIR)) {
      // O_DIRECTORY|O_NOFOLLOW reports a link as ENOTDIR (or ELOOP): tell the two apart.
      struct stat st {};
      if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      }
    }
    if (next < 0) {
      if (e == ELOOP) {
        return core::failf(Errc::kInvalidArgument, "bind path {} traverses a link/reparse point",
                           quoted);
      }
      if (e == ENOTDIR) {
        return core::failf(Errc::kInvalidArgument, "bind path {} is not a directory", quoted);
      }
      // Only kCreate gets here, as the other modes returned at the first ENOENT: the component
      // disappeared between its creation and the second open.
      if (e == ENOENT) {
        return core::failf(Errc::kInvalidArgument, "bind path {} has no safe managed parent",
                           quoted);
      }
      return core::failf(Errc::kIo, "open bind path {}: {}", quoted, errnoText(e));
    }
    // The move assignment closes the parent, which is no longer needed once the child is open.
    dir = Fd(next);
  }

  // Changes the mode through the descriptor, so it reaches the directory that was walked even if
  // the name now points elsewhere. Existing directories between the root and this one keep their
  // modes.
  if (mode == WalkMode::kCreate && ::fchmod(dir.get(), 0700) != 0) {
    return core::failf(Errc::kIo, "restrict managed workspace ACL: chmod {}: {}", walked,
                       errnoText(errno));
  }
  return real_root + "/" + rel;
}

}  // namespace

core::Result<fs::path> managedWorkspaceRoot() {
  std::string root;
  if (const char* env = std::getenv(std::string(kEnvWorkspaceRoot).c_str())) {
    root = std::string(core::trimSpace(env));
  }
  if (root.empty()) root = (fs::path("data") / "workspaces").string();
  std::error_code ec;
  // Works on the text alone: the directory need not exist yet, and links in it stay unresolved
  // until the walk.
  fs::path abs = fs::absolute(fs::path(root), ec);
  if (ec) {
    return core::failf(Errc::kIo, "resolve managed workspace root: {}", ec.message());
  }
  return abs;
}

// Backslashes are turned first so that the cleaning sees them as separators: with
// case_insensitive, "C:\Ws\a\" becomes "C:/WS/A". Only ASCII letters are folded.
std::string normalizedContainmentPath(std::string_view path, bool case_insensitive) {
  std::string text(path);
  if (case_insensitive) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
  }
  std::string clean = fs::path(text).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // With "/" as an empty string, the prefix test in pathWithinManagedRoot also works for that
  // root: "/a" starts with "" and has "/" at index 0.
  if (clean == "/") clean.clear();
  if (case_insensitive) clean = core::toUpperAscii(clean);
  return clean;
}

bool pathWithinManagedRoot(std::string_view candidate, std::string_view root,
                           bool case_insensitive) {
  const std::string c = normalizedContainmentPath(candidate, case_insensitive);
  const std::string r = normalizedContainmentPath(root, case_insensitive);
  if (c == r) return false;
  // The separator test keeps siblings out: "/srv/ws2" starts with "/srv/ws" but has "2" at index
  // 7.
  return c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/';
}

bool pathWithinOrEqualManagedRoot(std::string_view candidate, std::string_view root,
                                  bool case_insensitive) {
  return normalizedContainmentPath(candidate, case_insensitive) ==
             normalizedContainmentPath(root, case_insensitive) ||
         pathWithinManagedRoot(candidate, root, case_insensitive);
}

core::Result<std::string> validateBindSourcePath(std::string_view path) {
  auto root = managedWorkspaceRoot();
  if (!root) return core::fail(root.error());
  return validateBindSourcePathWithin(path, *root, true);
}

core::Result<std::string> validateBindSourcePathWithin(std::string_view path, const fs::path& root,
                                                       bool create) {
  return walkBindPath(path, root, create ? WalkMode::kCreate : WalkMode::kCheck);
}

core::Result<std::string> recheckBindSourcePath(std::string_view path) {
  auto root = managedWorkspaceRoot();
  if (!root) return core::fail(root.error());
  return recheckBindSourcePathWithin(path, *root);
}

// The path must be spelled below the root as configured. If "/srv/ws" is a link to "/data/ws",
// validation returns "/data/ws/a", and passing that result here is refused as outside the root.
core::Result<std::string> recheckBindSourcePathWithin(std::string_view path, const fs::path& root) {
  return walkBindPath(path, root, WalkMode::kRequireExisting);
}

core::Result<void> tightenWorkspacePermissions(const fs::path& path) {
  // O_NOFOLLOW covers the last component only; links earlier in the path are followed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return core::failf(Errc::kIo, "restrict managed workspace ACL: open {}: {}", path.string(),
                       errnoText(errno));
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    return core::failf(Errc::kIo, "restrict managed workspace ACL: chmod {}: {}", path.string(),
                       errnoText(errno));
  }
  return core::ok();
}

}  // namespace agent::docker
