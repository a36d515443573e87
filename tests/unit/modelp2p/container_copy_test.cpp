// Where an artifact lands in a container and how long its copy may take.

#include "modelp2p/container_copy.hpp"

#include <gtest/gtest.h>

#include "p2p_test_support.hpp"

namespace agent::modelp2p {
namespace {

using namespace testing;

TEST(ContainerDest, ByFormatTargetAndName) {
  struct Case {
    const char* format;
    const char* target;
    const char* name;
    const char* dest;
  };
  // For "single" or an empty format, a trailing slash means a directory that receives the last
  // part of the name, so "/w/" and "org/m/" give /w/m, with artifact.bin when no usable name is
  // left. Without the slash the target is the file itself. For the other formats the target is a
  // directory, and the name is ignored.
  const Case cases[] = {
      {"single", "/workspace/models/", "org/model.safetensors",
       "/workspace/models/model.safetensors"},
      {"single", "", "org/model.safetensors", "/workspace/models"},
      {"single", "  ", "m", "/workspace/models"},
      {"single", "/w/file.bin", "org/m", "/w/file.bin"},
      {"single", "/w/", "org/m/", "/w/m"},
      {"single", "/w/", "", "/w/artifact.bin"},
      {"single", "/w/", ".", "/w/artifact.bin"},
      {"", "/w/", "x", "/w/x"},
      {"dir", "/workspace/models/", "n", "/workspace/models"},
      {" tar ", "/a/b/", "n", "/a/b"},
      {"tar_gz", "", "n", "/workspace/models"},
      {"dir", "/", "n", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + "|" + c.target + "|" + c.name);
    EXPECT_EQ(resolveContainerDest(c.format, c.target, c.name), c.dest);
  }
}

TEST(ContainerDest, CleanPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The work is purely on the text. ".." cannot climb above the root, but a relative path keeps
  // what it cannot resolve: a/../../b becomes ../b.
  const Case cases[] = {
      {"/a/b/../c/./d//", "/a/c/d"}, {"/../..", "/"}, {"a/../../b", "../b"},
      {"relative/x", "relative/x"},  {"", "."},       {"/it's here", "/it's here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanContainerPath(c.in), c.out);
  }
}

TEST(CopyTimeout, GrowsWithSizeWithinBounds) {
  struct Case {
    std::int64_t bytes;
    std::int64_t seconds;
  };
  // Between the bounds the limit grows by about 307 seconds per GiB. 100 MiB would come to some 30
  // seconds and is raised to 180; 8 GiB would pass 2400 and is cut there. The shifts use LL
  // because these sizes overflow an int.
  const Case cases[] = {
      {-5, 180},        {0, 180},          {100LL << 20, 180}, {1LL << 30, 306},
      {2LL << 30, 613}, {7LL << 30, 2149}, {8LL << 30, 2400},  {1LL << 40, 2400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(copyTimeoutForSize(c.bytes).count(), c.seconds);
  }
}

TEST(CopyTimeout, DirectorySizeIsItsFilesTotal) {
  TempDir dir;
  writeFile(dir.path() / "a.bin", std::string(3000, 'a'));
  writeFile(dir.path() / "sub" / "b.bin", std::string(5000, 'b'));
  // 3000 + 5000 bytes: subdirectories are followed, and only file contents count.
  EXPECT_EQ(hostCopySize(dir.path()), 8000);
  EXPECT_EQ(hostCopySize(dir.path() / "a.bin"), 3000);
  // A missing path counts as 0 instead of an error, a size for which copyTimeoutForSize gives its
  // minimum.
  EXPECT_EQ(hostCopySize(dir.path() / "missing"), 0);
  EXPECT_EQ(stagedArchiveName("/cache/m/artifact.bin"), "orvane-pull-artifact.bin");
  // The root has no last component to use, so a fixed name takes its place.
  EXPECT_EQ(stagedArchiveName("/"), "orvane-pull-artifact.tar");
}

}  // namespace
}  // namespace agent::modelp2p
