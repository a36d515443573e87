/*
 * Checks how lines of modification time, size and path become file entries, and how those entries
 * are written as JSON. The parser takes output in pieces of any size, holds back an unfinished
 * line until the rest arrives, and skips lines it cannot use.
 */
#include <gtest/gtest.h>

#include "workspace/container_files.hpp"

namespace agent::workspace {
namespace {

TEST(ListingLine, ParsesStatOutputAndSkipsWhatItCannotUse) {
  struct Case {
    std::string line;
    std::optional<RemoteFileInfo> want;
  };
  // A size of 268435456 is still accepted and one byte more drops the entry. Blanks inside or
  // before a name belong to the name, so only the first one after the size separates.
  const std::vector<Case> cases = {
      {"1700000000 12 /workspace/a.txt", RemoteFileInfo{"a.txt", 1700000000, 12}},
      {"  1700000000 12 /workspace/dir/b c.txt  ", RemoteFileInfo{"dir/b c.txt", 1700000000, 12}},
      {"1 0 /workspace/  two  spaces", RemoteFileInfo{"  two  spaces", 1, 0}},
      {"1 268435456 /workspace/max.bin", RemoteFileInfo{"max.bin", 1, 268435456}},
      {"1 5 /elsewhere/x", RemoteFileInfo{"elsewhere/x", 1, 5}},
      {"1 268435457 /workspace/huge.bin", std::nullopt},
      {"x 5 /workspace/a", std::nullopt},
      {"1 5x /workspace/a", std::nullopt},
      {"1 -5 /workspace/a", std::nullopt},
      {"1 5", std::nullopt},
      {"1 5 /workspace/", std::nullopt},
      {"1 5 /workspace/a/../b", std::nullopt},
      {"1 5 /workspace/..hidden", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.line + "]");
    EXPECT_EQ(parseListingLine(c.line), c.want);
  }
}

TEST(ListingParser, SplitsLinesAcrossPiecesAndKeepsOrder) {
  const std::string out =
      "10 1 /workspace/z.txt\n20 2 /workspace/a b.txt\nbroken line\n30 3 /workspace/last";
  // Pieces of one byte split every line at every position; the full size feeds all at once. The
  // last line has no newline, so finish must deliver it.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, out.size()}) {
    SCOPED_TRACE(piece);
    ListingParser p;
    for (std::size_t at = 0; at < out.size(); at += piece) p.feed(out.substr(at, piece));
    EXPECT_EQ(p.finish(),
              (std::vector<RemoteFileInfo>{{"z.txt", 10, 1}, {"a b.txt", 20, 2}, {"last", 30, 3}}));
  }
  // An overlong line is dropped whole, and the line after it is still read.
  ListingParser p;
  p.feed(std::string(ListingParser::kMaxLine + 10, 'x') + "\n1 1 /workspace/after\n");
  EXPECT_EQ(p.finish(), (std::vector<RemoteFileInfo>{{"after", 1, 1}}));
}

TEST(ListingJson, EmptyIsNullAndEntriesKeepTheirKeyOrder) {
  EXPECT_EQ(encodeListing({}), "{\"files\":null}\n");
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(encodeListing({{"a b.txt", 1700000000, 5}, {std::string("bad\xff", 4), 1, 2}}),
            "{\"files\":[{\"path\":\"a b.txt\",\"mtime\":1700000000,\"size\":5},"
            "{\"path\":\"bad\xef\xbf\xbd\",\"mtime\":1,\"size\":2}]}\n");
}

}  // namespace
}  // namespace agent::workspace
