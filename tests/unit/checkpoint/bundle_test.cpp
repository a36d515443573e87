/*
 * Checks packing a checkpoint folder into a tar.gz, unpacking it again and finding the
 * checkpoint's name in a folder. Ordinary and hostile archives are written with libarchive.
 * Archives whose header declares more data than follows are put together by hand from a raw ustar
 * header and then compressed with zlib. The archives to unpack lie next to an "out" folder inside
 * a temporary one, so an entry that climbs out of its target would land where the test can see it.
 */
#include "checkpoint/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "unit/checkpoint/test_support.hpp"

namespace agent::checkpoint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::fileMode;
using ::testing::HasSubstr;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

enum class Kind { kFile, kDir, kSymlink, kHardlink, kChar, kFifo };

// The kind decides which fields matter: data is written for regular files only, and link is the
// target of symbolic and hard links.
struct Entry {
  std::string name;
  Kind kind = Kind::kFile;
  unsigned mode = 0644;
  std::string data;
  std::string link;
};

Entry file(std::string name, std::string data = "", unsigned mode = 0644) {
  return Entry{std::move(name), Kind::kFile, mode, std::move(data), ""};
}
Entry folder(std::string name, unsigned mode = 0755) {
  return Entry{std::move(name), Kind::kDir, mode, "", ""};
}
Entry special(std::string name, Kind kind, std::string link = "") {
  return Entry{std::move(name), kind, 0777, "", std::move(link)};
}

// A tar.gz of the entries, written with libarchive.
void makeArchive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened, as libarchive writes through
  // them from the first byte.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A failed ASSERT returns from this helper only, not from the test that called it, and it
  // compiles here because the function returns void.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A foreign owner on every entry, so that a test can tell whether unpacking takes the owner
    // from the archive.
    archive_entry_set_uid(entry, 4242);
    archive_entry_set_gid(entry, 4242);
    switch (e.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header ahead of the data, so it must be known before the header
        // is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Kind::kHardlink:
        // A hard link is a regular entry with a link target and no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case Kind::kChar:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case Kind::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Kind::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor; without it the file would be
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

// One ustar header block; sizes of 8 GiB and more use the base-256 form.
std::string ustarHeader(const std::string& name, std::uint64_t size, char type = '0') {
  // Starting from zero bytes supplies the terminators and leaves the unused fields empty.
  std::string h(512, '\0');
  // The name field ends at byte 100, where the mode begins, so names must be no longer than that.
  std::copy(name.begin(), name.end(), h.begin());
  auto octal = [&h](std::size_t at, std::size_t width, std::uint64_t v) {
    // One digit fewer than the field is wide, so the closing zero byte survives: mode 0644 in 8
    // bytes becomes 0000644.
    std::string digits = fmt::format("{:0{}o}", v, width - 1);
    std::copy(digits.begin(), digits.end(), h.begin() + static_cast<long>(at));
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // Eleven octal digits reach just below 8 GiB, so 8 GiB itself needs the binary form.
  if (size < 077777777777ULL) {
    octal(124, 12, size);
  } else {
    // The high bit of the first byte marks a binary size. The value fills the field's last eight
    // bytes, most significant first: 8 GiB + 1 puts 1 in byte 135 and 2 in byte 131.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  octal(136, 12, 0);
  h[156] = type;
  std::string magic = "ustar";
  std::copy(magic.begin(), magic.end(), h.begin() + 257);
  h[263] = '0';
  h[264] = '0';
  // The checksum is defined over the header with its own field read as eight spaces, so this comes
  // after all other fields are filled in.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  // Bytes are added as unsigned. With a signed char the 0x80 size mark would lower the sum and the
  // header would be rejected.
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::copy(chk.begin(), chk.end(), h.begin() + 148);
  // Six digits, a zero byte and the space left over from the fill make up the usual form of this
  // field.
  h[154] = '\0';
  return h;
}

std::string gzipBytes(const std::string& raw) {
  z_stream z{};
  // A window of 15 bits plus 16 asks zlib for a gzip wrapper instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
  // stream; the buffer is cut to the real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::string> archiveNames(const fs::path& path) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // An archive that cannot be opened gives an empty list, which the comparison in the test then
  // reports.
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) return names;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // Mode and owner are part of each line, so one comparison covers name, order, permissions and
    // user ID.
    names.push_back(fmt::format("{} {:o} uid={}", archive_entry_pathname(e), archive_entry_perm(e),
                                archive_entry_uid(e)));
  }
  archive_read_free(a);
  return names;
}

TEST(Bundle, PackThenUnpackGivesBackTheFilesAndLeavesOutBundlesAndLinks) {
  TempDir src;
  TempDir out;
  // The distinct ending would show a lost tail or a wrongly joined block in this larger file.
  writeFile(src / "cp-j1/pages-1.img", std::string(300000, 'p') + "end", 0640);
  writeFile(src / "cp-j1/pstree.img", "tree", 0600);
  writeFile(src / "cp-j1/sub/bundle.tar.gz", "an older bundle");
  // The output file already exists inside the folder being packed. The name to leave out applies
  // at every depth, which also drops the older bundle in cp-j1/sub.
  writeFile(src / "bundle.tar.gz", "the bundle itself");
  writeFile(src / "a.log", "dump log", 0444);
  fs::create_directories(src / "empty");
  fs::create_symlink("/etc/passwd", src / "cp-j1/link");

  const fs::path bundle = src / "bundle.tar.gz";
  auto packed = packBundle(src.path(), bundle, "bundle.tar.gz");
  ASSERT_TRUE(packed) << packed.error().message();
  // The two images and the log. The bundles, the link and the empty folder are not counted.
  EXPECT_EQ(packed->files, 3u);
  EXPECT_EQ(packed->bytes, fs::file_size(bundle));
  // The hash covers the compressed file as it lies on disk, not the contents packed into it.
  EXPECT_EQ(packed->sha256_hex, core::sha256Hex(readFile(bundle)));
  EXPECT_EQ(fileSha256(bundle), core::Result<std::string>(packed->sha256_hex));
  // Lexical order, relative names, permission bits, no owner.
  EXPECT_THAT(archiveNames(bundle), ElementsAre("a.log 444 uid=0", "cp-j1/pages-1.img 640 uid=0",
                                                "cp-j1/pstree.img 600 uid=0"));

  auto extracted = extractBundle(bundle, out.path());
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(readFile(out / "cp-j1/pages-1.img"), std::string(300000, 'p') + "end");
  EXPECT_EQ(readFile(out / "cp-j1/pstree.img"), "tree");
  EXPECT_EQ(fileMode(out / "cp-j1/pages-1.img"), 0640u);
  // 0444 from the archive with 0600 added gives 0644.
  EXPECT_EQ(fileMode(out / "a.log"), 0644u);  // owner read-write always
  EXPECT_FALSE(fs::exists(out / "bundle.tar.gz"));
  EXPECT_FALSE(fs::exists(out / "cp-j1/sub"));
  // Only files are stored, so folders come back just where a file needs them.
  EXPECT_FALSE(fs::exists(out / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "cp-j1/link")));
}

TEST(Bundle, PackingAFolderThatCannotBeReadFails) {
  TempDir dir;
  auto packed = packBundle(dir / "missing", dir / "b.tar.gz", "bundle.tar.gz");
  ASSERT_FALSE(packed);
  EXPECT_THAT(packed.error().message(), HasSubstr("missing"));
  // A failed pack must not leave an output file that could be taken for a bundle.
  EXPECT_FALSE(fs::exists(dir / "b.tar.gz"));
}

TEST(Bundle, HostileEntriesAreRefusedContainedOrSkipped) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string error;  // empty: unpacks
    // Called only when unpacking succeeds, so the cases that expect an error leave it empty.
    std::function<void(const fs::path&)> check;
  };
  const std::vector<Case> cases = {
      {"parent escape", {file("../x", "x")}, "invalid tar entry: \"../x\"", {}},
      {"nested escape",
       {folder("a/"), file("a/../../x", "x")},
       "invalid tar entry: \"a/../../x\"",
       {}},
      {"absolute path stays inside",
       {file("/etc/evil", "evil")},
       "",
       [](const fs::path& d) { EXPECT_EQ(readFile(d / "etc/evil"), "evil"); }},
      {"the folder itself",
       {folder("./"), file("x", "x")},
       "",
       [](const fs::path& d) { EXPECT_EQ(readFile(d / "x"), "x"); }},
      {"links, devices and FIFOs are skipped",
       {special("sym", Kind::kSymlink, "/etc/passwd"),
        special("hard", Kind::kHardlink, "/etc/passwd"), special("null", Kind::kChar),
        special("fifo", Kind::kFifo), file("sym/x", "through")},
       "",
       [](const fs::path& d) {
         // The link was skipped, so unpacking sym/x creates a real folder called sym. Had the link
         // been made, the write would have gone through it to a path outside the target.
         EXPECT_FALSE(fs::is_symlink(d / "sym"));
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "hard")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "null")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "fifo")));
         EXPECT_EQ(readFile(d / "sym/x"), "through");  // a plain folder, not the link
       }},
      {"set-id bits and owners are dropped, owner access added",
       {file("suid", "s", 04755), file("locked", "l", 0000), folder("dir", 01000)},
       "",
       [](const fs::path& d) {
         // Special bits are masked off and owner access is added: 04755 becomes 0755, 0000 becomes
         // 0600, and for the folder 01000 becomes 0700.
         EXPECT_EQ(fileMode(d / "suid"), 0755u);
         EXPECT_EQ(fileMode(d / "locked"), 0600u);
         EXPECT_EQ(fileMode(d / "dir"), 0700u);
         struct stat st {};
         ASSERT_EQ(::stat((d / "suid").c_str(), &st), 0);
         // The entries name user 4242, but the file must belong to the user running the test.
         EXPECT_EQ(st.st_uid, ::geteuid());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    makeArchive(dir / "b.tar.gz", c.entries);
    fs::create_directories(dir / "out");
    auto extracted = extractBundle(dir / "b.tar.gz", dir / "out");
    if (c.error.empty()) {
      ASSERT_TRUE(extracted) << extracted.error().message();
      c.check(dir / "out");
    } else {
      ASSERT_FALSE(extracted);
      EXPECT_EQ(extracted.error().message(), c.error);
    }
    // From "out" the entry ../x leads to exactly this path, which must stay empty in every case.
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
}

TEST(Bundle, LimitsAreCheckedBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // Tiny limits let archives of a few bytes cross each one separately.
  BundleLimits small{.max_entries = 3, .max_file_bytes = 8, .max_total_bytes = 10};
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string error;
  };
  // Folders and skipped links count as entries too, so d is the fourth of three allowed. "big" has
  // 9 bytes against 8, while two files of 6 each pass alone but reach 12 against a total of 10.
  const std::vector<Case> cases = {
      {"entries",
       {folder("a/"), special("b", Kind::kSymlink, "x"), file("c"), file("d")},
       "checkpoint archive has too many entries"},
      {"one file", {file("big", "123456789")}, "checkpoint file \"big\" exceeds 8 bytes"},
      {"the sum",
       {file("one", "123456"), file("two", "123456")},
       "checkpoint archive exceeds 10 uncompressed bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeArchive(dir / "b.tar.gz", c.entries);
    auto extracted = extractBundle(dir / "b.tar.gz", dir / "out", small);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "out/big"));
  // The file that would cross the total is refused as a whole, not written up to the limit.
  EXPECT_FALSE(fs::exists(dir / "out/two"));
}

TEST(Bundle, DefaultLimitsStopABombAndTheHundredThousandAndFirstEntry) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // A header that declares 8 GiB + 1 followed by a few bytes: refused before a byte is written.
  const std::string bomb = ustarHeader("bomb", (8ULL << 30) + 1) + std::string(512, 'z');
  writeFile(dir / "bomb.tar.gz", gzipBytes(bomb));
  auto extracted = extractBundle(dir / "bomb.tar.gz", dir / "out");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message(), "checkpoint file \"bomb\" exceeds 8589934592 bytes");
  EXPECT_FALSE(fs::exists(dir / "out/bomb"));

  // Exactly 8 GiB passes the size check (and then fails on the missing data).
  writeFile(dir / "edge.tar.gz",
            gzipBytes(ustarHeader("edge", 8ULL << 30) + std::string(512, 'z')));
  extracted = extractBundle(dir / "edge.tar.gz", dir / "out");
  ASSERT_FALSE(extracted);
  // It still fails, but for another reason than its size, which shows that the limit itself is
  // allowed.
  EXPECT_THAT(extracted.error().message(), ::testing::Not(HasSubstr("exceeds")));
  EXPECT_FALSE(fs::exists(dir / "out/edge"));

  // 100,001 entries (symbolic links, so nothing is created): the last one is refused.
  std::vector<Entry> many;
  many.reserve(100001);
  for (int i = 0; i < 100001; ++i)
    many.push_back(special(fmt::format("l{}", i), Kind::kSymlink, "t"));
  makeArchive(dir / "many.tar.gz", many);
  extracted = extractBundle(dir / "many.tar.gz", dir / "out");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message(), "checkpoint archive has too many entries");
  // With one entry fewer the archive has exactly 100,000, the highest number accepted.
  many.pop_back();
  makeArchive(dir / "many.tar.gz", many);
  extracted = extractBundle(dir / "many.tar.gz", dir / "out");
  EXPECT_TRUE(extracted) << extracted.error().message();
}

TEST(Bundle, ATruncatedOrForeignArchiveFailsAndLeavesNoPartialFile) {
  TempDir dir;
  fs::create_directories(dir / "out");
  // The header promises 1000 bytes and only 600 follow, so the data runs out in the middle of the
  // file.
  const std::string tar = ustarHeader("short", 1000) + std::string(600, 'x');
  writeFile(dir / "short.tar.gz", gzipBytes(tar));
  auto extracted = extractBundle(dir / "short.tar.gz", dir / "out");
  ASSERT_FALSE(extracted);
  // The part already read must not remain under the final name, where it would look like a
  // complete file.
  EXPECT_FALSE(fs::exists(dir / "out/short"));

  writeFile(dir / "plain.txt", "not an archive at all");
  extracted = extractBundle(dir / "plain.txt", dir / "out");
  EXPECT_FALSE(extracted);
  extracted = extractBundle(dir / "absent.tar.gz", dir / "out");
  EXPECT_FALSE(extracted);
}

TEST(Bundle, TheCheckpointNameComesFromTheFolder) {
  struct Case {
    std::string what;
    std::vector<std::string> files;  // a trailing "/" makes a folder
    std::string name;                // empty: not found
  };
  // Folders are taken in name order without preferring the cp- prefix, so aa wins over cp-b. Bare
  // image files have no name of their own and give the fixed cp-restore, while logs and bundles
  // alone do not count as a checkpoint.
  const std::vector<Case> cases = {
      {"docker checkpoint folder", {"cp-abc/", "dump.log", "bundle.tar.gz"}, "cp-abc"},
      {"first folder in name order", {"zz/", "cp-b/", "aa/"}, "aa"},
      {"cp- file", {"cp-file"}, "cp-file"},
      {"bare criu images", {"pstree.img", "pages-1.img", "x.log"}, "cp-restore"},
      {"only pages", {"pages-1.img"}, "cp-restore"},
      {"logs and bundles only", {"dump.log", "bundle.tar.gz"}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(dir / f);
      } else {
        writeFile(dir / f, "x");
      }
    }
    auto name = findCheckpointName(dir.path());
    if (c.name.empty()) {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().message(), "no checkpoint found in " + dir.path().string());
    } else {
      ASSERT_TRUE(name) << name.error().message();
      EXPECT_EQ(*name, c.name);
    }
  }
  // A folder that cannot be read gives a different error from one that was read and holds no
  // checkpoint.
  auto missing = findCheckpointName("/nonexistent/ckpt");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("read checkpoint dir: "));
}

}  // namespace
}  // namespace agent::checkpoint
