/*
 * Lays out the model cache on disk, recognises how an artifact is packed and unpacks archives. The
 * cache paths derive from one process-wide root, read under a shared lock each time a path is
 * built. Extraction happens in a temporary sibling directory that is renamed into place once
 * complete. ArtifactLocks provides exclusion per artifact ID within the process; the path and
 * extraction functions do not take it themselves, so that is up to their callers.
 */
#include "modelp2p/cache.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "checkpoint/bundle.hpp"
#include "core/text.hpp"

namespace agent::modelp2p {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::shared_mutex g_root_mu;
std::string g_root;  // empty: not set

// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Directories the unpacker made for files on its own are private; a model tree must be
// readable by whoever uses it in the container.
void openUpImplicitDirs(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so a link to a directory is skipped and its target
    // keeps its mode.
    const auto st = it->symlink_status(ec);
    if (ec || !fs::is_directory(st)) continue;
    // Only a mode of exactly 0700 is widened; 0750, for example, stays as it is.
    if ((st.permissions() & fs::perms::mask) == fs::perms::owner_all) {
      fs::permissions(it->path(), fs::perms(0755), ec);
    }
  }
}

}  // namespace

// A blank root brings the default back. Paths already handed out do not change.
void setCacheRoot(std::string_view root) {
  std::unique_lock lock(g_root_mu);
  g_root = std::string(core::trimSpace(root));
}

// Returns a copy, so the caller's string stays valid when the root is set again. The default is
// relative to the working directory.
std::string cacheRoot() {
  std::shared_lock lock(g_root_mu);
  return g_root.empty() ? std::string("data/model-cache") : g_root;
}

// The ID is joined as it stands and must be one plain name: an absolute path on the right of /
// would replace the root.
fs::path defaultCacheDir(std::string_view artifact_id) {
  return fs::path(cacheRoot()) / std::string(artifact_id);
}

fs::path defaultArtifactPath(std::string_view artifact_id) {
  return defaultCacheDir(artifact_id) / std::string(kArtifactFileName);
}

// With root "c" and ID "m1" this is c/m1/.pieces-m1.
fs::path piecesDir(std::string_view artifact_id) {
  return defaultCacheDir(artifact_id) / (".pieces-" + std::string(artifact_id));
}

fs::path extractedCacheDir(std::string_view artifact_id) {
  return defaultCacheDir(artifact_id) / std::string(kExtractedDirName);
}

bool isArchivePackFormat(std::string_view format) {
  return format == kPackTar || format == kPackTarGz;
}

// Content decides before the name: a gzip file called x.tar is reported as kPackTarGz. The name
// counts only when the first bytes show neither format.
core::Result<std::string> detectPackFormat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::failf(errno == ENOENT ? core::Errc::kNotFound : core::Errc::kIo, "stat {}: {}",
                       path.string(), std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string(kPackDir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::failf(core::Errc::kIo, "open {}: {}", path.string(), std::strerror(errno));
  }
  // The tar mark "ustar" is five bytes at offset 257, so 262 bytes are just enough to see it.
  unsigned char head[262];
  std::size_t got = 0;
  // A read may be interrupted or return less than asked, so it repeats until the buffer is full or
  // the file ends.
  while (got < sizeof(head)) {
    ssize_t n = ::read(fd, head + got, sizeof(head) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return core::failf(core::Errc::kIo, "read {}: {}", path.string(), std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The size tests keep bytes that were never read out of the comparison when the file is short.
  if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b) return std::string(kPackTarGz);
  if (got >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) return std::string(kPackTar);
  const std::string name = core::toLowerAscii(path.filename().string());
  if (endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) return std::string(kPackTarGz);
  if (endsWith(name, ".tar")) return std::string(kPackTar);
  return std::string(kPackSingle);
}

// The hint is a fallback for a path that cannot be inspected, such as one not there yet. If the
// hint says tar but the file is gzip, the file wins.
core::Result<std::string> resolvePackFormat(std::string_view hint, const fs::path& path) {
  const std::string h(core::trimSpace(hint));
  auto detected = detectPackFormat(path);
  if (detected) return detected;
  if (!h.empty()) return h;
  return core::fail(detected.error());
}

// An error counts as having no entries, so materializeExtractedDir goes on to extract.
bool dirHasEntries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  auto it = fs::directory_iterator(dir, ec);
  return !ec && it != fs::directory_iterator();
}

core::Result<void> materializeExtractedDir(const fs::path& artifact, const fs::path& extract_dir,
                                           std::string_view format) {
  if (!isArchivePackFormat(format)) {
    return core::failf(core::Errc::kInvalidArgument, "not an archive format: {}", format);
  }
  // Any entry at all marks the extraction as finished; the artifact is not compared with it.
  if (dirHasEntries(extract_dir)) return core::ok();

  const fs::path parent =
      extract_dir.parent_path().empty() ? fs::path(".") : extract_dir.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return core::failf(core::Errc::kIo, "mkdir {}: {}", parent.string(), ec.message());
  // The temporary directory shares its parent with the target so that the rename stays within one
  // directory. mkdtemp replaces the X characters in place, so templ then holds the real name.
  std::string templ =
      (parent / (".extract-" + extract_dir.filename().string() + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return core::failf(core::Errc::kIo, "mkdtemp {}: {}", templ, std::strerror(errno));
  }
  const fs::path tmp(templ);
  // Removes the partial tree on each early return; keep is set only once the rename has succeeded.
  struct TmpGuard {
    fs::path path;
    bool keep = false;
    ~TmpGuard() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } guard{tmp};

  // Model archives carry weights of any size and any number of files.
  checkpoint::BundleLimits limits;
  // Minus one converts to the largest unsigned value, which in effect lifts the limit.
  limits.max_entries = static_cast<std::size_t>(-1);
  limits.max_file_bytes = static_cast<std::uint64_t>(-1);
  limits.max_total_bytes = static_cast<std::uint64_t>(-1);
  auto unpacked = checkpoint::extractBundle(artifact, tmp, limits);
  if (!unpacked) return core::fail(unpacked.error());
  openUpImplicitDirs(tmp);
  // mkdtemp creates the directory as 0700, and openUpImplicitDirs visits only what lies below it.
  fs::permissions(tmp, fs::perms(0755), ec);

  // Clears an empty directory or a plain file in the target's place; a rename onto a file would
  // fail.
  fs::remove_all(extract_dir, ec);
  if (ec) return core::failf(core::Errc::kIo, "remove {}: {}", extract_dir.string(), ec.message());
  fs::rename(tmp, extract_dir, ec);
  if (ec) {
    return core::failf(core::Errc::kIo, "rename {}: {}", extract_dir.string(), ec.message());
  }
  guard.keep = true;
  return core::ok();
}

// The object is never deleted, so it stays usable while other static objects are being destroyed.
ArtifactLocks& ArtifactLocks::global() {
  static ArtifactLocks* locks = new ArtifactLocks();
  return *locks;
}

// Never waits for a holder: false means the ID is already held, even if by the same caller.
bool ArtifactLocks::tryAcquire(const std::string& artifact_id) {
  std::lock_guard lock(mu_);
  return held_.insert(artifact_id).second;
}

void ArtifactLocks::release(const std::string& artifact_id) {
  std::lock_guard lock(mu_);
  held_.erase(artifact_id);
}

// Tries first and then every 50 ms until the ID is free or the context ends. There is no queue, so
// waiters may get it in any order. The ID is taken by value so that it survives the suspensions.
asio::awaitable<core::Result<ArtifactLocks::Guard>> ArtifactLocks::acquire(core::Context ctx,
                                                                           std::string id) {
  for (;;) {
    if (tryAcquire(id)) co_return Guard(this, id);
    const bool slept = co_await ctx.sleep(std::chrono::milliseconds(50));
    if (!slept) co_return core::fail(ctx.errOrCancelled());
  }
}

}  // namespace agent::modelp2p
