// The client's HTTP machinery against a scripted engine on a unix socket: version negotiation,
// connection reuse, retry of a dropped pooled connection, split and chunked answers, hijacked
// streams, cancellation and time-outs.

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/engine/engine.hpp"
#include "docker/engine/frames.hpp"
#include "engine_fake_engine.hpp"
#include "engine_test_support.hpp"

namespace agent::docker::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::Loop;

const std::string kInspectBody = R"({"Id":"x","State":{"Running":true,"Pid":7}})";

FakeEngine::Reply okJson(const std::string& body) {
  FakeEngine::Reply r;
  r.writes = {FakeEngine::answer(200, "OK", body, "Content-Type: application/json\r\n")};
  return r;
}

// An empty version makes the client ask the engine through /_ping before its first call; tests
// that are not about negotiation pass one, so their request counts and connection numbers start
// with their own calls.
std::shared_ptr<Client> clientFor(const FakeEngine& engine, std::string version = "",
                                  std::chrono::milliseconds timeout = 10s) {
  ClientOptions o;
  o.host = engine.host();
  o.api_version = std::move(version);
  o.request_timeout = timeout;
  return Client::create(o).value();
}

// Polls every 5 ms for up to 5 s and returns false when the time is up. The fake engine notices a
// closed connection on its own thread, so its counters can lag behind a client call that has
// already returned.
template <typename Pred>
bool waitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(EngineClient, NegotiatesTheVersionFromPing) {
  struct Case {
    std::optional<std::string> engine_header;
    std::string expected_target;
  };
  // The lower of the engine's version and 1.41 is used: 1.45 comes down to 1.41, while 1.40 stays.
  // Without an Api-Version header the path carries no version at all.
  std::vector<Case> cases = {
      {"1.41", "/v1.41/containers/x/json"},
      {"1.45", "/v1.41/containers/x/json"},
      {"1.40", "/v1.40/containers/x/json"},
      {std::nullopt, "/containers/x/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_target);
    FakeEngine engine([&](const FakeEngine::Request& req) {
      if (req.target == "/_ping") {
        std::string extra = c.engine_header ? "Api-Version: " + *c.engine_header + "\r\n" : "";
        FakeEngine::Reply r;
        r.writes = {FakeEngine::answer(200, "OK", "OK", extra + "Ostype: linux\r\n")};
        return r;
      }
      return okJson(kInspectBody);
    });
    auto client = clientFor(engine);
    Loop loop;
    auto inspected = loop.run(client->containerInspect(Context::background(), "x"));
    ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
    EXPECT_EQ(inspected->state.pid, 7);
    auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/_ping");
    EXPECT_EQ(reqs[1].target, c.expected_target);
    EXPECT_THAT(reqs[1].head, HasSubstr("Host: docker\r\n"));
    // Negotiated once per client.
    ASSERT_TRUE(loop.run(client->containerInspect(Context::background(), "x")).has_value());
    EXPECT_EQ(engine.requests().size(), 3u);
  }
}

TEST(EngineClient, PinnedVersionSkipsPing) {
  FakeEngine engine([](const FakeEngine::Request&) { return okJson(kInspectBody); });
  auto client = clientFor(engine, "1.30");
  Loop loop;
  ASSERT_TRUE(loop.run(client->containerInspect(Context::background(), "x")).has_value());
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The pinned version goes into the path as given, although it is lower than 1.41, and the single
  // request shows that no ping came first.
  EXPECT_EQ(reqs[0].target, "/v1.30/containers/x/json");
  EXPECT_EQ(client->apiVersion(), "1.30");
}

TEST(EngineClient, ReusesIdleConnectionsUntilClosed) {
  FakeEngine engine([](const FakeEngine::Request& req) {
    if (req.target.find("/missing/") != std::string::npos) {
      FakeEngine::Reply r;
      r.writes = {
          FakeEngine::answer(404, "Not Found", R"({"message":"No such container: missing"})")};
      return r;
    }
    return okJson(kInspectBody);
  });
  auto client = clientFor(engine, "1.41");
  Loop loop;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop.run(client->containerInspect(Context::background(), "x")).has_value());
  }
  // Error answers are read to their end and leave the connection reusable too.
  auto missing = loop.run(client->containerInspect(Context::background(), "missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), core::Errc::kNotFound);
  // Five good calls and the 404 all went over the first connection. Had the error body been left
  // unread, its bytes would be taken for the start of the next answer.
  EXPECT_EQ(engine.connections(), 1);

  client->closeIdleConnections();
  EXPECT_TRUE(waitFor([&] { return engine.closedByClient() == 1; }));
  ASSERT_TRUE(loop.run(client->containerInspect(Context::background(), "x")).has_value());
  EXPECT_EQ(engine.connections(), 2);

  // Pooled connections belong to their io_context: a new one opens its own.
  Loop other;
  ASSERT_TRUE(other.run(client->containerInspect(Context::background(), "x")).has_value());
  EXPECT_EQ(engine.connections(), 3);
}

TEST(EngineClient, RetriesOnceWhenTheEngineDroppedAPooledConnection) {
  FakeEngine engine([](const FakeEngine::Request& req) {
    // Only the second request on connection 1 is dropped. The first call leaves that connection in
    // the pool, the second call sends on it and gets an end of file instead of an answer, and the
    // repeat arrives as request 1 of connection 2, which is answered.
    if (req.connection == 1 && req.sequence == 2) {
      FakeEngine::Reply r;
      r.close_after = true;  // read the request, then hang up without an answer
      return r;
    }
    return okJson(kInspectBody);
  });
  auto client = clientFor(engine, "1.41");
  Loop loop;
  ASSERT_TRUE(loop.run(client->containerInspect(Context::background(), "x")).has_value());
  auto second = loop.run(client->containerInspect(Context::background(), "x"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(engine.connections(), 2);
  EXPECT_EQ(engine.requests().size(), 3u);
}

TEST(EngineClient, ClassifiesPlainAndJsonErrorAnswers) {
  FakeEngine engine([](const FakeEngine::Request& req) {
    FakeEngine::Reply r;
    if (req.target.find("/pause") != std::string::npos) {
      r.writes = {FakeEngine::answer(409, "Conflict", R"({"message":"Container x is paused"})")};
    } else {
      // Split in the middle of the status line and of the body.
      std::string a = FakeEngine::answer(
          400, "Bad Request",
          "client version 1.11 is too old. Minimum supported API version is 1.12\n",
          "Content-Type: text/plain; charset=utf-8\r\n");
      r.writes = {a.substr(0, 6), a.substr(6, 70), a.substr(76)};
    }
    return r;
  });
  auto client = clientFor(engine, "1.11");
  Loop loop;
  auto old = loop.run(client->version(Context::background()));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().code(), core::Errc::kInvalidArgument);
  EXPECT_EQ(old.error().message(),
            "client version 1.11 is too old. Minimum supported API version is 1.12");
  auto paused = loop.run(client->containerPause(Context::background(), "x"));
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().code(), core::Errc::kConflict);
}

TEST(EngineClient, ConnectFailureNamesTheSocket) {
  ClientOptions o;
  o.host = "unix:///nonexistent-engine-dir/docker.sock";
  o.api_version = "1.41";
  // The client is created although nothing listens at that path; the connect is tried by the first
  // call, and its failure is the call's result.
  auto client = Client::create(o).value();
  Loop loop;
  auto r = loop.run(client->ping(Context::background()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), core::Errc::kIo);
  EXPECT_THAT(r.error().message(), HasSubstr("connect unix /nonexistent-engine-dir/docker.sock"));
}

TEST(EngineClient, PullStreamSplitAcrossChunksEndsAtTheErrorObject) {
  std::string digest = "sha256:" + std::string(64, 'f');
  FakeEngine engine([](const FakeEngine::Request&) {
    std::string objects =
        "{\"status\":\"Pulling from tb/pull\",\"id\":\"x\"}\r\n"
        "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1,\"total\":2},\"id\":\"l\"}"
        "\r\n"
        "{\"errorDetail\":{\"message\":\"unknown blob\"},\"error\":\"unknown blob\"}\r\n";
    FakeEngine::Reply r;
    r.writes.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk boundaries inside the objects, and each chunk in its own packet.
    for (std::size_t pos = 0; pos < objects.size(); pos += 13) {
      // 13 bytes are fewer than any of the three objects, so the client must join chunks before it
      // can parse one.
      r.writes.push_back(FakeEngine::chunk(objects.substr(pos, 13)));
    }
    r.writes.push_back("0\r\n\r\n");
    return r;
  });
  auto client = clientFor(engine, "1.41");
  Loop loop;
  std::vector<PullProgress> seen;
  PullCallback record = [&seen](const PullProgress& p) -> Result<void> {
    seen.push_back(p);
    return core::ok();
  };
  auto r = loop.run(
      client->imagePull(Context::background(), "127.0.0.1:5000/tb/pull@" + digest, record));
  ASSERT_FALSE(r.has_value());
  // The status was 200 before the failure was known, so no HTTP code applies and the error object
  // in the body decides the result.
  EXPECT_EQ(r.error().code(), core::Errc::kUnknown);
  EXPECT_EQ(r.error().message(), "unknown blob");
  // The error object is passed to the callback as well, which makes three: two progress objects
  // and the error.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].current, 1);
  // The whole reference goes into fromImage, digest included, with its colons, slashes and at sign
  // percent-encoded; no separate tag parameter is sent.
  EXPECT_EQ(engine.requests()[0].target,
            "/v1.41/images/create?fromImage=127.0.0.1%3A5000%2Ftb%2Fpull%40" +
                std::string("sha256%3A") + std::string(64, 'f'));

  // A callback error stops the pull at once with that error.
  PullCallback refuse = [](const PullProgress&) -> Result<void> {
    return core::fail(core::Errc::kCancelled, "enough");
  };
  auto stopped = loop.run(client->imagePull(Context::background(), "busybox", refuse));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
}

TEST(EngineClient, LogsFramesAcrossChunksAndCutFrames) {
  std::string frames =
      encodeFrame(StreamKind::kStdout, "line one\n") + encodeFrame(StreamKind::kStderr, "oops\n");
  bool cut = false;
  FakeEngine engine([&](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    // A frame is an 8-byte header and its data, so the two whole frames take 17 and 13 bytes and
    // fill six chunks of 5. The cut frame adds 10 bytes: a full header announcing 7 bytes, then
    // only "pa".
    std::string body =
        cut ? frames + encodeFrame(StreamKind::kStdout, "partial").substr(0, 10) : frames;
    r.writes.push_back("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t pos = 0; pos < body.size(); pos += 5) {
      r.writes.push_back(FakeEngine::chunk(body.substr(pos, 5)));
    }
    r.writes.push_back("0\r\n\r\n");
    return r;
  });
  auto client = clientFor(engine, "1.41");
  Loop loop;
  LogsOptions opts;
  opts.tail = 400;
  opts.tty = false;
  auto text = loop.run(client->containerLogsText(Context::background(), "x", opts, 1 << 20));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->text, "line one\noops\n");
  EXPECT_THAT(engine.requests()[0].target, HasSubstr("stdout=1&stderr=1&follow=0&tail=400"));

  cut = true;
  // The chunked body still ends properly with its zero chunk, so the error can only come from the
  // frame that stops short.
  auto broken = loop.run(client->containerLogsText(Context::background(), "x", opts, 1 << 20));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), core::Errc::kProtocol);
}

// Writes "ping", half-closes and then reads frames to the end, keeping the output kinds apart:
// second holds standard error, first whatever else arrives. The client is taken by value so that
// the coroutine holds a reference to it across its suspensions.
Task<Result<std::pair<std::string, std::string>>> hijack(std::shared_ptr<Client> client) {
  Context ctx = Context::background();
  auto stream = co_await client->execStartAttached(ctx, "e1", false);
  if (!stream) co_return core::fail(stream.error());
  auto wrote = co_await (*stream)->write(ctx, "ping");
  if (!wrote) co_return core::fail(wrote.error());
  // This must come before the read loop: the engine side echoes only after its recv reports the
  // end of input, so without the half-close both sides would wait for each other.
  auto closed = (*stream)->closeWrite();
  if (!closed) co_return core::fail(closed.error());
  std::pair<std::string, std::string> out;
  for (;;) {
    auto f = co_await (*stream)->readFrame(ctx);
    if (!f) co_return core::fail(f.error());
    if (!*f) break;
    ((*f)->kind == StreamKind::kStderr ? out.second : out.first) += (*f)->data;
  }
  co_return out;
}

TEST(EngineClient, HijackedStreamKeepsBytesAfterTheHeadAndHalfCloses) {
  // The engine may answer a hijack with 101 or with a plain 200; the stream must work the same
  // after either.
  for (bool upgraded : {true, false}) {
    SCOPED_TRACE(upgraded);
    FakeEngine engine([&](const FakeEngine::Request& req) {
      EXPECT_THAT(req.head, HasSubstr("Connection: Upgrade\r\n"));
      EXPECT_THAT(req.head, HasSubstr("Upgrade: tcp\r\n"));
      EXPECT_EQ(req.body, R"({"Detach":false,"Tty":false})");
      std::string head =
          upgraded ? "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                     "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n"
                   : "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n";
      std::string first = encodeFrame(StreamKind::kStdout, "hello ");
      FakeEngine::Reply r;
      // The first write carries the head and 5 bytes of the 8-byte frame header. A client that
      // drops what it read past the head would lose its place in the frames.
      r.writes = {head + first.substr(0, 5), first.substr(5)};
      // serve closes the connection once this returns, which gives the client's read loop its end
      // of stream.
      r.then = [](int fd) {
        // Echo standard input once the client half-closed it.
        std::string input;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
          input.append(buf, static_cast<std::size_t>(n));
        std::string tail = encodeFrame(StreamKind::kStdout, "echo:" + input) +
                           encodeFrame(StreamKind::kStderr, "bye");
        ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
      };
      return r;
    });
    auto client = clientFor(engine, "1.41");
    Loop loop;
    auto out = loop.run(hijack(client));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->first, "hello echo:ping");
    EXPECT_EQ(out->second, "bye");
  }
}

TEST(EngineClient, ContextEndAndTimeOutCloseTheConnection) {
  // Declared before the engine because its handlers use both this and wait_closed from another
  // thread; the engine's destructor joins that thread before they go.
  Context cancel_me = Context::background().withCancel();
  std::atomic<bool> wait_closed{false};
  FakeEngine engine([&](const FakeEngine::Request& req) {
    FakeEngine::Reply r;
    if (req.target.find("/wait") != std::string::npos) {
      // The head comes at once, the body never: the client waits until its context ends.
      r.writes = {
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
          "chunked\r\n\r\n"};
      r.then = [&](int fd) {
        // Cancelled only after the request was read and the head sent, so the client is stopped in
        // the middle of an exchange and not before it.
        cancel_me.cancel();
        char buf[64];
        // recv returns 0 when the client closes its end, so wait_closed shows that the cancel
        // dropped the connection.
        while (::recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        wait_closed = true;
      };
      return r;
    }
    r.hang = true;
    return r;
  });
  Loop loop;
  auto client = clientFor(engine, "1.41", 200ms);
  auto waited = loop.run(client->containerWait(cancel_me, "x"));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code(), core::Errc::kCancelled);
  EXPECT_TRUE(waitFor([&] { return wait_closed.load(); }));

  // The short operations have the client's time-out; the wait above had none.
  auto timed_out = loop.run(client->containerInspect(Context::background(), "x"));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code(), core::Errc::kDeadlineExceeded);
  // The client's own time-out names the request, while the context deadline below keeps the
  // context's text.
  EXPECT_EQ(timed_out.error().message(), "GET /v1.41/containers/x/json: timeout");
  // The count is 1 and not 2 because the wait's connection ended inside its then callback, where
  // closed_by_client_ is not raised.
  EXPECT_TRUE(waitFor([&] { return engine.closedByClient() == 1; }));

  // 50 ms is under the client's 200 ms, so the context ends first and its message wins.
  auto deadline = loop.run(client->containerInspect(Context::background().withTimeout(50ms), "x"));
  ASSERT_FALSE(deadline.has_value());
  EXPECT_EQ(deadline.error().code(), core::Errc::kDeadlineExceeded);
  EXPECT_EQ(deadline.error().message(), "context deadline exceeded");
}

TEST(EngineClient, WaitResultArrivesLateAndOnce) {
  FakeEngine engine([](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    // The object is cut after its first member, so neither chunk is valid JSON alone; the result
    // has to wait for the second.
    r.writes = {
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
        FakeEngine::chunk(R"({"Error":{"Message":"boom"},)"),
        FakeEngine::chunk(R"("StatusCode":-1})"
                          "\n"),
        "0\r\n\r\n"};
    return r;
  });
  auto client = clientFor(engine, "1.41");
  Loop loop;
  auto w = loop.run(client->containerWait(Context::background(), "x"));
  // A wait that reports an error message is still a successful call: the message and the status -1
  // are handed over as data.
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->status_code, -1);
  EXPECT_EQ(w->error, "boom");
  EXPECT_THAT(engine.requests()[0].target, HasSubstr("/wait?condition=not-running"));
}

}  // namespace
}  // namespace agent::docker::engine
