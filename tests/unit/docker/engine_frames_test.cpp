/*
 * Checks the decoder that splits an engine byte stream into frames, and the encoder that builds
 * them. The tests feed known bytes in pieces of many sizes, collect the frames through one helper
 * and compare the text, the order of kinds and the decoder's boundary state. A header is eight
 * bytes: the stream kind, three zero bytes and a four-byte length. Each round uses a fresh
 * decoder, because a decoder keeps partial frames, and also a failure, between feeds.
 */
#include "docker/engine/frames.hpp"

#include <gtest/gtest.h>

namespace agent::docker::engine {
namespace {

struct Collected {
  std::string out;
  std::string err;
  std::vector<StreamKind> kinds;  // kind changes in order
};

// Appends payloads by kind but records a kind just when it changes, so the result doesn't depend
// on how a long payload was split.
void add(Collected& c, const std::vector<StreamFrame>& frames) {
  for (const auto& f : frames) {
    EXPECT_FALSE(f.data.empty());
    if (c.kinds.empty() || c.kinds.back() != f.kind) c.kinds.push_back(f.kind);
    (f.kind == StreamKind::kStderr ? c.err : c.out) += f.data;
  }
}

TEST(EngineFrames, DecodesTheExecSampleWhateverTheReadSizes) {
  // The bytes an exec of `sh -c 'cat; echo to-stderr >&2; exit 3'` sends for "hello from stdin\n".
  std::string stream = std::string("\x01\x00\x00\x00\x00\x00\x00\x11", 8) + "hello from stdin\n" +
                       std::string("\x02\x00\x00\x00\x00\x00\x00\x0a", 8) + "to-stderr\n";
  std::string big(70000, 'x');
  stream += encodeFrame(StreamKind::kStdout, big);
  stream += encodeFrame(StreamKind::kStdout, "");  // empty frames carry nothing
  stream += encodeFrame(StreamKind::kStderr, "e");
  // Sizes 7, 8 and 9 straddle the eight-byte header; 100000 exceeds the whole stream, so it
  // arrives in one feed.
  for (std::size_t piece : {1, 2, 3, 7, 8, 9, 25, 4096, 100000}) {
    SCOPED_TRACE(piece);
    FrameDecoder d;
    Collected c;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
      auto frames = d.feed(std::string_view(stream).substr(pos, piece));
      ASSERT_TRUE(frames.has_value()) << frames.error().message();
      add(c, *frames);
    }
    EXPECT_TRUE(d.atBoundary());
    EXPECT_EQ(c.out, "hello from stdin\n" + big);
    EXPECT_EQ(c.err, "to-stderr\ne");
    EXPECT_EQ(c.kinds, (std::vector<StreamKind>{StreamKind::kStdout, StreamKind::kStderr,
                                                StreamKind::kStdout, StreamKind::kStderr}));
  }
}

TEST(EngineFrames, KnowsWhenAStreamStopsInsideAFrame) {
  std::string frame = encodeFrame(StreamKind::kStdout, "abcdef");
  // Three bytes end inside the header, eight end before the payload, and ten leave four of its six
  // bytes outstanding.
  for (std::size_t cut : {std::size_t{3}, std::size_t{8}, std::size_t{10}}) {
    SCOPED_TRACE(cut);
    FrameDecoder d;
    ASSERT_TRUE(d.feed(frame.substr(0, cut)).has_value());
    EXPECT_FALSE(d.atBoundary());
  }
}

TEST(EngineFrames, RefusesMalformedHeadersAndReportsSystemErrors) {
  struct Case {
    std::string bytes;
    core::Errc code;
    std::string message;
  };
  // The refused headers have an unknown kind, a nonzero padding byte and plain text. Kind 3 is
  // well formed, but its payload becomes the error, without the final newline.
  std::vector<Case> cases = {
      {std::string("\x05\x00\x00\x00\x00\x00\x00\x01x", 9), core::Errc::kProtocol, ""},
      {std::string("\x01\x00\x01\x00\x00\x00\x00\x01x", 9), core::Errc::kProtocol, ""},
      {std::string("HTTP/1.1 200 OK\r\n"), core::Errc::kProtocol, ""},
      {encodeFrame(static_cast<StreamKind>(3), "exec failed: no such file\n"), core::Errc::kUnknown,
       "exec failed: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    FrameDecoder d;
    auto r = d.feed(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // A failed decoder stays failed.
    EXPECT_FALSE(d.feed(encodeFrame(StreamKind::kStdout, "x")).has_value());
  }
}

TEST(EngineFrames, EncodesBigEndianLengths) {
  // 0x010203 is 66051, so each of the three low length bytes differs and a swapped order would
  // show.
  std::string f = encodeFrame(StreamKind::kStderr, std::string(0x010203, 'a'));
  ASSERT_GE(f.size(), 8u);
  EXPECT_EQ(f.substr(0, 8), std::string("\x02\x00\x00\x00\x00\x01\x02\x03", 8));
}

}  // namespace
}  // namespace agent::docker::engine
