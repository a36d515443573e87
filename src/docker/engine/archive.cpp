/*
 * Builds and reads tar archives with libarchive, either wholly in memory or as a stream made from
 * host files. Both ways of writing go through ArchiveWriter, whose callback collects libarchive's
 * output in a string. buildTar() hands that string over once the archive is closed, while
 * HostTarSource empties it after each step, so only a small part of the archive exists at a time.
 * In both, an entry's header goes out first and must be followed by exactly the number of data
 * bytes it declared.
 */
#include "docker/engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace agent::docker::engine {

namespace fs = std::filesystem;

namespace {

// Owns a libarchive writer and the bytes it has produced. open() registers this object's address
// with libarchive, so the object must stay where it is from then on. Call open() before using a,
// and close() before treating out as a complete archive.
struct ArchiveWriter {
  struct archive* a = nullptr;
  std::string out;

  static la_ssize_t onWrite(struct archive*, void* self, const void* buf, size_t n) {
    static_cast<ArchiveWriter*>(self)->out.append(static_cast<const char*>(buf), n);
    // Reporting the full count tells libarchive that everything was taken; a smaller count would
    // make it offer the rest again.
    return static_cast<la_ssize_t>(n);
  }

  core::Result<void> open() {
    a = archive_write_new();
    if (!a) return core::fail(core::Errc::kIo, "tar: out of memory");
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_per_block(a, 0);  // hand out bytes at once (streaming)
    if (archive_write_open2(a, this, nullptr, &ArchiveWriter::onWrite, nullptr, nullptr) !=
        ARCHIVE_OK) {
      return core::failf(core::Errc::kIo, "tar: {}", archive_error_string(a));
    }
    return core::ok();
  }

  // Closing writes the end-of-archive blocks through onWrite(), so out grows here. A second call
  // finds a null and succeeds without doing anything.
  core::Result<void> close() {
    if (!a) return core::ok();
    int rc = archive_write_close(a);
    // The message belongs to the archive, so it is copied before archive_write_free() releases it.
    std::string err = rc != ARCHIVE_OK && archive_error_string(a) ? archive_error_string(a) : "";
    archive_write_free(a);
    a = nullptr;
    if (rc != ARCHIVE_OK) return core::failf(core::Errc::kIo, "tar: {}", err);
    return core::ok();
  }

  ~ArchiveWriter() {
    // Reached with a set only when close() was not called, as on an error path. Freeing may still
    // flush through onWrite(), which works because out is destroyed after this body.
    if (a) archive_write_free(a);
  }
};

// Frees the libarchive entry on every way out of the scope, including the early error returns.
struct EntryHandle {
  struct archive_entry* e = archive_entry_new();
  ~EntryHandle() {
    if (e) archive_entry_free(e);
  }
};

unsigned typeBits(TarEntryType t) {
  switch (t) {
    case TarEntryType::kDirectory:
      return AE_IFDIR;
    case TarEntryType::kSymlink:
      return AE_IFLNK;
    // kOther has no counterpart here and is written as a regular file; buildTar() gives it size 0
    // and no data.
    default:
      return AE_IFREG;
  }
}

}  // namespace

// Writes header and data entry by entry into one in-memory archive. The first failure drops
// everything built so far, so a caller gets a complete archive or an error. An empty list still
// yields a valid, empty tar.
core::Result<std::string> buildTar(const std::vector<TarEntry>& entries) {
  ArchiveWriter w;
  if (auto r = w.open(); !r) return core::fail(r.error());
  for (const auto& entry : entries) {
    if (entry.name.empty())
      return core::fail(core::Errc::kInvalidArgument, "tar: empty entry name");
    EntryHandle h;
    archive_entry_set_pathname(h.e, entry.name.c_str());
    archive_entry_set_filetype(h.e, typeBits(entry.type));
    // The mask keeps permission, setuid, setgid and sticky bits and drops file type bits: 0100755
    // becomes 0755.
    archive_entry_set_perm(h.e, static_cast<mode_t>(entry.mode & 07777));
    archive_entry_set_mtime(h.e, static_cast<time_t>(entry.mtime), 0);
    if (entry.type == TarEntryType::kSymlink)
      archive_entry_set_symlink(h.e, entry.link_target.c_str());
    // The size goes into the header, so it has to be set before archive_write_header(). Data held
    // by an entry that is not a file is ignored.
    archive_entry_set_size(
        h.e, entry.type == TarEntryType::kFile ? static_cast<la_int64_t>(entry.data.size()) : 0);
    // Warnings fail the build too, whereas readTar() accepts them.
    if (archive_write_header(w.a, h.e) != ARCHIVE_OK) {
      return core::failf(core::Errc::kIo, "tar {}: {}", entry.name, archive_error_string(w.a));
    }
    if (entry.type == TarEntryType::kFile && !entry.data.empty()) {
      la_ssize_t n = archive_write_data(w.a, entry.data.data(), entry.data.size());
      if (n < 0 || static_cast<std::size_t>(n) != entry.data.size()) {
        return core::failf(core::Errc::kIo, "tar {}: {}", entry.name, archive_error_string(w.a));
      }
    }
  }
  // out is complete only after close() has added the end marker, hence the move afterwards.
  if (auto r = w.close(); !r) return core::fail(r.error());
  return std::move(w.out);
}

core::Result<std::string> singleFileTar(std::string_view name, std::string_view data,
                                        std::uint32_t mode) {
  std::vector<TarEntry> entries(1);
  entries[0].name = std::string(name);
  entries[0].data = std::string(data);
  entries[0].mode = mode;
  return buildTar(entries);
}

// Walks the archive header by header and copies names, metadata and file data into TarEntry values
// that no longer depend on the input. Any error discards the entries read so far.
core::Result<std::vector<TarEntry>> readTar(std::string_view tar, ReadTarLimits limits) {
  struct archive* a = archive_read_new();
  if (!a) return core::fail(core::Errc::kIo, "read tar: out of memory");
  // Releases the reader on each return below.
  struct Freer {
    struct archive* a;
    ~Freer() { archive_read_free(a); }
  } freer{a};
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, tar.data(), tar.size()) != ARCHIVE_OK) {
    return core::failf(core::Errc::kProtocol, "read tar: {}", archive_error_string(a));
  }
  std::vector<TarEntry> out;
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return core::failf(core::Errc::kProtocol, "read tar: {}", archive_error_string(a));
    }
    // Checked after a header was found, so exactly max_entries entries are accepted and the next
    // one fails.
    if (out.size() >= limits.max_entries) {
      return core::failf(core::Errc::kTooLarge, "read tar: more than {} entries",
                         limits.max_entries);
    }
    TarEntry t;
    const char* name = archive_entry_pathname(e);
    t.name = name ? name : "";
    t.mode = static_cast<std::uint32_t>(archive_entry_perm(e));
    t.mtime = static_cast<std::int64_t>(archive_entry_mtime(e));
    t.size = static_cast<std::int64_t>(archive_entry_size(e));
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        t.type = TarEntryType::kFile;
        break;
      case AE_IFDIR:
        t.type = TarEntryType::kDirectory;
        break;
      case AE_IFLNK:
        t.type = TarEntryType::kSymlink;
        if (const char* link = archive_entry_symlink(e)) t.link_target = link;
        break;
      default:
        t.type = TarEntryType::kOther;
        break;
    }
    if (t.type == TarEntryType::kFile && t.size > 0) {
      // The declared size is counted before memory is reserved for it. With a 256 MiB limit, a 200
      // MiB file followed by one declaring 100 MiB fails at 300 MiB, before the second buffer is
      // allocated.
      total += static_cast<std::uint64_t>(t.size);
      if (total > limits.max_total_bytes) {
        return core::failf(core::Errc::kTooLarge, "read tar: more than {} bytes of file data",
                           limits.max_total_bytes);
      }
      t.data.resize(static_cast<std::size_t>(t.size));
      la_ssize_t n = archive_read_data(a, t.data.data(), t.data.size());
      // Fewer bytes than declared means the archive ends inside this entry.
      if (n < 0 || n != static_cast<la_ssize_t>(t.data.size())) {
        return core::failf(core::Errc::kProtocol, "read tar {}: {}", t.name,
                           n < 0 ? archive_error_string(a) : "short entry");
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Streamed tar of host paths

namespace {

// Produces a tar of host paths on demand, one piece per next(). At any moment it is copying an
// open file (file_), walking a directory (walking_), about to start the next item (index_) or done
// (finished_). init() must succeed before the first next().
class HostTarSource final : public BodySource {
 public:
  explicit HostTarSource(std::vector<HostTarItem> items) : items_(std::move(items)) {}
  ~HostTarSource() override {
    // An upload given up in the middle of a file leaves it open.
    if (file_) std::fclose(file_);
  }

  core::Result<void> init() { return writer_.open(); }

  Task<Result<std::string>> next() override {
    auto r = produce();
    if (!r) co_return core::fail(r.error());
    // The swap hands out the pending bytes and leaves the writer's buffer empty, which is what
    // makes produce() run again on the next call. An empty result means the end.
    std::string out;
    out.swap(writer_.out);
    co_return out;
  }

 private:
  // Runs the archive forward until some output exists or the archive is complete.
  core::Result<void> produce() {
    // Some steps yield no output, such as a skipped socket. Returning then would look like the end
    // of the body to the uploader, so the loop goes on until there are bytes or the archive is
    // closed.
    while (writer_.out.empty() && !finished_) {
      // An open file comes first: its remaining data must follow its header before another entry
      // may start.
      if (file_) {
        auto r = copyChunk();
        if (!r) return r;
        continue;
      }
      auto path = nextPath();
      if (!path) return core::fail(path.error());
      if (!*path) {
        auto r = writer_.close();
        // Closing leaves the final blocks in out. They go out as the last piece, and the call
        // after that returns empty.
        finished_ = true;
        if (!r) return r;
        continue;
      }
      auto r = addPath((*path)->first, (*path)->second);
      if (!r) return r;
    }
    return core::ok();
  }

  // The next (host path, archive name), or nullopt when everything was added.
  core::Result<std::optional<std::pair<fs::path, std::string>>> nextPath() {
    std::error_code ec;
    if (walking_) {
      if (walk_ != fs::recursive_directory_iterator()) {
        fs::path p = walk_->path();
        // For root /srv/data stored as "conf", the path /srv/data/a/b.txt gives rel "a/b.txt" and
        // the entry name "conf/a/b.txt".
        std::string rel = p.lexically_relative(walk_root_).generic_string();
        // p was copied first because advancing changes the entry that walk_ refers to.
        walk_.increment(ec);
        if (ec) return core::failf(core::Errc::kIo, "tar {}: {}", p.string(), ec.message());
        return std::optional<std::pair<fs::path, std::string>>(
            std::pair<fs::path, std::string>(p, walk_name_ + "/" + rel));
      }
      walking_ = false;
    }
    if (index_ >= items_.size()) return std::optional<std::pair<fs::path, std::string>>();
    const HostTarItem& item = items_[index_++];
    fs::path root(item.host_path);
    std::string name = item.name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Host path /srv/data with name "" or "/" is stored as "data".
    if (name.empty()) name = root.filename().string();
    // symlink_status() does not follow a link, so an item that is a link to a directory is stored
    // as a link and not walked.
    auto status = fs::symlink_status(root, ec);
    if (ec) {
      return core::failf(
          ec == std::errc::no_such_file_or_directory ? core::Errc::kNotFound : core::Errc::kIo,
          "tar {}: {}", root.string(), ec.message());
    }
    if (fs::is_directory(status)) {
      // This only prepares the walk. The directory itself is returned now, so its entry precedes
      // those of its contents. Links to directories met on the way are not entered, which is the
      // iterator's default.
      walk_ = fs::recursive_directory_iterator(root, ec);
      if (ec) return core::failf(core::Errc::kIo, "tar {}: {}", root.string(), ec.message());
      walking_ = true;
      walk_root_ = root;
      walk_name_ = name;
    }
    return std::optional<std::pair<fs::path, std::string>>(
        std::pair<fs::path, std::string>(root, name));
  }

  // Writes the header for one path and, for a file with content, opens it so that produce() copies
  // the data next. An empty file needs the header alone.
  core::Result<void> addPath(const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return core::failf(errno == ENOENT ? core::Errc::kNotFound : core::Errc::kIo, "tar {}: {}",
                         path.string(), std::strerror(errno));
    }
    EntryHandle h;
    archive_entry_copy_stat(h.e, &st);
    // Host owner ids are replaced by 0, so they do not reach the archive.
    archive_entry_set_uid(h.e, 0);
    archive_entry_set_gid(h.e, 0);
    std::string entry_name = name;
    if (S_ISDIR(st.st_mode)) {
      entry_name += "/";
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(path, ec);
      if (ec) return core::failf(core::Errc::kIo, "tar {}: {}", path.string(), ec.message());
      archive_entry_set_symlink(h.e, target.c_str());
      // lstat() reports the length of the target text as a link's size, but a tar link entry
      // carries no data.
      archive_entry_set_size(h.e, 0);
    } else if (!S_ISREG(st.st_mode)) {
      return core::ok();  // devices, sockets and FIFOs are not copied
    }
    archive_entry_set_pathname(h.e, entry_name.c_str());
    if (archive_write_header(writer_.a, h.e) != ARCHIVE_OK) {
      return core::failf(core::Errc::kIo, "tar {}: {}", path.string(),
                         archive_error_string(writer_.a));
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      file_ = std::fopen(path.c_str(), "rb");
      if (!file_) {
        return core::failf(core::Errc::kIo, "tar {}: {}", path.string(), std::strerror(errno));
      }
      file_path_ = path.string();
      // The header has promised st_size bytes. Bytes appended to the file later are not copied,
      // and a shorter file fails in copyChunk().
      file_left_ = static_cast<std::uint64_t>(st.st_size);
    }
    return core::ok();
  }

  // Copies at most 64 KiB of the open file: 150000 bytes take three calls of 65536, 65536 and
  // 18928. file_left_ is above 0 on entry, because the file is opened only for a positive size and
  // closed on reaching 0.
  core::Result<void> copyChunk() {
    char buf[64 * 1024];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(buf), file_left_));
    std::size_t n = std::fread(buf, 1, want, file_);
    // No bytes although some are still owed: the declared size can no longer be met, so the
    // archive is given up.
    if (n == 0) {
      std::fclose(file_);
      file_ = nullptr;
      return core::failf(core::Errc::kIo, "tar {}: file changed while read", file_path_);
    }
    la_ssize_t w = archive_write_data(writer_.a, buf, n);
    if (w < 0 || static_cast<std::size_t>(w) != n) {
      return core::failf(core::Errc::kIo, "tar {}: {}", file_path_,
                         archive_error_string(writer_.a));
    }
    file_left_ -= n;
    if (file_left_ == 0) {
      std::fclose(file_);
      file_ = nullptr;
    }
    return core::ok();
  }

  std::vector<HostTarItem> items_;
  std::size_t index_ = 0;
  bool walking_ = false;
  fs::recursive_directory_iterator walk_;
  fs::path walk_root_;
  std::string walk_name_;
  std::FILE* file_ = nullptr;
  std::string file_path_;
  std::uint64_t file_left_ = 0;
  ArchiveWriter writer_;
  bool finished_ = false;
};

}  // namespace

// Opens only the archive writer. Host paths are first touched by next(), so a missing one is
// reported during the upload and not here.
core::Result<std::shared_ptr<BodySource>> tarHostPaths(std::vector<HostTarItem> items) {
  auto source = std::make_shared<HostTarSource>(std::move(items));
  if (auto r = source->init(); !r) return core::fail(r.error());
  return std::shared_ptr<BodySource>(std::move(source));
}

}  // namespace agent::docker::engine
