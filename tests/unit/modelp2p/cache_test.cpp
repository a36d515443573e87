// The model cache: pack-format detection and the unpacking of archive artifacts, hostile
// archives included.

#include "modelp2p/cache.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "p2p_test_support.hpp"

namespace agent::modelp2p {
namespace {

using ::testing::HasSubstr;
using namespace testing;
using namespace std::chrono_literals;

// One archive member. The type is the ustar flag: '0' a regular file, '1' a hard link, '2' a
// symbolic link, '5' a directory, '6' a FIFO. The defaults describe an empty regular file with
// mode 0644.
struct Entry {
  Entry(std::string n, char t = '0', std::string d = "", unsigned m = 0644, std::string l = "")
      : name(std::move(n)), type(t), data(std::move(d)), mode(m), link(std::move(l)) {}
  std::string name;
  char type;
  std::string data;
  unsigned mode;
  std::string link;
};

// A ustar archive written by hand, so that names no well-behaved tool would write can be
// tested.
std::string tarOf(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    // Starts zeroed, so unset fields and the ends of short names are already NUL. Names and link
    // targets are cut at 100 bytes, the width of their fields.
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    // Numbers are octal text. A width of 8 holds seven digits and the NUL, so 04755 is stored as
    // 0004755.
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Eleven digits and a NUL: 100000 bytes are stored as 00000303240.
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    // Six bytes take in the NUL after "ustar". The version that follows is two characters without
    // one.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined over the header with its own field filled with spaces. This has to
    // come after every other field is set and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are added as unsigned; a signed char would subtract for values above 127.
    for (unsigned char c : h) sum += c;
    // Writes six digits and a NUL over seven bytes, so the eighth keeps its space, the usual
    // layout of this field.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.data;
    // Pads the data to a full block: 5 bytes get 507 more. The outer modulo makes the padding 0,
    // not 512, when the size is already a multiple.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

std::string gzipOf(const std::string& data) {
  z_stream z{};
  // Window bits of 31 mean the largest window, 15, plus 16 to ask zlib for a gzip wrapper instead
  // of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // compressBound assumes the smaller zlib wrapper, so 64 bytes are added for the gzip one. The
  // output must fit at once, as deflate is called a single time with Z_FINISH.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(PackFormat, DetectAndResolve) {
  TempDir dir;
  const std::string tar = tarOf({{"a.txt", '0', "hello"}});
  writeFile(dir.path() / "plain.tar.gz", tar);  // a tar, whatever the name says
  writeFile(dir.path() / "model.bin", gzipOf(tar));
  // Too short to hold a 512-byte tar header, so the name has to decide. SHORT.TGZ shows that the
  // suffix is matched without regard to case.
  writeFile(dir.path() / "short.tar", std::string(100, 't'));
  writeFile(dir.path() / "SHORT.TGZ", "x");
  writeFile(dir.path() / "weights.safetensors", std::string(4000, 'w'));
  writeFile(dir.path() / "empty", "");
  fs::create_directories(dir.path() / "tree");
  struct Case {
    const char* name;
    const char* format;
  };
  const Case cases[] = {
      {"plain.tar.gz", "tar"}, {"model.bin", "tar_gz"},           {"short.tar", "tar"},
      {"SHORT.TGZ", "tar_gz"}, {"weights.safetensors", "single"}, {"empty", "single"},
      {"tree", "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = detectPackFormat(dir.path() / c.name);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, c.format);
  }
  // The stated format gives way to what is found in an existing file. It is used, trimmed, only
  // when the file is missing, and a blank one then leaves nothing to go by.
  EXPECT_EQ(*resolvePackFormat("tar_gz", dir.path() / "weights.safetensors"), "single");
  EXPECT_EQ(*resolvePackFormat(" tar_gz ", dir.path() / "missing"), "tar_gz");
  EXPECT_FALSE(resolvePackFormat(" ", dir.path() / "missing"));
}

class ExtractTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, whose name gives no hint of the format. It lies beside
  // dest(), so the directory's listing shows whatever an extraction leaves there.
  fs::path archive(const std::string& bytes) {
    const fs::path p = dir_.path() / "artifact.bin";
    writeFile(p, bytes);
    return p;
  }
  fs::path dest() const { return dir_.path() / "extracted"; }
  TempDir dir_;
};

TEST_F(ExtractTest, UnpacksTarAndTarGzWithSaneModes) {
  // The modes are picked for the checks below: 0400 gains owner write and becomes 0600, 04755
  // loses its set-user-ID bit, and the directory's 0750 stays. "deep/er/file" has no directory
  // entries of its own, so its parents must be created on the way.
  const std::string tar = tarOf({
      {"model/", '5', "", 0750},
      {"model/config.json", '0', "{}", 0400},
      {"model/run.sh", '0', "#!/bin/sh", 04755},
      {"deep/er/file", '0', "deep"},
      {"/etc/conf", '0', "absolute"},
      {"link", '2', "", 0777, "/etc/passwd"},
      {"hard", '1', "", 0644, "model/config.json"},
      {"fifo", '6', ""},
  });
  for (const auto& [format, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"tar", tar}, {"tar_gz", gzipOf(tar)}}) {
    SCOPED_TRACE(format);
    // A filled destination is reused without unpacking, so without this the second format would
    // only see the first one's files.
    fs::remove_all(dest());
    ASSERT_TRUE(materializeExtractedDir(archive(bytes), dest(), format));
    EXPECT_EQ(readFile(dest() / "model" / "config.json"), "{}");
    EXPECT_EQ(readFile(dest() / "deep" / "er" / "file"), "deep");
    // A leading "/" stays inside the destination.
    EXPECT_EQ(readFile(dest() / "etc" / "conf"), "absolute");
    // symlink_status does not follow the link. Plain exists would look at the target, /etc/passwd,
    // instead of the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "link")));
    EXPECT_FALSE(fs::exists(dest() / "fifo"));
    struct stat st {};
    ASSERT_EQ(::stat((dest() / "model" / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dest() / "model" / "run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit
    ASSERT_EQ(::stat((dest() / "model").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((dest() / "deep").c_str(), &st), 0);
    // The archive states no mode for this directory, so only the bits of 0755 are required and
    // others are tolerated.
    EXPECT_EQ(st.st_mode & 0755, 0755u);
    // Nothing of the temporary sibling stays.
    int siblings = 0;
    for (auto& e : fs::directory_iterator(dir_.path())) siblings += e.path() != dest() ? 1 : 0;
    EXPECT_EQ(siblings, 1);  // artifact.bin
  }
}

TEST_F(ExtractTest, HostileArchivesLeaveNothing) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // The first case puts a good file before the bad one, so it also shows that members already
  // unpacked are thrown away with the rest.
  const std::vector<Case> cases = {
      {"parent", {{"ok.txt", '0', "fine"}, {"../evil", '0', "evil"}}},
      {"absolute parent", {{"/../evil", '0', "evil"}}},
      {"nested parent", {{"a/../../evil", '0', "evil"}}},
      {"directory escape", {{"../evil-dir/", '5', ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    auto r = materializeExtractedDir(archive(tarOf(c.entries)), dest(), "tar");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("invalid tar entry"));
    EXPECT_FALSE(fs::exists(dest()));
    // The escaping names are looked for next to the destination and one level further up.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil-dir"));
  }
  // A damaged archive: the partial tree is not kept, so a later pull unpacks again.
  std::string cut = gzipOf(tarOf({{"big", '0', patternBytes(100000)}}));
  // Half of a gzip stream ends in the middle of the data, so the error appears only after
  // unpacking has begun.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(materializeExtractedDir(archive(cut), dest(), "tar_gz"));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ExtractTest, FilledDirectoryIsReusedAndFormatsChecked) {
  writeFile(dest() / "kept.bin", "kept");
  // Succeeds although the file is no archive, which shows that a destination with content is
  // accepted before the archive is read.
  ASSERT_TRUE(materializeExtractedDir(archive("not even an archive"), dest(), "tar"));
  EXPECT_EQ(readFile(dest() / "kept.bin"), "kept");
  // The destination is still filled here, so the format must be checked ahead of the reuse.
  auto r = materializeExtractedDir(archive("x"), dest(), "single");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not an archive format: single");
  // An empty directory left behind is filled.
  fs::remove_all(dest());
  fs::create_directories(dest());
  ASSERT_TRUE(materializeExtractedDir(archive(tarOf({{"w", '0', "w"}})), dest(), "tar"));
  EXPECT_EQ(readFile(dest() / "w"), "w");
}

TEST(CacheLayout, PathsAndLocks) {
  // The root is shared by the whole process and is trimmed when set. Setting it to an empty string
  // below brings back the default, which also keeps this path out of later tests.
  setCacheRoot(" /data/model-cache ");
  EXPECT_EQ(cacheRoot(), "/data/model-cache");
  EXPECT_EQ(defaultArtifactPath("m1").string(), "/data/model-cache/m1/artifact.bin");
  EXPECT_EQ(piecesDir("m1").string(), "/data/model-cache/m1/.pieces-m1");
  EXPECT_EQ(extractedCacheDir("m1").string(), "/data/model-cache/m1/extracted");
  setCacheRoot("");
  EXPECT_EQ(cacheRoot(), "data/model-cache");

  ArtifactLocks locks;
  // The lock is held for as long as the returned value lives. It is per name, so m2 stays free
  // while m1 is taken.
  auto held = core::runBlocking(locks.acquire(core::Context(), "m1"));
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.tryAcquire("m1"));
  EXPECT_TRUE(locks.tryAcquire("m2"));
  // Waiting for a held lock ends with the context's deadline instead of blocking for good.
  auto waited = core::runBlocking(locks.acquire(core::Context().withTimeout(100ms), "m1"));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), core::Errc::kDeadlineExceeded);
  { auto released = std::move(*held); }
  // Free again, because the lock was moved into a local whose scope has just closed.
  EXPECT_TRUE(locks.tryAcquire("m1"));
}

}  // namespace
}  // namespace agent::modelp2p
