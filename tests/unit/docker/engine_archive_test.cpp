/*
 * Packs entries into tar archives, reads them back and compares, both for archives built whole in
 * memory and for those streamed from files on disk. The streaming tests pull a BodySource piece by
 * piece; drain joins the pieces up to the empty one that marks the end, and readTar then checks
 * the result. Damaged, cut, oversized and missing input must come back as an error result with a
 * particular code. Files on disk live in a TempDir, removed when the test's scope ends.
 */
#include "docker/engine/archive.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/async.hpp"

namespace agent::docker::engine {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/engine-archive-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EngineArchive, BuildsAndReadsBackEveryEntryKind) {
  std::vector<TarEntry> in(4);
  in[0].name = "bin/";
  in[0].type = TarEntryType::kDirectory;
  in[0].mode = 0755;
  in[1].name = "bin/ttyd";
  // The length 6 keeps the NUL inside the literal, and the break after \x7f stops the E from being
  // read as another hex digit. With the 5000 bytes that follow, the size is 5006, which is no
  // multiple of 512 and so needs padding.
  in[1].data = std::string(
                   "\x7f"
                   "ELF\0\x01",
                   6) +
               std::string(5000, 'z');
  in[1].mode = 0755;
  in[1].mtime = 1700000000;
  in[2].name = "bin/sh-link";
  in[2].type = TarEntryType::kSymlink;
  in[2].link_target = "/bin/busybox";
  in[3].name = std::string(150, 'n') + "/long-name.txt";  // needs the pax form
  in[3].data = "";
  auto tar = buildTar(in);
  ASSERT_TRUE(tar.has_value()) << tar.error().message();
  EXPECT_EQ(tar->size() % 512, 0u);
  auto out = readTar(*tar);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 4u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(in[i].name);
    EXPECT_EQ((*out)[i].name, in[i].name);
    EXPECT_EQ((*out)[i].type, in[i].type);
    EXPECT_EQ((*out)[i].data, in[i].data);
    EXPECT_EQ((*out)[i].link_target, in[i].link_target);
  }
  EXPECT_EQ((*out)[1].mode, 0755u);
  EXPECT_EQ((*out)[1].mtime, 1700000000);
  EXPECT_EQ((*out)[1].size, 5006);

  auto single = singleFileTar("termpipe", "bytes", 0755);
  ASSERT_TRUE(single.has_value());
  auto back = readTar(*single);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].name, "termpipe");
  EXPECT_EQ((*back)[0].mode, 0755u);

  std::vector<TarEntry> unnamed(1);
  EXPECT_EQ(buildTar(unnamed).error().code(), core::Errc::kInvalidArgument);
}

TEST(EngineArchive, ReadLimitsAndDamage) {
  std::vector<TarEntry> many(5);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].name = "f" + std::to_string(i);
    many[i].data = std::string(1000, 'a');
  }
  auto tar = buildTar(many);
  ASSERT_TRUE(tar.has_value());
  auto too_many = readTar(*tar, ReadTarLimits{4, 1 << 20});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().code(), core::Errc::kTooLarge);
  auto too_big = readTar(*tar, ReadTarLimits{100, 4500});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code(), core::Errc::kTooLarge);
  // Both limits are inclusive, and the byte limit counts file data only: five entries of 1000
  // bytes pass at exactly 5 and 5000, though headers and padding make the archive larger.
  EXPECT_TRUE(readTar(*tar, ReadTarLimits{5, 5000}).has_value());

  std::string damaged = *tar;
  damaged[148] ^= 0x55;  // header checksum of the first entry
  auto bad = readTar(damaged);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), core::Errc::kProtocol);
  // 700 bytes hold the first 512-byte header and 188 of that file's 1000 bytes.
  auto cut = readTar(std::string_view(*tar).substr(0, 700));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code(), core::Errc::kProtocol);
}

std::string drain(BodySource& source, std::size_t* pieces, std::size_t* largest) {
  std::string all;
  for (;;) {
    auto piece = core::runBlocking(source.next());
    // ASSERT_ macros need a void function, so a failure is only recorded here and the loop then
    // ends with what was read so far.
    EXPECT_TRUE(piece.has_value()) << (piece ? "" : piece.error().message());
    if (!piece || piece->empty()) break;
    ++*pieces;
    *largest = std::max(*largest, piece->size());
    all += *piece;
  }
  return all;
}

TEST(EngineArchive, StreamsHostTreesInBoundedPieces) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "model" / "shards");
  // At 70 KiB a piece at most, 1048579 bytes need at least 15 pieces, and the odd 3 bytes force
  // padding.
  std::string big(1024 * 1024 + 3, 'q');
  std::ofstream(tmp.path() / "model" / "shards" / "w.bin", std::ios::binary) << big;
  std::ofstream(tmp.path() / "model" / "config.json") << "{}";
  std::ofstream(tmp.path() / "single.txt") << "one";
  fs::create_symlink("config.json", tmp.path() / "model" / "link");
  fs::permissions(tmp.path() / "single.txt", fs::perms(0750));

  // An empty archive name makes the file go in under its own base name, single.txt.
  auto source = tarHostPaths(
      {{(tmp.path() / "model").string(), "models/m1"}, {(tmp.path() / "single.txt").string(), ""}});
  ASSERT_TRUE(source.has_value());
  std::size_t pieces = 0, largest = 0;
  std::string tar = drain(**source, &pieces, &largest);
  EXPECT_GT(pieces, 10u);
  EXPECT_LE(largest, 70u * 1024);
  auto entries = readTar(tar);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::map<std::string, TarEntry> by_name;
  for (auto& e : *entries) by_name[e.name] = e;
  ASSERT_TRUE(by_name.count("models/m1/"));
  EXPECT_EQ(by_name["models/m1/"].type, TarEntryType::kDirectory);
  EXPECT_EQ(by_name["models/m1/shards/w.bin"].data, big);
  EXPECT_EQ(by_name["models/m1/config.json"].data, "{}");
  EXPECT_EQ(by_name["models/m1/link"].type, TarEntryType::kSymlink);
  EXPECT_EQ(by_name["models/m1/link"].link_target, "config.json");
  EXPECT_EQ(by_name["single.txt"].data, "one");
  EXPECT_EQ(by_name["single.txt"].mode, 0750u);

  auto missing = tarHostPaths({{(tmp.path() / "absent").string(), "x"}});
  ASSERT_TRUE(missing.has_value());
  // Creating the source does not report the missing path; the first read does.
  auto first = core::runBlocking((*missing)->next());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code(), core::Errc::kNotFound);
}

TEST(EngineArchive, FileShrinkingWhileStreamedFailsTheUpload) {
  TempDir tmp;
  fs::path file = tmp.path() / "grows-then-shrinks.bin";
  std::ofstream(file, std::ios::binary) << std::string(300000, 'a');
  auto source = tarHostPaths({{file.string(), "f"}});
  ASSERT_TRUE(source.has_value());
  // First piece: header and the first read; then the file is cut short.
  auto first = core::runBlocking((*source)->next());
  ASSERT_TRUE(first.has_value());
  // The header already sent announced 300000 bytes, so the source can neither end early nor go on.
  fs::resize_file(file, 1000);
  Result<std::string> piece = std::string("x");
  while (piece && !piece->empty()) piece = core::runBlocking((*source)->next());
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().code(), core::Errc::kIo);
  EXPECT_NE(piece.error().message().find("file changed while read"), std::string::npos);
}

}  // namespace
}  // namespace agent::docker::engine
