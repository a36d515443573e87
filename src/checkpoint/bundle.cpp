/*
 * Packs a checkpoint folder into a gzip-compressed tar and turns such a tar back into a folder.
 * Packing first lists the regular files, then feeds each one to libarchive, which hands its
 * compressed output to a callback that writes, hashes and counts the bytes in one pass. Unpacking
 * checks each entry's count, name, type and declared size before writing anything for it. Output
 * files in both directions are marked to be kept only after their close succeeded, so an early
 * return leaves them unkept. The last two functions stand apart: one picks a checkpoint name from
 * a folder, the other hashes a finished file.
 */
#include "checkpoint/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/files.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace agent::checkpoint {

namespace {

// Size of the heap buffer that packBundle and extractBundle each allocate once and reuse for every
// entry, and of the blocks libarchive reads from a bundle.
constexpr std::size_t kCopyChunk = 1024 * 1024;

// libarchive frees writers and readers through different calls, so each handle kind has its own
// deleter. Freeing a writer also closes it if it is still open, which can call packWrite again.
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Sole owner of a descriptor, closed on every return path. Copying is disabled because two owners
// would close the same number twice; a negative value means nothing is held.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Returns a copy because the text belongs to the archive, which callers free as they return.
// libarchive gives null when no error text is set.
std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unknown archive error");
}

// --- packing

struct PackSink {
  // Borrowed from the OutputFile in packBundle, which stays the owner; the sink never closes it.
  int fd = -1;
  core::Sha256 sha;
  std::uint64_t bytes = 0;
};

// libarchive calls this with each block of compressed output. A short write continues from where
// it stopped and an interrupted one is retried, so success means the whole block was written.
la_ssize_t packWrite(archive* a, void* client, const void* buffer, size_t length) {
  auto* sink = static_cast<PackSink*>(client);
  const char* p = static_cast<const char*>(buffer);
  std::size_t left = length;
  while (left > 0) {
    const ssize_t n = ::write(sink->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      archive_set_error(a, errno, "write bundle: %s", errnoText(errno).c_str());
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Hashed and counted once per block, after the loop, from the start of the buffer rather than
  // from p, which has moved. Digest and size therefore match the bytes in the file however the
  // writes were split.
  sink->sha.update(std::string_view(static_cast<const char*>(buffer), length));
  sink->bytes += length;
  return static_cast<la_ssize_t>(length);
}

struct PackItem {
  fs::path path;
  std::string name;  // relative, "/" separators
};

// Regular files below dir in lexical order (depth first, each folder's entries sorted).
core::Result<void> collect(const fs::path& dir, const std::string& prefix,
                           std::string_view skip_name, std::vector<PackItem>& out) {
  // The folder is read to its end and closed before any subfolder is entered, so only one
  // directory handle is open at a time, whatever the depth.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::failf(core::Errc::kIo, "read dir {}: {}", dir.string(), errnoText(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // Order is by folder level, not by full path: with a folder "a" and a file "a.txt", "a/x" is
  // listed before "a.txt", although "a.txt" sorts before "a/x" as plain text.
  for (const auto& name : names) {
    const fs::path p = dir / name;
    struct stat st {};
    // lstat reports a link as a link, so a link to a folder is not entered and a link to a file is
    // not packed.
    if (::lstat(p.c_str(), &st) != 0) {
      return core::failf(core::Errc::kIo, "stat {}: {}", p.string(), errnoText(errno));
    }
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // skip_name is tested for regular files only; a folder with that name is still entered.
    if (S_ISDIR(st.st_mode)) {
      if (auto r = collect(p, rel, skip_name, out); !r) return r;
    } else if (S_ISREG(st.st_mode) && name != skip_name) {
      out.push_back({p, rel});
    }
  }
  return core::ok();
}

core::Result<void> packOne(archive* a, const PackItem& item, std::vector<char>& buffer) {
  // The path was a regular file when listed. O_NOFOLLOW makes the open fail if its last component
  // has become a link since then.
  Fd fd(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    return core::failf(core::Errc::kIo, "open {}: {}", item.path.string(), errnoText(errno));
  }
  struct stat st {};
  // Size and mode come from the open descriptor, so they describe the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) {
    return core::failf(core::Errc::kIo, "stat {}: {}", item.path.string(), errnoText(errno));
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), item.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(st.st_mode & 0777));
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return core::failf(core::Errc::kIo, "write header {}: {}", item.name, archiveError(a));
  }
  // The header has already promised st_size bytes, so exactly that many must follow. With a 1 MiB
  // buffer, a 2.5 MiB file takes reads of at most 1, 1 and 0.5 MiB. Bytes appended meanwhile are
  // left out, while a file that became shorter is an error.
  auto left = static_cast<std::uint64_t>(st.st_size);
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::failf(core::Errc::kIo, "read {}: {}", item.path.string(), errnoText(errno));
    }
    if (n == 0) {
      return core::failf(core::Errc::kIo, "read {}: file changed while read", item.path.string());
    }
    if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) != n) {
      return core::failf(core::Errc::kIo, "write {}: {}", item.name, archiveError(a));
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return core::ok();
}

// --- unpacking

std::string stripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// dest_dir joined with the entry name as text and normalised, when it stays inside.
std::optional<fs::path> containedTarget(const std::string& base, std::string_view name) {
  // Works on text alone and reads nothing from disk. With base "/d/r", the name "../x" becomes
  // "/d/x" and is refused, while "/etc/x" becomes "/d/r/etc/x" and is accepted.
  const std::string joined = base + "/" + std::string(name);
  // Normalising keeps a final slash, as in "/d/r/sub/", so it is cut to compare with base, which
  // was cut the same way.
  const std::string clean = stripTrailingSlash(fs::path(joined).lexically_normal().string());
  // The added "/" matters: "/d/r2/f" starts with "/d/r" but lies outside it.
  if (clean == base || clean.starts_with(base + "/")) return fs::path(clean);
  return std::nullopt;
}

// Writes one entry under its already checked target. The caller has held declared against the
// limits, so this function must not write more than that.
core::Result<void> extractFile(archive* a, const fs::path& target, std::string_view name,
                               mode_t mode, std::uint64_t declared, std::vector<char>& buffer) {
  if (auto made = makePrivateDirs(target.parent_path()); !made) return made;
  OutputFile out(target.string());
  // The file is created private and gets its final bits once complete.
  if (auto created = out.create(); !created) return created;
  std::uint64_t written = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0)
      return core::failf(core::Errc::kIo, "read {}: {}", core::quote(name), archiveError(a));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Tested before the write, so surplus data never reaches the disk; the comparison after the
    // loop then reports it, as it does for too little data.
    if (written > declared) break;
    if (auto w = out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return w;
    }
  }
  if (written != declared) {
    return core::failf(core::Errc::kProtocol,
                       "checkpoint file {} size mismatch: expected {} got {}", core::quote(name),
                       declared, written);
  }
  // Set through the descriptor, hence before the close. Unlike a mode given at creation, it is not
  // reduced by the umask.
  if (::fchmod(out.fd(), mode) != 0) {
    return core::failf(core::Errc::kIo, "chmod {}: {}", target.string(), errnoText(errno));
  }
  if (auto closed = out.close(); !closed) return closed;
  out.keep();
  return core::ok();
}

core::Result<void> extractDir(const fs::path& target, mode_t mode) {
  if (auto made = makePrivateDirs(target); !made) return made;
  // Set explicitly because the folder may already exist, for example as the parent of an earlier
  // file.
  if (::chmod(target.c_str(), mode) != 0) {
    return core::failf(core::Errc::kIo, "chmod {}: {}", target.string(), errnoText(errno));
  }
  return core::ok();
}

}  // namespace

core::Result<PackedBundle> packBundle(const fs::path& source_dir, const fs::path& dest_path,
                                      std::string_view skip_name) {
  // Listed before the output file is created, so a new bundle placed inside source_dir does not
  // list itself.
  std::vector<PackItem> items;
  if (auto listed = collect(source_dir, "", skip_name, items); !listed) {
    return core::fail(listed.error());
  }
  OutputFile file(dest_path.string());
  if (auto created = file.create(); !created) return core::fail(created.error());

  PackSink sink;
  sink.fd = file.fd();
  // Declared after file and sink so that it is destroyed first: on an early return, freeing the
  // writer may still send output to both.
  std::unique_ptr<archive, ArchiveWriteDeleter> a(archive_write_new());
  if (!a) return core::fail(core::Errc::kIo, "create archive writer");
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, packWrite, nullptr) != ARCHIVE_OK) {
    return core::failf(core::Errc::kIo, "open archive writer: {}", archiveError(a.get()));
  }
  std::vector<char> buffer(kCopyChunk);
  for (const auto& item : items) {
    if (auto packed = packOne(a.get(), item, buffer); !packed) return core::fail(packed.error());
  }
  // Finishing writes the end of the tar and the gzip trailer: a failure there means a
  // truncated bundle.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return core::failf(core::Errc::kIo, "finish bundle: {}", archiveError(a.get()));
  }
  if (auto closed = file.close(); !closed) return core::fail(closed.error());
  file.keep();
  // Size and digest are read only now because closing the archive still sends its last blocks
  // through packWrite.
  PackedBundle out;
  out.bytes = sink.bytes;
  out.sha256_hex = sink.sha.finishHex();
  out.files = items.size();
  return out;
}

core::Result<void> extractBundle(const fs::path& archive_path, const fs::path& dest_dir,
                                 const BundleLimits& limits) {
  const std::string base = stripTrailingSlash(dest_dir.lexically_normal().string());
  std::unique_ptr<archive, ArchiveReadDeleter> a(archive_read_new());
  if (!a) return core::fail(core::Errc::kIo, "create archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyChunk) != ARCHIVE_OK) {
    return core::failf(core::Errc::kIo, "open {}: {}", archive_path.string(),
                       archiveError(a.get()));
  }
  std::vector<char> buffer(kCopyChunk);
  std::size_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return core::failf(core::Errc::kProtocol, "read checkpoint archive: {}",
                         archiveError(a.get()));
    }
    // Every entry counts, including those skipped below.
    if (++entries > limits.max_entries) {
      return core::fail(core::Errc::kTooLarge, "checkpoint archive has too many entries");
    }
    // A missing name is treated like an empty one, and both are refused.
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto target = name.empty() ? std::nullopt : containedTarget(base, name);
    if (!target) {
      return core::failf(core::Errc::kInvalidArgument, "invalid tar entry: {}", core::quote(name));
    }
    const mode_t perm = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    // A tar hard link can carry the regular file type, so the type alone would not keep it out.
    const bool link =
        archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    const auto type = archive_entry_filetype(entry);
    if (!link && type == AE_IFREG) {
      // A missing or negative size counts as 0, so any data that follows ends as a size mismatch.
      const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0));
      if (declared > limits.max_file_bytes) {
        return core::failf(core::Errc::kTooLarge, "checkpoint file {} exceeds {} bytes",
                           core::quote(name), limits.max_file_bytes);
      }
      // Sums declared sizes, which bound the written bytes because extractFile stops at them. With
      // the default limits, eight files of 8 GiB just fit.
      total += declared;
      if (total > limits.max_total_bytes) {
        return core::failf(core::Errc::kTooLarge,
                           "checkpoint archive exceeds {} uncompressed bytes",
                           limits.max_total_bytes);
      }
      // The owner can always read and write the result: 0444 becomes 0644.
      if (auto written = extractFile(a.get(), *target, name, perm | 0600, declared, buffer);
          !written) {
        return written;
      }
    } else if (!link && type == AE_IFDIR) {
      if (auto made = extractDir(*target, perm | 0700); !made) return made;
    } else {
      archive_read_data_skip(a.get());  // links, devices, FIFOs: never recreated
    }
  }
  return core::ok();
}

core::Result<std::string> findCheckpointName(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    return core::failf(errno == ENOENT ? core::Errc::kNotFound : core::Errc::kIo,
                       "read checkpoint dir: open {}: {}", dir.string(), errnoText(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  // The first pass wins over the second wherever the names sort: a folder holding "cp-1" and
  // "pages-1.img" gives "cp-1". Order is by bytes, so "cp-10" comes before "cp-2".
  for (const auto& name : names) {
    if (name == "bundle.tar.gz" || name.ends_with(".log")) continue;
    struct stat st {};
    const bool is_dir = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir || name.starts_with("cp-")) return name;
  }
  for (const auto& name : names) {
    if (name == "pstree.img" || name == "pages-1.img") return std::string("cp-restore");
  }
  return core::failf(core::Errc::kNotFound, "no checkpoint found in {}", dir.string());
}

// Reads in chunks, so memory use does not grow with the file. Unlike packOne, it follows links.
core::Result<std::string> fileSha256(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return core::failf(core::Errc::kIo, "hash {}: {}", path.string(), errnoText(errno));
  }
  core::Sha256 sha;
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::failf(core::Errc::kIo, "hash {}: {}", path.string(), errnoText(errno));
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return sha.finishHex();
}

}  // namespace agent::checkpoint
