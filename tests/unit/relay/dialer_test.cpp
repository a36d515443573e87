// The platform dialer against a fake platform WebSocket server and scripted local services.

#include "relay/dialer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/detached.hpp>

#include "core/encoding.hpp"
#include "support.hpp"

namespace agent::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelayApi;
using testing::FakeWsServer;
using testing::httpResponse;
using testing::IoRunner;
using testing::PortGrant;
using testing::RawBehaviour;
using testing::RawHttpServer;

// Waits recorded by the dialer's wait hook (which returns at once).
std::mutex g_waits_mu;
// The hook is a plain function without a fixture to write to, so its record is a global that
// outlives each test; SetUp() empties it.
std::vector<std::chrono::nanoseconds> g_waits;

// Notes the requested wait and returns without sleeping, so even a 30 minute back-off costs a test
// no time. The result is false once the context is cancelled.
boost::asio::awaitable<bool> recordWait(core::Context ctx, std::chrono::nanoseconds d) {
  {
    // The inner block drops the lock before the coroutine returns.
    std::lock_guard lock(g_waits_mu);
    g_waits.push_back(d);
  }
  co_return !ctx.done();
}

// Returns a copy taken under the lock, because the dialer may append another wait while a test
// compares the list.
std::vector<std::chrono::nanoseconds> waits() {
  std::lock_guard lock(g_waits_mu);
  return g_waits;
}

// Each test follows the same path: make() builds a dialer aimed at the fake platform, start() runs
// it in the background, req() plays the platform's side, and nextFrame() or streamFrames() read
// what comes back. Extra hooks are set between make() and start(). TearDown() ends the run before
// the members it uses go away.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_waits_mu);
      g_waits.clear();
    }
    // The trailing slash makes the dialer join base URL and path without doubling it; the first
    // test checks the resulting handshake target.
    api.base_url = platform.baseUrl() + "/";
  }

  void TearDown() override { stop(); }

  // `default_local` is the service for requests that carry no kTargetHeader. A second call
  // destroys the previous dialer, so that one must have been stopped first.
  PlatformDialer& make(std::string default_local) {
    dialer = std::make_unique<PlatformDialer>(&api, core::log::Logger(), std::move(default_local),
                                              io.io().get_executor());
    dialer->wait = &recordWait;
    // A fixed random value makes the back-off repeatable, so tests can compare waits with exact
    // values such as 1s, 2s and 4s.
    dialer->uniform01 = [] { return 0.5; };
    return *dialer;
  }

  // Runs the dialer; with `wait_connected`, returns once the platform holds a new connection.
  void start(bool wait_connected = true) {
    // The platform keeps its count across dialers. When a test starts a second dialer the count is
    // already 1, so only a rise above the old value proves a new connection.
    const int before = platform.connections();
    auto task = dialer->run(ctx);
    boost::asio::co_spawn(io.strand(), std::move(task),
                          [this](std::exception_ptr) { finished = true; });
    if (!wait_connected) return;
    ASSERT_TRUE(
        testing::waitUntil([&] { return dialer->connected() && platform.connections() > before; }));
  }

  // Cancels the run, then waits for both the run and its streams to end, since each works on the
  // dialer and the fixture. It may be called again after a test has already stopped, as TearDown()
  // does.
  void stop() {
    if (!dialer) return;
    ctx.cancel();
    // A test that never spawned run() would wait here in vain for `finished`, so running() lets it
    // through.
    EXPECT_TRUE(testing::waitUntil([&] { return finished.load() || !running(); }));
    EXPECT_TRUE(testing::waitUntil([&] { return dialer->inflightCount() == 0; }));
  }
  bool running() const { return started_run; }

  // Sends a request without a body. An empty method is left for the dialer to fill in; the first
  // test sees it arrive as GET.
  void req(const std::string& id, const std::string& path,
           std::map<std::string, std::string> headers = {}, const std::string& method = "") {
    PlatformFrame f;
    f.stream_id = id;
    f.type = "req";
    f.method = method;
    f.path = path;
    f.headers = std::move(headers);
    platform.send(true, encodeFrame(f));
  }

  // Takes the next frame of whichever stream sent one. With no frame, or one that does not decode,
  // it records a failure and returns a default frame, whose empty type tells streamFrames() to
  // stop.
  PlatformFrame nextFrame() {
    auto m = platform.next();
    if (!m) {
      ADD_FAILURE() << "no frame from the agent";
      return {};
    }
    EXPECT_TRUE(m->text);
    auto f = decodeFrame(m->data);
    EXPECT_TRUE(f.has_value()) << m->data;
    return f ? *f : PlatformFrame{};
  }

  // Frames of one stream until its terminal frame.
  std::vector<PlatformFrame> streamFrames() {
    std::vector<PlatformFrame> out;
    for (;;) {
      // Stream ids are not filtered here, so the result belongs to one stream only while no other
      // stream is answering.
      PlatformFrame f = nextFrame();
      out.push_back(f);
      if (f.type == "resp_end" || f.type == "err" || f.type.empty()) return out;
    }
  }

  IoRunner io;
  FakeWsServer platform;
  FakeRelayApi api;
  // Built from a pointer to `api` and an executor of `io`, hence declared after both so that it is
  // destroyed before them.
  std::unique_ptr<PlatformDialer> dialer;
  // Cancelling is final: a test that runs a second dialer must assign a fresh context first.
  core::Context ctx = core::Context::background().withCancel();
  // Set by the completion handler of run(), also when run() ends with an exception, and polled by
  // stop().
  std::atomic<bool> finished{false};
  // Set to false by a test that calls connectAndServe() directly and so has no background run to
  // wait for.
  bool started_run = true;
};

TEST_F(DialerTest, DialsWithHostHeadersAndServesARequest) {
  RawHttpServer service(
      testing::immediate(httpResponse(200, {{"content-type", "application/json"}}, "{}")));
  PortGrant grant(service.port());
  make(service.baseUrl() + "/");
  start();
  auto hs = platform.handshakes().at(0);
  EXPECT_EQ(hs.target, "/api/v1/agent/relay/dial");
  EXPECT_EQ(core::findHeader(hs.headers, "X-Host-Key"), "hk-test");
  EXPECT_EQ(core::findHeader(hs.headers, "Authorization"), "Bearer hk-test");

  // The path lacks its leading slash, and Connection and Host belong to the hop to the platform.
  // The request seen by the service must have the slash added and its own Host.
  req("s1", "v1/models",
      {{"Accept", "application/json"}, {"Connection", "close"}, {"Host", "x.example"}});
  auto frames = streamFrames();
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0].type, "resp_head");
  EXPECT_EQ(frames[0].stream_id, "s1");
  EXPECT_EQ(frames[0].status, 200);
  // The service sent the name in lower case; frames carry it in canonical form, which matters
  // because this map lookup is by exact key.
  EXPECT_EQ(frames[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(frames[1].type, "resp_chunk");
  // Chunk numbers start at 1, not 0.
  EXPECT_EQ(frames[1].seq, 1);
  EXPECT_EQ(core::base64Decode(frames[1].data_b64), "{}");
  EXPECT_EQ(frames[2].type, "resp_end");
  EXPECT_EQ(frames[2].stream_id, "s1");

  const std::string r = service.requests().at(0);
  EXPECT_TRUE(r.starts_with("GET /v1/models HTTP/1.1\r\n")) << r;
  EXPECT_NE(r.find("Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(r.find("Accept: application/json\r\n"), std::string::npos);
  EXPECT_EQ(r.find("x.example"), std::string::npos);

  // Heartbeats are answered; a frame that does not decode is skipped.
  platform.send(true, "{not json");
  platform.send(true, R"({"type":"hb"})");
  // The heartbeat answer is the very next frame, so the undecodable one produced no reply and did
  // not end the connection.
  EXPECT_EQ(nextFrame().type, "hb");
  EXPECT_EQ(dialer->inflightCount(), 0);
}

TEST_F(DialerTest, BodiesGoInNumberedChunksOfAtMost32KiB) {
  std::string body(100 * 1024 + 5, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values, zero included, and shows that
  // base64 carries binary data unchanged.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  RawHttpServer full(testing::immediate(httpResponse(200, {}, body)));
  RawHttpServer empty(testing::immediate(httpResponse(204, {}, "")));
  PortGrant g1(full.port());
  PortGrant g2(empty.port());
  make(full.baseUrl());
  start();

  req("big", "/blob");
  auto frames = streamFrames();
  // 102405 bytes fill three chunks of 32768 and leave 4101 for a fourth; with the head and end
  // frames that makes 6.
  ASSERT_GE(frames.size(), 6U);  // 4 chunks at least (pieces are what one read gives)
  EXPECT_EQ(frames.front().type, "resp_head");
  std::string got;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].type, "resp_chunk");
    // The head sits at index 0, so a chunk's index in the list equals its sequence number.
    EXPECT_EQ(frames[i].seq, static_cast<std::int64_t>(i));
    auto piece = core::base64Decode(frames[i].data_b64);
    ASSERT_TRUE(piece.has_value());
    EXPECT_GE(piece->size(), 1U);
    EXPECT_LE(piece->size(), kDialerChunkBytes);
    got += *piece;
  }
  EXPECT_EQ(frames.back().type, "resp_end");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary bodies of 100 KiB.
  EXPECT_TRUE(got == body);

  // The header overrides the default target for this one request. An empty body gives no chunk
  // frame at all, just head and end.
  req("none", "/", {{kTargetHeader, empty.baseUrl() + "/"}});
  auto none = streamFrames();
  ASSERT_EQ(none.size(), 2U);
  EXPECT_EQ(none[0].type, "resp_head");
  EXPECT_EQ(none[0].status, 204);
  EXPECT_EQ(none[1].type, "resp_end");
  // The target header steers the dialer and must not be passed on to the service.
  EXPECT_EQ(empty.requests().at(0).find("X-Orvane-Target"), std::string::npos);
}

TEST_F(DialerTest, ForbiddenTargetsAreRefusedWithoutAConnection) {
  RawHttpServer unregistered(testing::immediate(httpResponse(200, {}, "secret")));
  const std::string port = std::to_string(unregistered.port());
  make("http://127.0.0.1:8000");
  start();
  // The first two fail on the port alone. The others break a different rule each: a non-loopback
  // address, a foreign host name, a scheme other than http, no port, a host that merely starts
  // with the loopback address, and a user part.
  const std::vector<std::string> targets = {
      "http://127.0.0.1:" + port,        "http://localhost:" + port,  "http://10.1.2.3:8000",
      "http://example.com:8000",         "ftp://127.0.0.1:8000",      "http://127.0.0.1",
      "http://127.0.0.1.evil.test:8000", "http://user@127.0.0.1:8000"};
  int n = 0;  // a stream id is busy until its stream's clean-up: one id per request
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    req("f" + std::to_string(++n), "/", {{kTargetHeader, target}});
    auto frames = streamFrames();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].type, "err");
    EXPECT_EQ(frames[0].msg, "forbidden target: only approved loopback service ports are allowed");
  }
  // Counts accepted connections, not requests, so it proves that the refusal came before any dial.
  EXPECT_EQ(unregistered.accepted(), 0);
  // The first run has to be over before make() replaces its dialer.
  stop();

  // A configured default outside the policy is refused as well.
  ctx = core::Context::background().withCancel();
  // Left at true from the first run, it would let the next stop() return before the second run has
  // ended.
  finished = false;
  make(unregistered.baseUrl());
  start();
  // The default target is checked when a request needs it, not at start-up: the dialer connected
  // normally, and the refusal has its own text.
  req("d", "/");
  auto frames = streamFrames();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].msg, "agent default target is not an approved loopback service");
  EXPECT_EQ(unregistered.accepted(), 0);
}

TEST_F(DialerTest, RequestErrorsEndTheStreamWithOneErrFrame) {
  RawHttpServer redirect(testing::immediate(httpResponse(302, {{"Location", "/login"}}, "")));
  PortGrant g1(redirect.port());
  const std::uint16_t dead = testing::unusedPort();
  // The grant lets the dead port pass the target policy, so the failure below comes from the
  // connect itself.
  PortGrant g2(dead);
  make(redirect.baseUrl());
  start();

  req("r", "/");
  auto frames = streamFrames();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].status, 302);
  EXPECT_EQ(frames[0].headers.at("Location"), "/login");
  // One request in total: the redirect to /login was handed to the platform and not followed.
  EXPECT_EQ(redirect.requestCount(), 1);

  // Built by hand because req() has no body parameter. The character @ is not in the base64
  // alphabet, so decoding fails.
  PlatformFrame bad;
  bad.stream_id = "b";
  bad.type = "req";
  bad.body_b64 = "@@@";
  platform.send(true, encodeFrame(bad));
  auto b = streamFrames();
  ASSERT_EQ(b.size(), 1U);
  EXPECT_TRUE(b[0].msg.starts_with("invalid body_b64: ")) << b[0].msg;

  // A line break in the path would split the request line sent to the service, so the request must
  // fail before it is built.
  req("p", "/a\r\nb");
  auto p = streamFrames();
  ASSERT_EQ(p.size(), 1U);
  EXPECT_TRUE(p[0].msg.starts_with("build request: invalid relay path")) << p[0].msg;

  req("m", "/", {{kTargetHeader, "http://127.0.0.1:" + std::to_string(dead)}});
  auto m = streamFrames();
  ASSERT_EQ(m.size(), 1U);
  EXPECT_TRUE(m[0].msg.starts_with("local request failed: ")) << m[0].msg;
  EXPECT_NE(m[0].msg.find("Connection refused"), std::string::npos) << m[0].msg;
}

TEST_F(DialerTest, CancelEndsAStreamMidBodyAndUnknownIdsAreIgnored) {
  // Announces 1000 bytes but sends 5 and then holds the connection, so the stream is waiting for
  // more body when the cancel arrives.
  RawHttpServer slow(
      RawBehaviour{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst", true, ""});
  PortGrant g(slow.port());
  make(slow.baseUrl());
  start();
  // Sent before the request: the next frame being the head of "c" shows that the unknown id got no
  // answer.
  platform.send(true, R"({"type":"cancel","stream_id":"nobody"})");
  req("c", "/stream");
  EXPECT_EQ(nextFrame().type, "resp_head");
  auto chunk = nextFrame();
  EXPECT_EQ(core::base64Decode(chunk.data_b64), "first");
  platform.send(true, R"({"type":"cancel","stream_id":"c"})");
  auto end = nextFrame();
  EXPECT_EQ(end.type, "err");
  EXPECT_EQ(end.stream_id, "c");
  // The cancel ends the pending read, or is seen right after the chunk was sent.
  EXPECT_TRUE(end.msg == "read body: context canceled" || end.msg == "canceled: context canceled")
      << end.msg;
  EXPECT_TRUE(testing::waitUntil([&] { return dialer->inflightCount() == 0; }));
  EXPECT_FALSE(platform.next(50ms).has_value());  // exactly one terminal frame
}

TEST_F(DialerTest, DuplicateStreamIdsAndTheHundredAndFirstStreamAreRefused) {
  // Answers only after release(), which keeps every stream in flight for as long as the test
  // needs.
  RawHttpServer held(RawBehaviour{"", true, httpResponse(200, {}, "done")});
  PortGrant g(held.port());
  make(held.baseUrl());
  start();
  req("dup", "/");
  // Once the service has the request, the first "dup" is surely in flight and the second one must
  // collide with it.
  ASSERT_TRUE(testing::waitUntil([&] { return held.requestCount() == 1; }));
  req("dup", "/");
  auto dup = nextFrame();
  EXPECT_EQ(dup.type, "err");
  EXPECT_EQ(dup.msg, "duplicate stream_id");

  // Starts at 1 because "dup" already holds a slot: with a limit of 100 this adds 99 streams and
  // fills it exactly.
  for (int i = 1; i < kMaxDialerStreams; ++i) req("s" + std::to_string(i), "/");
  ASSERT_TRUE(testing::waitUntil([&] { return dialer->inflightCount() == kMaxDialerStreams; }));
  req("one-too-many", "/");
  auto over = nextFrame();
  EXPECT_EQ(over.stream_id, "one-too-many");
  EXPECT_EQ(over.msg, "too many concurrent relay requests");

  held.release();
  std::map<std::string, int> ends;
  // Frames of different streams arrive interleaved, so ends are counted by id. Head, chunk and end
  // for each of 100 streams give at most 300 frames, and the loop leaves early once every stream
  // has ended.
  for (int i = 0; i < 3 * kMaxDialerStreams; ++i) {
    auto f = nextFrame();
    if (f.type == "resp_end") ++ends[f.stream_id];
    if (f.type == "err") ADD_FAILURE() << f.stream_id << ": " << f.msg;
    if (static_cast<int>(ends.size()) == kMaxDialerStreams) break;
  }
  // Checked before the lookup below, which would insert "dup" if it were missing.
  EXPECT_EQ(ends.size(), static_cast<std::size_t>(kMaxDialerStreams));
  EXPECT_EQ(ends["dup"], 1);  // the first "dup" went on
  EXPECT_TRUE(testing::waitUntil([&] { return dialer->inflightCount() == 0; }));
}

// A remap hook that fails in an unexpected way while g_remap_throws is set.
std::atomic<bool> g_remap_throws{false};
// An empty answer means no remap, so while the flag is off requests go to their original port.
std::string throwingRemap(const std::string&) {
  if (g_remap_throws) throw std::runtime_error("remap exploded");
  return "";
}

TEST_F(DialerTest, StreamsThatCannotBeBuiltAreAnsweredAndGiveTheirSlotBack) {
  // More such streams than there are slots: a slot that is not given back shows as a
  // refused normal stream at the end.
  RawHttpServer service(testing::immediate(httpResponse(200, {}, "ok")));
  PortGrant g(service.port());
  make(service.baseUrl());
  dialer->remap_local_port = &throwingRemap;
  start();
  const std::string huge(70000, 'h');
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    bool remap_throws;
    std::vector<std::string> want;  // frame types, or the err text
  };
  const std::vector<Case> cases = {
      {"oversized header value and name: dropped, the request goes on",
       {{"X-Huge", huge}, {"X-" + huge, "v"}, {"X-Small", "kept"}},
       false,
       {"resp_head", "resp_chunk", "resp_end"}},
      {"serving the stream throws", {}, true, {"err", "local request failed: remap exploded"}},
  };
  // Runs on across the cases, so no stream id is used twice.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_remap_throws = c.remap_throws;
    const int before = service.requestCount();
    // With 100 slots, this is 110 streams one after the other; from the 101st on, a stream gets
    // through only if earlier ones gave their slots back.
    for (int i = 0; i < kMaxDialerStreams + 10; ++i) {
      SCOPED_TRACE(i);
      req("x" + std::to_string(++n), "/", c.headers);
      auto frames = streamFrames();
      std::vector<std::string> got;
      for (const auto& f : frames) got.push_back(f.type);
      // The error text joins the frame types, so one comparison checks both the order of frames
      // and the reason.
      if (frames.back().type == "err") got.push_back(frames.back().msg);
      ASSERT_EQ(got, c.want);
    }
    ASSERT_TRUE(testing::waitUntil([&] { return dialer->inflightCount() == 0; }));
    if (!c.remap_throws) {
      EXPECT_EQ(service.requestCount(), before + kMaxDialerStreams + 10);
      const std::string r = service.requests().back();
      // The value and the name of the oversized headers both contain this run of letters, so its
      // absence proves that both were dropped.
      EXPECT_EQ(r.find("hhhh"), std::string::npos);
      EXPECT_NE(r.find("X-Small: kept\r\n"), std::string::npos) << r.substr(0, 200);
    }
  }
  g_remap_throws = false;
  req("normal", "/");
  auto frames = streamFrames();
  ASSERT_EQ(frames.size(), 3U);
  EXPECT_EQ(frames[0].status, 200);
  EXPECT_EQ(core::base64Decode(frames[1].data_b64), "ok");
}

TEST_F(DialerTest, ReconnectsAfterTheConnectionDrops) {
  make("http://127.0.0.1:8000");
  start();
  platform.drop();
  ASSERT_TRUE(testing::waitUntil([&] { return platform.connections() == 2; }));
  // The platform can count the connection before the dialer reports itself connected, so both
  // sides are waited for.
  ASSERT_TRUE(testing::waitUntil([&] { return dialer->connected(); }));
  const auto w = waits();
  // The first dial is not preceded by a wait; the single entry belongs to the reconnect.
  ASSERT_EQ(w.size(), 1U);
  EXPECT_EQ(w[0], 1s);  // a dropped connection ("unexpected EOF") is a passing failure
  platform.send(true, R"({"type":"hb"})");
  auto hb = platform.next();
  ASSERT_TRUE(hb.has_value());
  // The answer's connection number shows that the new connection is really being served.
  EXPECT_EQ(hb->conn, 2);
}

TEST_F(DialerTest, BacksOffShortlyAfter503AndLongAfter401) {
  // 503 (like every refused handshake) is passing: about 1 s. Connections the platform
  // closes at once double the wait. 401 waits 30 minutes and starts the back-off over.
  using testing::kAcceptThenClose;
  testing::LogCapture logs;
  // One entry is used per handshake, and the seventh finds the script empty and is accepted. The
  // waits follow as 1s, 1s, 2s, 4s, 30min and, after the reset by the 401, 1s again.
  platform.scriptStatuses({503, 503, kAcceptThenClose, kAcceptThenClose, 401, kAcceptThenClose});
  make("http://127.0.0.1:8000");
  // The first dials are refused, so there is no lasting connection to wait for yet.
  start(false);
  // Three connections are closed by the platform at once; the fourth stays.
  ASSERT_TRUE(
      testing::waitUntil([&] { return waits().size() == 6 && platform.connections() == 4; }));
  ASSERT_TRUE(testing::waitUntil([&] { return dialer->connected(); }));
  EXPECT_EQ(waits(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 2s, 4s, 30min, 1s}));
  EXPECT_EQ(platform.handshakes().size(), 7U);
  // A warning for the first failure after each connection (and the very first dial), not for
  // the refused dials that follow it: the second 503 and the 401 after a closed connection.
  const auto warned = logs.lines({"level=WARN", "msg=\"platform relay dialer disconnected\""});
  // One for the first 503 and one for each of the three connections closed at once.
  ASSERT_EQ(warned.size(), 4U);
  EXPECT_NE(warned[0].find("http 503"), std::string::npos) << warned[0];
  for (std::size_t i = 1; i < warned.size(); ++i) {
    EXPECT_EQ(warned[i].find("http "), std::string::npos) << warned[i];
  }
  EXPECT_EQ(logs.lines({"level=ERROR", "credentials rejected"}).size(), 1U);
}

TEST_F(DialerTest, ConnectAndServeReportsTheRejectedKey) {
  platform.scriptStatuses({401, 502});
  make("http://127.0.0.1:8000");
  started_run = false;
  // Makes a single attempt and hands its failure back as a result; no back-off takes part, so the
  // exact error can be compared.
  auto first = io.run(dialer->connectAndServe(ctx));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code(), core::Errc::kRejectedCredentials);
  const std::string url = "ws://127.0.0.1:" + std::to_string(platform.port()) + kDialPath;
  EXPECT_EQ(first.error().message(),
            "dial " + url + ": http 401: server rejected agent credentials");
  auto second = io.run(dialer->connectAndServe(ctx));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "dial " + url + ": http 502: bad handshake");
  // The base URL is read again on each attempt, so clearing it after make() takes effect, and the
  // attempt fails without dialling.
  api.base_url = "";
  auto third = io.run(dialer->connectAndServe(ctx));
  EXPECT_EQ(third.error().message(), "empty server base url");
}

TEST(DialerDeadlineTest, SilentPlatformIsDroppedAfterTheReadDeadlineAndPingsKeepItAlive) {
  IoRunner io;
  FakeWsServer::Options silent_options;
  // A server that does not read never sees the pings and so sends no pong.
  silent_options.read_messages = false;
  FakeWsServer silent(silent_options);
  FakeWsServer answering;
  for (FakeWsServer* server : {&silent, &answering}) {
    FakeRelayApi api;
    api.base_url = server->baseUrl();
    PlatformDialer d(&api, core::log::Logger(), "", io.io().get_executor());
    d.wait = &recordWait;
    // Towards the answering platform the deadline is fifty ping intervals: a pong that moves
    // it arrives in time even on a loaded machine, so only a deadline that pongs do not move
    // ends that connection.
    d.timings.read_deadline = server == &silent ? 300ms : 1000ms;
    // Within the silent server's 300 ms deadline about 15 pings go out without an answer.
    d.timings.ping_interval = 20ms;
    core::Context ctx = core::Context::background().withCancel();
    std::atomic<bool> done{false};
    boost::asio::co_spawn(io.strand(), d.run(ctx), [&done](std::exception_ptr) { done = true; });
    if (server == &silent) {
      // No frame and no pong: the connection ends and is dialled again.
      EXPECT_TRUE(testing::waitUntil([&] { return silent.handshakes().size() >= 2; }));
    } else {
      // Pongs move the deadline: 75 pings, one and a half deadlines at least (the pings
      // only come slower on a busy machine), pass on one connection.
      EXPECT_TRUE(testing::waitUntil([&] { return answering.pings() >= 75; }));
      // A single handshake means the connection was never dropped and dialled again in that time.
      EXPECT_EQ(answering.handshakes().size(), 1U);
    }
    // The dialer, its API and `done` are locals of this loop pass and the coroutine uses them, so
    // it must have ended before the pass does.
    ctx.cancel();
    EXPECT_TRUE(testing::waitUntil([&] { return done.load(); }));
  }
}

// Port hooks: a remap and a heal, as plain functions over this file's state.
std::string g_remap_to;
// Padded with spaces by the test, which shows that the dialer trims a healed port before using it.
std::string g_heal_to;
int g_heals = 0;
std::vector<std::pair<std::string, std::string>> g_rewrites;

std::string remapTo(const std::string&) { return g_remap_to; }
boost::asio::awaitable<core::Result<std::string>> healTo(core::Context, std::string) {
  ++g_heals;
  co_return g_heal_to;
}
void rewritten(const std::string& from, const std::string& to) {
  g_rewrites.emplace_back(from, to);
}

TEST_F(DialerTest, RemapAndHealMoveTheRequestToTheCurrentPort) {
  RawHttpServer current(testing::immediate(httpResponse(200, {}, "here")));
  PortGrant g1(current.port());
  const std::uint16_t stale = testing::unusedPort();
  PortGrant g2(stale);
  // The default points at a granted port where nothing listens, so a request succeeds only if a
  // hook moves it.
  make("http://127.0.0.1:" + std::to_string(stale));
  dialer->remap_local_port = &remapTo;
  dialer->heal_local_port = &healTo;
  dialer->on_port_rewritten = &rewritten;
  g_rewrites.clear();
  g_heals = 0;
  start();

  // A remap applies before the first connect: the request goes straight to the live port and no
  // heal is needed.
  g_remap_to = std::to_string(current.port());
  req("remap", "/");
  auto a = streamFrames();
  EXPECT_EQ(a.front().type, "resp_head");
  EXPECT_EQ(g_heals, 0);

  // An empty remap leaves the stale port in place. The connect fails, the heal hook names the live
  // port, and the request is tried there.
  g_remap_to = "";
  g_heal_to = " " + std::to_string(current.port()) + " ";
  req("heal", "/");
  auto b = streamFrames();
  EXPECT_EQ(b.front().type, "resp_head");
  EXPECT_EQ(core::base64Decode(b.at(1).data_b64), "here");
  EXPECT_EQ(g_heals, 1);
  // Both ways of moving a request report the same change from old to new port, hence the same pair
  // twice.
  const auto pair = std::make_pair(std::to_string(stale), std::to_string(current.port()));
  EXPECT_EQ(g_rewrites, (std::vector<std::pair<std::string, std::string>>{pair, pair}));
  EXPECT_EQ(current.requestCount(), 2);
}

}  // namespace
}  // namespace agent::relay
