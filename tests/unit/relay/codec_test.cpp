// Frames, header rules, pacing policies and time limits of the relay.

#include <gtest/gtest.h>

#include <set>

#include "core/encoding.hpp"
#include "relay/backoff.hpp"
#include "relay/frame.hpp"
#include "relay/headers.hpp"
#include "relay/local_http.hpp"

namespace agent::relay {
namespace {

using namespace std::chrono_literals;

// Keys at their empty or zero value are left out, so a heartbeat shrinks to its type alone. The
// comparisons are on exact text, which fixes the key order as well.
TEST(FrameTest, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  PlatformFrame hb;
  hb.type = "hb";
  EXPECT_EQ(encodeFrame(hb), R"({"type":"hb"})");

  PlatformFrame chunk;
  chunk.stream_id = "s-1";
  chunk.type = "resp_chunk";
  chunk.data_b64 = "aGVsbG8=";
  chunk.seq = 3;
  EXPECT_EQ(encodeFrame(chunk),
            R"({"stream_id":"s-1","type":"resp_chunk","data_b64":"aGVsbG8=","seq":3})");

  PlatformFrame head;
  head.stream_id = "s\"2";
  head.type = "resp_head";
  head.status = 302;
  // Location is listed first here but encoded second, because the map sorts its keys.
  head.headers = {{"Location", "/next\n"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(
      encodeFrame(head),
      R"({"stream_id":"s\"2","type":"resp_head","headers":{"Content-Type":"text/plain","Location":"/next\n"},"status":302})");

  PlatformFrame err;
  err.stream_id = "x";
  err.type = "err";
  err.msg = std::string("bad \xff byte\x01");
  EXPECT_EQ(encodeFrame(err),
            "{\"stream_id\":\"x\",\"type\":\"err\",\"msg\":\"bad \xEF\xBF\xBD byte\\u0001\"}");
}

// encodeChunkFrame takes raw bytes and has to produce the same text as encoding them first and
// going through encodeFrame. Lengths 0 to 9 pass through each base64 padding case, and the quote
// in the id checks that escaping agrees too.
TEST(FrameTest, ChunkFramesMatchTheGeneralEncoder) {
  std::string bytes;
  for (int len = 0; len < 10; ++len) {
    SCOPED_TRACE(len);
    PlatformFrame f;
    f.stream_id = "id\"q";
    f.type = "resp_chunk";
    f.data_b64 = core::base64Encode(bytes);
    f.seq = len + 1;
    EXPECT_EQ(encodeChunkFrame(f.stream_id, bytes, f.seq), encodeFrame(f));
    // Appended after the comparison, so the first pass covers an empty payload, where data_b64 is
    // empty as well.
    bytes.push_back(static_cast<char>(0xF0 + len));
  }
}

TEST(FrameTest, DecodesEveryKeyAndRoundTrips) {
  // Unknown keys such as "extra" are ignored, and a null string reads as empty.
  auto f = decodeFrame(
      R"({"stream_id":"a","type":"req","method":"POST","path":"/v1/x?y=1","headers":{"A":"1","B":"2"},"body_b64":"eA==","status":0,"extra":[1,2],"seq":9,"msg":null})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->stream_id, "a");
  EXPECT_EQ(f->type, "req");
  EXPECT_EQ(f->method, "POST");
  EXPECT_EQ(f->path, "/v1/x?y=1");
  EXPECT_EQ(f->headers, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(f->body_b64, "eA==");
  EXPECT_EQ(f->seq, 9);
  EXPECT_TRUE(f->msg.empty());
  // The second text lacks status, msg and "extra", since zero and empty values are not encoded.
  // Equality still holds because absent keys decode to those same defaults.
  auto again = decodeFrame(encodeFrame(*f));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *f);
}

TEST(FrameTest, RefusesFramesOfTheWrongShape) {
  // Values are not converted to fit: a numeric header value, a quoted seq and a fractional seq are
  // refused just like truncated JSON. All of them give the one protocol error code.
  for (const char* text :
       {"", "[]", "\"hb\"", "{\"type\":5}", "{\"type\":\"req\",\"headers\":[1]}",
        "{\"type\":\"req\",\"headers\":{\"A\":1}}", "{\"type\":\"x\",\"seq\":\"1\"}",
        "{\"type\":\"x\",\"seq\":1.5}", "{\"type\":"}) {
    SCOPED_TRACE(text);
    auto f = decodeFrame(text);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code(), core::Errc::kProtocol);
  }
}

TEST(HeadersTest, CanonicalNames) {
  // Letters at the start and after a dash go upper case and the others lower case. In "x-1a" the
  // digit takes the place after the dash, so the "a" stays small. A name with a space is not a
  // valid header name and comes back untouched.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"X-ORVANE-target", "X-Orvane-Target"},
      {"accept", "Accept"},
      {"x-1a", "X-1a"},
      {"bad name", "bad name"},
      {"", ""}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(canonicalHeaderKey(in), want);
  }
}

// Hop-by-hop headers concern a single connection and must not be forwarded, and the names are
// matched in any case. Content-Length and Host are dropped along with them. A CR LF inside a value
// would start a new header line, so such a header is left out whole instead of being trimmed.
TEST(HeadersTest, RelayedRequestHeadersDropHopFramingAndUnsafeOnes) {
  const std::map<std::string, std::string> in = {{"accept", "text/plain"},
                                                 {"X-Custom", "v"},
                                                 {"Connection", "keep-alive"},
                                                 {"keep-alive", "5"},
                                                 {"Proxy-Authorization", "x"},
                                                 {"TE", "trailers"},
                                                 {"Trailer", "x"},
                                                 {"transfer-encoding", "chunked"},
                                                 {"Upgrade", "websocket"},
                                                 {"Content-Length", "999"},
                                                 {"Host", "evil.example"},
                                                 {"bad name", "v"},
                                                 {"X-Split", "a\r\nInjected: 1"},
                                                 {"X-Nul", std::string("a\0b", 3)},
                                                 {"X-Del", "a\x7f"},
                                                 {"X-Bell", "\aring"},
                                                 {"X-Esc", "\x1b[31m"},
                                                 {"X-Tab", "a\tb"},
                                                 {"X-Utf8", "caf\xc3\xa9"},
                                                 {"Authorization", "Bearer t"}};
  const core::HttpHeaders out = relayRequestHeaders(in);
  // Tabs and bytes above 0x7F are field text; the other control characters are not.
  const core::HttpHeaders want = {{"Authorization", "Bearer t"},
                                  {"X-Custom", "v"},
                                  {"Accept", "text/plain"},
                                  {"X-Tab", "a\tb"},
                                  {"X-Utf8", "caf\xc3\xa9"}};
  using Set = std::set<std::pair<std::string, std::string>>;
  // Compared as sets, so this test leaves the output order open.
  EXPECT_EQ(Set(out.begin(), out.end()), Set(want.begin(), want.end()));
}

TEST(HeadersTest, RelayedRequestHeadersAreCappedInSize) {
  // The total counts whole lines ("Name: value" and CRLF). Names are given canonical here.
  const std::string long_name = "X-N" + std::string(kRelayHeaderNameLimit - 3, 'n');
  // Exactly at the limit, so one more character in the table below makes it too long.
  const std::string long_value(kRelayHeaderValueLimit, 'v');
  const std::string huge(70000, 'h');
  // Eight lines of exactly 8 KiB each fill the total cap to the byte.
  std::map<std::string, std::string> full;
  // Eight names, X-Fit-0 to X-Fit-7, each 7 bytes long. With 4 bytes for the colon, space and
  // CRLF, a value of 8181 bytes makes a line of 8192, and eight lines make 65536.
  for (char c = '0'; c < '8'; ++c) {
    full["X-Fit-" + std::string(1, c)] = std::string(8192 - 7 - 4, 'f');
  }
  std::map<std::string, std::string> over = full;
  // Sorts right after X-Fit-7, so it is the first line to meet a full total.
  over["X-Fit-9"] = "";  // one more line of 11 bytes
  over["Y-After"] = "1";
  std::vector<std::string> fitting;
  for (const auto& [name, value] : full) fitting.push_back(name);

  struct Case {
    std::string name;
    std::map<std::string, std::string> in;
    std::vector<std::string> kept;
  };
  // The limits act differently. A name or value that is too long costs only that header, and
  // X-Small after it is still kept, even when the 70000-byte one alone is larger than the total
  // cap. Reaching the total cap ends the list instead.
  const std::vector<Case> cases = {
      {"name at the cap", {{long_name, "v"}}, {long_name}},
      {"name over the cap", {{long_name + "n", "v"}, {"X-Small", "1"}}, {"X-Small"}},
      {"value at the cap", {{"X-Value", long_value}}, {"X-Value"}},
      {"value over the cap", {{"X-Value", long_value + "v"}, {"X-Small", "1"}}, {"X-Small"}},
      {"huge value", {{"X-Huge", huge}, {"X-Small", "1"}}, {"X-Small"}},
      {"huge name", {{"X-" + huge, "v"}, {"X-Small", "1"}}, {"X-Small"}},
      {"total at the cap", full, fitting},
      {"total over the cap: that header and all after it are dropped", over, fitting},
  };
  // Long names are shown by their start and size in failure messages.
  auto shown = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
      out += n.size() <= 40 ? n : n.substr(0, 8) + "...(" + std::to_string(n.size()) + ")";
      out += ' ';
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::HttpHeaders out = relayRequestHeaders(c.in);
    std::vector<std::string> names;
    std::size_t total = 0;
    for (const auto& [name, value] : out) {
      names.push_back(name);
      total += name.size() + value.size() + 4;
    }
    // A plain comparison inside EXPECT_TRUE keeps gtest from printing names of thousands of
    // characters. It also checks order: headers come out in the sorted order of the input map.
    EXPECT_TRUE(names == c.kept) << "got " << shown(names) << "\nwant " << shown(c.kept);
    EXPECT_LE(total, kRelayHeadersTotalLimit);
  }
}

TEST(HeadersTest, FirstValueOfEachResponseHeader) {
  // Both spellings of set-cookie become one canonical key, so "b=2" meets an existing entry and is
  // dropped.
  const core::HttpHeaders in = {
      {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"content-type", "x"}};
  EXPECT_EQ(firstHeaderValues(in),
            (std::map<std::string, std::string>{{"Set-Cookie", "a=1"}, {"Content-Type", "x"}}));
}

TEST(BackoffTest, PollErrorPauses) {
  // 429 wins when both codes appear in the text, so it has to be tested before 403. Text with
  // neither code, including empty text, gets the short pause.
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
      {"GET /x: 429 slow down", 15s},
      {"GET /x: 403 forbidden", 10s},
      {"403 and 429", 15s},
      {"connection refused", 2s},
      {"", 2s}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pollErrorDelay(text), want);
  }
}

TEST(BackoffTest, TransientErrors) {
  // Matching ignores case, as "HTTP 502" and "Connection refused" show.
  for (const char* text : {"dial ws://x: http 503: bad handshake", "HTTP 502", "http 504",
                           "dial tcp: Connection refused", "connectex: no", "read: i/o timeout",
                           "context deadline exceeded", "unexpected EOF"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(isTransientDialError(text));
  }
  // The 404 text has the same form as the 503 one above, so the status number decides, not the
  // words around it. Unrecognised and empty texts are not transient.
  for (const char* text : {"dial ws://x: http 404: nope", "server rejected agent credentials",
                           "websocket closed by peer", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isTransientDialError(text));
  }
}

TEST(BackoffTest, QuickFailuresDoubleUpToEightSecondsAndPassingOnesStayAtOne) {
  // The random value r scales a wait by 0.7 + 0.6 * r, so 0.5 gives a factor of exactly 1.
  ReconnectBackoff b([] { return 0.5; });  // no jitter
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(b.nextWait(100ms, "http 404"));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 8s}));
  // A passing error drops the base from 8 s to 1 s, and that wait then doubles it for the next
  // call, hence the 2 s below.
  EXPECT_EQ(b.nextWait(100ms, "http 503: bad handshake"), 1s);
  EXPECT_EQ(b.current(), 2s);
  EXPECT_EQ(b.nextWait(100ms, "http 404"), 2s);
  // Without the restart this would be 4 s, the double of the wait before it.
  EXPECT_EQ(b.nextWait(16s, "http 404"), 1s);  // a long-lived connection starts over
  b.reset();
  EXPECT_EQ(b.current(), 1s);
}

TEST(BackoffTest, JitterStaysWithinThirtyPercentAndNeverBelowOneSecond) {
  double r = 0.0;
  // Captured by reference, so assigning r between calls changes the jitter of the next wait.
  ReconnectBackoff b([&r] { return r; });
  (void)b.nextWait(1ms, "x");  // 1 s base; 2 s next
  (void)b.nextWait(1ms, "x");  // 2 s base; 4 s next
  r = 0.0;
  EXPECT_EQ(b.nextWait(1ms, "x"), 2800ms);  // 4 s - 30 %
  r = 0.999999;
  // Jitter is applied after the 8 s cap, so a wait can exceed it: 8 s * 1.2999994 is just under
  // 10.4 s.
  const auto high = b.nextWait(1ms, "x");  // 8 s + almost 30 %
  EXPECT_GT(high, 10390ms);
  EXPECT_LT(high, 10400ms);
  r = 0.0;
  EXPECT_EQ(b.nextWait(1ms, "i/o timeout"), 1s);  // 0.7 s is raised to 1 s
}

TEST(LimitsTest, MediaRequestsGetLongLimits) {
  struct Case {
    std::string path;
    std::chrono::milliseconds timeout;
    LocalLimits poll;
    LocalLimits dial;
  };
  // Builds the expected limits with the total first and the header limit second.
  auto L = [](std::chrono::milliseconds total, std::chrono::milliseconds header) {
    LocalLimits l;
    l.total_timeout = total;
    l.header_timeout = header;
    return l;
  };
  // A long poll takes its own timeout, or 25 s when that is 0, while media paths get at least 180
  // s. The header limit is 8 s, or 180 s for media, but never more than the total, so a 5 s poll
  // waits 5 s for headers. The dialer has no timeout to follow and uses the fixed values. Paths
  // match in any case and with a query attached.
  const std::vector<Case> cases = {
      {"/v1/images/generations", 45s, L(180s, 180s), L(180s, 180s)},
      {"/V1/Audio/Speech?x=1", 300s, L(300s, 180s), L(180s, 180s)},
      {"/v1/images/", 45s, L(180s, 180s), L(180s, 180s)},
      {"/v1/chat/completions", 45s, L(45s, 8s), L(25s, 8s)},
      {"/v1/chat/completions", 0s, L(25s, 8s), L(25s, 8s)},
      {"/v1/models", 5s, L(5s, 5s), L(25s, 8s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(longPollLimits(c.path, c.timeout), c.poll);
    EXPECT_EQ(dialerLimits(c.path), c.dial);
  }
}

}  // namespace
}  // namespace agent::relay
