/*
 * Checks a streaming tar writer and reader against libarchive-backed helpers, in both directions.
 * Archives assembled from a header, data and trailer are parsed by `engine::readTar`, while
 * archives from `engine::buildTar` are pushed through `FirstFileReader` in pieces of varying size.
 * Every streamed read goes through `firstFile`, which turns feed and finish errors into one
 * result, so tests can compare either the bytes or the exact message.
 */
#include "workspace/tar_stream.hpp"

#include <gtest/gtest.h>

#include "docker/engine/archive.hpp"

namespace agent::workspace {
namespace {

namespace engine = docker::engine;

engine::TarEntry entry(std::string name, engine::TarEntryType type, std::uint32_t mode,
                       std::string data, std::string link = {}) {
  engine::TarEntry e;
  e.name = std::move(name);
  e.type = type;
  e.mode = mode;
  e.data = std::move(data);
  e.link_target = std::move(link);
  return e;
}

// Reads `tar` through a FirstFileReader fed `piece` bytes at a time.
core::Result<std::string> firstFile(std::string_view tar, std::size_t piece,
                                    std::uint64_t max = 1 << 20) {
  std::string out;
  FirstFileReader reader(max, [&](std::string_view d) -> core::Result<void> {
    out.append(d);
    return core::ok();
  });
  // `piece` must not be zero, or `at` never advances. `substr` shortens the last piece by itself.
  for (std::size_t at = 0; at < tar.size(); at += piece) {
    auto fed = reader.feed(tar.substr(at, piece));
    if (!fed) return core::fail(fed.error());
  }
  // Truncation can only be judged here, since `feed` cannot know that no more bytes will follow.
  if (auto f = reader.finish(); !f) return core::fail(f.error());
  return out;
}

TEST(SingleFileTar, IsReadBackByLibarchiveForShortAndLongNames) {
  // The 100-character name exactly fills the tar header's name field; the 185-character one
  // overflows it.
  const std::vector<std::string> names = {"a.txt", "name with spaces.bin", std::string(100, 'x'),
                                          std::string(180, 'y') + ".long", "ünïcödé.txt"};
  for (const auto& name : names) {
    // Sizes sit around the 512-byte block: 512 needs no padding, while 1500 needs 36 bytes to
    // reach 1536.
    for (std::uint64_t size : {0ull, 1ull, 511ull, 512ull, 1500ull}) {
      SCOPED_TRACE(name + " / " + std::to_string(size));
      const std::string data(size, 'q');
      auto header = singleFileTarHeader(name, size, 0644, 1700000000);
      ASSERT_TRUE(header) << header.error().message();
      const std::string tar = *header + data + singleFileTarTrailer(size);
      EXPECT_EQ(tar.size() % kTarBlock, 0u);
      auto entries = engine::readTar(tar);
      ASSERT_TRUE(entries) << entries.error().message();
      ASSERT_EQ(entries->size(), 1u);
      EXPECT_EQ((*entries)[0].name, name);
      EXPECT_EQ((*entries)[0].type, engine::TarEntryType::kFile);
      EXPECT_EQ((*entries)[0].mode & 0777, 0644u);
      EXPECT_EQ((*entries)[0].data, data);
      EXPECT_EQ((*entries)[0].mtime, 1700000000);
      // And by our own reader.
      auto back = firstFile(tar, 7);
      // Pieces of 7 bytes do not divide 512, so block boundaries fall inside a piece.
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, data);
    }
  }
  EXPECT_FALSE(singleFileTarHeader("", 1, 0644, 0));
  // The explicit length 3 keeps the embedded NUL; the bare literal would stop at "a".
  EXPECT_FALSE(singleFileTarHeader(std::string("a\0b", 3), 1, 0644, 0));
}

TEST(FirstFileReader, ReadsTheFirstEntryOfArchivesBuiltByLibarchive) {
  const std::string long_name = "dir/" + std::string(150, 'n') + ".txt";  // pax path record
  std::string payload;
  // Multiplying by 7 cycles through all 256 byte values, NUL included, so text-style handling of
  // the data would show up.
  for (int i = 0; i < 3000; ++i) payload += static_cast<char>(i * 7);
  auto tar = engine::buildTar({entry(long_name, engine::TarEntryType::kFile, 0600, payload),
                               entry("second.txt", engine::TarEntryType::kFile, 0644, "other")});
  ASSERT_TRUE(tar) << tar.error().message();
  // Covers single bytes, pieces that straddle blocks, exact blocks and the whole archive at once.
  // "other" from the second entry must never reach the output.
  for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{512}, tar->size()}) {
    SCOPED_TRACE(piece);
    auto got = firstFile(*tar, piece);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, payload);
  }
}

TEST(FirstFileReader, RefusesWhatIsNotOneRegularFile) {
  auto dir = engine::buildTar({entry("d/", engine::TarEntryType::kDirectory, 0755, "")});
  ASSERT_TRUE(dir);
  auto link =
      engine::buildTar({entry("l", engine::TarEntryType::kSymlink, 0777, "", "/etc/passwd")});
  ASSERT_TRUE(link);
  auto big =
      engine::buildTar({entry("big", engine::TarEntryType::kFile, 0644, std::string(2000, 'b'))});
  ASSERT_TRUE(big);
  auto ok =
      engine::buildTar({entry("f", engine::TarEntryType::kFile, 0644, std::string(1000, 'f'))});
  ASSERT_TRUE(ok);
  std::string corrupt = *ok;
  corrupt[10] ^= 0x55;  // inside the name: the checksum no longer matches

  struct Case {
    std::string name;
    std::string tar;
    std::string error;
  };
  // 1024 zero bytes are just the two-block end marker. With a 512-byte header, 1024 bytes of
  // padded data and that marker, `ok` is 2560 bytes; dropping 1500 leaves 1060, ending 548 bytes
  // into the data.
  const std::vector<Case> cases = {
      {"directory", *dir, "not a regular file"},
      {"symlink", *link, "not a regular file"},
      {"over the limit", *big, "file too large"},
      {"damaged header", corrupt, "tar header: invalid checksum"},
      {"empty archive", std::string(1024, '\0'), "tar header: archive holds no entry"},
      {"cut in the data", ok->substr(0, ok->size() - 1500), "tar read: unexpected end of archive"},
      {"cut in the header", ok->substr(0, 100), "tar header: unexpected end of archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1024-byte limit rejects the 2000-byte file but admits the 1000-byte one, so cases
    // derived from `ok` fail for their own reason.
    auto got = firstFile(c.tar, 64, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace agent::workspace
