// The host copies of the terminal programs: which ttyd copy is trusted (digest on every use,
// size rules as extra rules), downloads from the configured sources in order, the private
// cache folder, and the carried termpipe replacing any other cached copy.

#include "terminal/host_cache.hpp"

#include <sys/stat.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "unit/terminal/test_support.hpp"

namespace agent::terminal {
namespace {

namespace fs = std::filesystem;
using testing::LocalServer;
using testing::TempDir;

std::string bytes(std::size_t n, char fill) { return std::string(n, fill); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class HostCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_NE(server_.start(), 0);
    settings_.cache_dir = dir_.path() / "cache";
    settings_.timings = testing::fastTimings();
  }

  core::Result<fs::path> ensureTtyd() {
    return core::runBlocking(ensureCachedTtydBinary(core::Context(), settings_));
  }

  TempDir dir_;
  LocalServer server_;
  TerminalSettings settings_;
};

TEST_F(HostCache, DownloadOfExactly500000BytesWithTheDigestIsKept) {
  const std::string body = bytes(500000, 'x');
  std::atomic<int> hits{0};
  server_.serve("/ttyd", 200, body, &hits);
  settings_.mirror_url = server_.url("/ttyd");
  settings_.sha256 = core::sha256Hex(body);

  auto got = ensureTtyd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, settings_.cache_dir / "ttyd.x86_64");
  EXPECT_EQ(core::readFile(*got).value_or(""), body);
  EXPECT_EQ(modeOf(*got), 0755u);
  EXPECT_EQ(modeOf(settings_.cache_dir), 0700u);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(settings_.cache_dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // ...but a cached copy of exactly 500,000 bytes is not used: it is fetched again.
  auto again = ensureTtyd();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(hits.load(), 2);
}

TEST_F(HostCache, CachedCopyIsUsedOnlyWithTheDigest) {
  const std::string good = bytes(600000, 'g');
  std::atomic<int> hits{0};
  server_.serve("/ttyd", 200, good, &hits);
  settings_.mirror_url = server_.url("/ttyd");
  settings_.sha256 = core::sha256Hex(good);
  ASSERT_TRUE(ensureTtyd());
  ASSERT_TRUE(ensureTtyd());
  EXPECT_EQ(hits.load(), 1);  // the verified cached copy served the second call

  // A cached copy replaced behind the agent's back is not used.
  const fs::path cached = settings_.cache_dir / "ttyd.x86_64";
  ASSERT_TRUE(core::writeFileAtomic(cached, bytes(700000, 'e'), 0755));
  auto got = ensureTtyd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(hits.load(), 2);
  EXPECT_EQ(core::readFile(cached).value_or(""), good);
}

TEST_F(HostCache, CopiesBesideTheExecutableNeedTheDigestToo) {
  const std::string good = bytes(600000, 'g');
  settings_.exe_dir = dir_.path() / "exe";
  fs::create_directories(*settings_.exe_dir / "bin");
  settings_.sha256 = core::sha256Hex(good);
  // A wrong copy beside the executable is skipped; the one in "bin" is used.
  ASSERT_TRUE(core::writeFileAtomic(*settings_.exe_dir / "ttyd.x86_64", bytes(600000, 'w'), 0755));
  ASSERT_TRUE(core::writeFileAtomic(*settings_.exe_dir / "bin" / "ttyd.x86_64", good, 0755));
  auto got = ensureTtyd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, *settings_.exe_dir / "bin" / "ttyd.x86_64");
}

TEST_F(HostCache, SourcesAreTriedInOrderAndTheLastFailureIsReported) {
  const std::string good = bytes(520000, 'u');
  std::atomic<int> mirror_hits{0};
  server_.serve("/mirror", 200, bytes(520000, 'm'), &mirror_hits);  // wrong digest
  server_.serve("/upstream", 200, good);
  server_.serve("/small", 200, bytes(499999, 's'));
  server_.serve("/gone", 404, "not here");
  settings_.sha256 = core::sha256Hex(good);

  settings_.mirror_url = server_.url("/mirror");
  settings_.upstream_url = server_.url("/upstream?token=secret");
  auto got = ensureTtyd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(mirror_hits.load(), 1);
  EXPECT_EQ(core::readFile(*got).value_or(""), good);
  fs::remove(*got);

  struct Case {
    const char* name;
    std::string mirror;
    std::string upstream;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"digest mismatch", server_.url("/gone"), server_.url("/mirror"),
       server_.url("/mirror") + ": sha256 mismatch (got " + core::sha256Hex(bytes(520000, 'm')) +
           ")"},
      {"short body", server_.url("/mirror"), server_.url("/small?token=secret"),
       server_.url("/small") + ": incomplete download"},
      {"http status", server_.url("/mirror"), server_.url("/gone"),
       server_.url("/gone") + ": HTTP 404"},
      {"no source", "", "", "ttyd download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.mirror_url = c.mirror;
    settings_.upstream_url = c.upstream;
    auto failed = ensureTtyd();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.want);
    EXPECT_FALSE(fs::exists(settings_.cache_dir / "ttyd.x86_64"));
  }
}

TEST_F(HostCache, NoDigestTrustsNothing) {
  const std::string body = bytes(600000, 'x');
  std::atomic<int> hits{0};
  server_.serve("/ttyd", 200, body, &hits);
  settings_.mirror_url = server_.url("/ttyd");
  settings_.exe_dir = dir_.path();
  ASSERT_TRUE(core::writeFileAtomic(dir_.path() / "ttyd.x86_64", body, 0755));
  auto got = ensureTtyd();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "ttyd_sha256 is not set: no downloaded or cached ttyd copy is accepted");
  EXPECT_EQ(hits.load(), 0);  // nothing is downloaded for nothing
}

TEST_F(HostCache, CarriedTermpipeReplacesAnyOtherCachedCopy) {
  const std::string carried = bytes(60000, 't');
  settings_.termpipe = carried;
  const fs::path cached = settings_.cache_dir / "termpipe";
  fs::create_directories(settings_.cache_dir);
  // A copy of another build, bigger than the old size rule's threshold.
  ASSERT_TRUE(core::writeFileAtomic(cached, bytes(250000, 'o'), 0755));
  auto got = ensureCachedTermpipeBinary(settings_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cached);
  EXPECT_EQ(core::readFile(cached).value_or(""), carried);
  EXPECT_EQ(modeOf(cached), 0755u);

  // An equal copy is left as it is (same file).
  struct stat before {};
  ASSERT_EQ(::stat(cached.c_str(), &before), 0);
  ASSERT_TRUE(ensureCachedTermpipeBinary(settings_));
  struct stat after {};
  ASSERT_EQ(::stat(cached.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A 150,000-byte copy (the old "too small" case) is replaced as well.
  ASSERT_TRUE(core::writeFileAtomic(cached, bytes(150000, 's'), 0755));
  ASSERT_TRUE(ensureCachedTermpipeBinary(settings_));
  EXPECT_EQ(core::readFile(cached).value_or(""), carried);

  settings_.termpipe = {};
  auto none = ensureCachedTermpipeBinary(settings_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "termpipe source/embed missing; rebuild agent with embed/termpipe");
}

TEST_F(HostCache, CacheFolderIsPrivateAndNoLink) {
  const fs::path dir = dir_.path() / "c";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensureCacheDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(dir, link);
  EXPECT_FALSE(ensureCacheDir(link));
}

}  // namespace
}  // namespace agent::terminal
