/*
 * Drives PullStreamDecoder with hand-written engine answers, cut into pieces of many sizes, and
 * compares the records that come out. A decoder carries the unfinished object from one feed to the
 * next, so each stream gets a decoder of its own, is fed in order and is closed with finish, which
 * reports an object left open. The last test covers how an image reference is split into
 * repository and tag.
 */
#include "docker/engine/pull_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::docker::engine {
namespace {

// The answer of a pull by digest from a local registry, as the engine writes it.
const std::string kPullAnswer =
    "{\"status\":\"Pulling from tb/pull\",\"id\":\"127.0.0.1:5000/tb/pull@sha256:fa45\"}\r\n"
    "{\"status\":\"Pulling fs layer\",\"progressDetail\":{},\"id\":\"f7f894278f98\"}\r\n"
    "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":36445,\"total\":1069503},"
    "\"progress\":\"[=\\u003e   ]  36.45kB/1.07MB\",\"id\":\"f7f894278f98\"}\r\n"
    "{\"status\":\"Pull complete\",\"progressDetail\":{},\"id\":\"f7f894278f98\"}\r\n"
    "{\"status\":\"Digest: sha256:fa45\"}\r\n"
    "{\"status\":\"Status: Downloaded newer image for 127.0.0.1:5000/tb/pull@sha256:fa45\"}\r\n";

TEST(EnginePullStream, DecodesObjectsSplitAnywhere) {
  // Size 1 cuts inside escapes and between CR and LF; 1000 and 100000 exceed the whole answer, so
  // one feed must return all six objects.
  for (std::size_t piece : {1, 2, 5, 17, 64, 1000, 100000}) {
    SCOPED_TRACE(piece);
    PullStreamDecoder d;
    std::vector<PullProgress> all;
    for (std::size_t pos = 0; pos < kPullAnswer.size(); pos += piece) {
      auto got = d.feed(std::string_view(kPullAnswer).substr(pos, piece));
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // One feed may complete no object or several, so the results are gathered before they are
      // counted.
      all.insert(all.end(), got->begin(), got->end());
    }
    EXPECT_TRUE(d.finish().has_value());
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].status, "Pulling from tb/pull");
    EXPECT_EQ(all[0].id, "127.0.0.1:5000/tb/pull@sha256:fa45");
    EXPECT_EQ(all[2].current, 36445);
    EXPECT_EQ(all[2].total, 1069503);
    EXPECT_EQ(all[2].progress, "[=>   ]  36.45kB/1.07MB");
    EXPECT_EQ(all[5].status,
              "Status: Downloaded newer image for 127.0.0.1:5000/tb/pull@sha256:fa45");
    for (const auto& p : all) EXPECT_TRUE(p.error.empty() && p.error_message.empty());
  }
}

TEST(EnginePullStream, ErrorObjectsAndBrokenStreams) {
  PullStreamDecoder d;
  // Nothing separates the two objects, so the decoder has to find the end of an object by its
  // closing brace, not by a line break.
  auto got = d.feed(
      "{\"stream\":\"step 1\\n\"}{\"errorDetail\":{\"message\":\"unknown blob\",\"code\":7},"
      "\"error\":\"unknown blob\"}\n");
  // An error told by the engine is ordinary data: feed succeeds and the record carries the text
  // and code.
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].stream, "step 1\n");
  EXPECT_EQ((*got)[1].error, "unknown blob");
  EXPECT_EQ((*got)[1].error_message, "unknown blob");
  EXPECT_EQ((*got)[1].error_code, 7);

  PullStreamDecoder garbage;
  auto bad = garbage.feed("<html>proxy error</html>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), core::Errc::kProtocol);
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left free.
  EXPECT_EQ(bad.error().message().rfind("parse pull progress: ", 0), 0u);

  PullStreamDecoder array;
  // Valid JSON is not enough: each top-level value must be an object.
  EXPECT_FALSE(array.feed("[1,2]").has_value());

  PullStreamDecoder cut;
  // An open object is no error while more bytes may come; only finish can tell that the stream was
  // cut.
  ASSERT_TRUE(cut.feed("{\"status\":\"Pulling").has_value());
  auto end = cut.finish();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().code(), core::Errc::kProtocol);

  PullStreamDecoder huge;
  // This object never closes, so the cap must act on the bytes held so far; waiting for the
  // closing brace would let the buffer grow without end.
  std::string long_object = "{\"status\":\"" + std::string(1100000, 'a');
  auto over = huge.feed(long_object);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), core::Errc::kProtocol);
}

// The 1 MiB cap of one object holds however the stream is cut: a whole answer in one piece
// is held to it as much as one that arrives byte by byte.
TEST(EnginePullStream, ObjectCapDoesNotDependOnThePieces) {
  constexpr std::size_t kCap = 1024 * 1024;
  // Builds an object of exactly size bytes: 11 for the head, 2 for the closing quote and brace,
  // the rest filler. For kCap that is 1048563 letters. A size below 13 would wrap the unsigned
  // subtraction.
  const auto object = [](std::size_t size) {
    const std::string head = "{\"status\":\"";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case& c : {Case{kCap, true}, Case{kCap + 1, false}, Case{3 * kCap, false}}) {
    // The small neighbours show that the cap counts per object: with kCap the stream is 1048600
    // bytes long and still passes.
    const std::string stream = "{\"id\":\"x\"}\r\n" + object(c.size) + "\r\n{\"id\":\"y\"}\r\n";
    for (std::size_t piece : {stream.size(), std::size_t{4096}, std::size_t{7}}) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(piece));
      PullStreamDecoder d;
      std::size_t objects = 0;
      bool ok = true;
      for (std::size_t pos = 0; pos < stream.size() && ok; pos += piece) {
        auto got = d.feed(std::string_view(stream).substr(pos, piece));
        ok = got.has_value();
        if (ok) objects += got->size();
      }
      EXPECT_EQ(ok, c.ok);
      // For a refused stream the count is not checked, since a failing feed returns no records and
      // the pieces decide what came before it.
      if (c.ok) {
        EXPECT_EQ(objects, 3u);
        EXPECT_TRUE(d.finish().has_value());
      }
    }
  }
}

TEST(EnginePullStream, SplitsReferencesForThePullAndTagCalls) {
  struct Case {
    std::string ref;
    std::string repo;
    std::string tag;
  };
  std::string d = "sha256:" + std::string(64, 'a');
  std::vector<Case> pull = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"127.0.0.1:5000/tb/pull", "127.0.0.1:5000/tb/pull", "latest"},
      {"127.0.0.1:5000/tb/pull:v2", "127.0.0.1:5000/tb/pull", "v2"},
      {"127.0.0.1:5000/tb/pull@" + d, "127.0.0.1:5000/tb/pull@" + d, ""},
      {"127.0.0.1:5000/tb/pull:v2@" + d, "127.0.0.1:5000/tb/pull@" + d, ""},
      {"repo@sha256:abc", "repo@sha256:abc", ""},
  };
  for (const auto& c : pull) {
    SCOPED_TRACE(c.ref);
    auto p = splitPullReference(c.ref);
    EXPECT_EQ(p.repository, c.repo);
    EXPECT_EQ(p.tag, c.tag);
  }
  auto t = splitTagTarget("library/redis:orvane-0123456789ab");
  EXPECT_EQ(t.repository, "library/redis");
  EXPECT_EQ(t.tag, "orvane-0123456789ab");
  t = splitTagTarget("127.0.0.1:5001/library/redis");
  EXPECT_EQ(t.repository, "127.0.0.1:5001/library/redis");
  EXPECT_EQ(t.tag, "latest");
}

}  // namespace
}  // namespace agent::docker::engine
