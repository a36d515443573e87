/*
 * Checks how paths sent by a client become absolute paths under /workspace, or are refused with
 * kInvalidArgument, and how the slash-path cleaning resolves dots and repeated slashes.
 */
#include "workspace/container_path.hpp"

#include <gtest/gtest.h>

namespace agent::workspace {
namespace {

TEST(SafeContainerPath, MapsClientPathsIntoTheWorkspaceOrRefusesThem) {
  struct Case {
    std::string in;
    std::string want;  // container path, or the error text
    bool ok;
  };
  // Backslashes count as separators and outer blanks are dropped. "a/.." resolves to the workspace
  // itself and is an invalid path, while "a/../../b" climbs above it and is an escape. A leading
  // ".." is refused even in a plain name such as "..data", whereas "data..bin" passes.
  const std::vector<Case> cases = {
      {"notes.txt", "/workspace/notes.txt", true},
      {"/notes.txt", "/workspace/notes.txt", true},
      {"  dir/notes.txt \n", "/workspace/dir/notes.txt", true},
      {"a\\b.txt", "/workspace/a/b.txt", true},
      {"a/./b//c.txt", "/workspace/a/b/c.txt", true},
      {"a/x/../b.txt", "/workspace/a/b.txt", true},
      {"dir with space/a b.txt", "/workspace/dir with space/a b.txt", true},
      {"data..bin", "/workspace/data..bin", true},
      {"//etc/passwd", "/workspace/etc/passwd", true},  // still inside: one slash too many
      {"../etc/passwd", "path escapes workspace", false},
      {"..data", "path escapes workspace", false},
      {"a/../../b", "path escapes workspace", false},
      {"..\\..\\x", "path escapes workspace", false},
      {"..", "path escapes workspace", false},
      {"/", "invalid path", false},
      {".", "invalid path", false},
      {"", "invalid path", false},
      {"   ", "invalid path", false},
      {"a/..", "invalid path", false},
      {"//", "invalid path", false},
      {std::string("a\0b", 3), "invalid path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: [" + c.in + "]");
    auto got = safeContainerPath(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(got.error().code(), core::Errc::kInvalidArgument);
    }
  }
}

// Cleaning works on the text alone. A relative path keeps the ".." it cannot resolve, so "a/../.."
// becomes "..", but at the root there is nothing above and "/../a" becomes "/a". An empty path
// becomes ".".
TEST(SafeContainerPath, CleansLikeSlashPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},           {"a//b", "a/b"},   {"./a", "a"},
      {"a/b/..", "a"},     {"../a", "../a"},  {"/../a", "/a"},
      {"/", "/"},          {"a/../..", ".."}, {"a/b/../../c", "c"},
      {"/a/./b/", "/a/b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanSlashPath(in), want);
  }
}

}  // namespace
}  // namespace agent::workspace
