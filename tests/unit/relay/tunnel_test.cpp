// WebSocket tunnels between a local WebSocket service and a fake platform.

#include "relay/tunnel.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "relay/long_poll.hpp"
#include "support.hpp"

namespace agent::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelayApi;
using testing::FakeWsServer;
using testing::IoRunner;
using testing::PortGrant;

// A path is trimmed, given a leading slash if it lacks one, and tried before the fallbacks "/ws"
// and "/". Duplicates are left out: " /ws " trims to the first fallback, so two candidates remain
// instead of three.
TEST(TunnelPathsTest, CandidatePathsAndPlatformUrl) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/terminal", {"/terminal", "/ws", "/"}},
      {"", {"/ws", "/"}},
      {"/", {"/ws", "/"}},
      {" /ws ", {"/ws", "/"}},
      {"socket", {"/socket", "/ws", "/"}},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tunnelCandidatePaths(path), want);
  }
  // The base's trailing slash must not double the one that starts the path, and the scheme follows
  // the base: https gives wss, http gives ws. The ID is query-escaped, since a raw "&" would end
  // tunnel_id early and begin another parameter.
  EXPECT_EQ(tunnelPlatformUrl("https://p.example/", "a b&c"),
            "wss://p.example/api/agent/relay/ws?tunnel_id=a+b%26c");
  EXPECT_EQ(tunnelPlatformUrl("http://127.0.0.1:9", "t1"),
            "ws://127.0.0.1:9/api/agent/relay/ws?tunnel_id=t1");
}

// An empty value is valid and means no subprotocol. Otherwise every comma must separate two
// non-empty tokens, with only spaces or tabs allowed around it.
TEST(TunnelSubprotocolTest, OnlyListsOfTokensAreAccepted) {
  // Exactly at the limit, so this value and the one a character longer pin the limit as inclusive.
  const std::string at_cap(kTunnelSubprotocolLimit, 'p');
  // The NUL case passes its length explicitly; built from the bare literal, the string would stop
  // at "a" and be a valid token.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"tty", true},
      {"chat, superchat", true},
      {"a,b", true},
      {"a \t,\t b", true},
      {"v1.json-rpc", true},
      {"!#$%&'*+-.^_`|~09AZaz", true},
      {at_cap, true},
      {at_cap + "p", false},
      {"tty\r\nX-Injected: 1", false},
      {"tty\r\n", false},
      {"a\rb", false},
      {"a\nb", false},
      {"a,\r\n b", false},
      {std::string("a\0b", 3), false},
      {"a,,b", false},
      {",a", false},
      {"a,", false},
      {",", false},
      {"a b", false},
      {"a;b", false},
      {"a/b", false},
      {"\"quoted\"", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(core::quote(value));
    EXPECT_EQ(isValidTunnelSubprotocol(value), ok);
  }
}

// The default ID holds a space and an "&" so that tunnels built from it also exercise the escaping
// in the platform URL.
WSTunnelOffer offer(std::uint16_t port, std::string path, std::string id = "tun 1&2") {
  WSTunnelOffer o;
  o.id = std::move(id);
  o.host_id = "h";
  o.local_port = std::to_string(port);
  o.path = std::move(path);
  return o;
}

// The hooks are plain functions that capture nothing, so a test sets their answers through these
// globals before it attaches.
std::string g_remap_answer;
std::string remapHook(const std::string&) { return g_remap_answer; }
// Accumulates across calls, so it must be reset before the attach whose heals are counted.
int g_heals = 0;
std::string g_heal_answer;
boost::asio::awaitable<core::Result<std::string>> healHook(core::Context, std::string) {
  ++g_heals;
  co_return g_heal_answer;
}

TEST(TunnelTest, CarriesTextAndBinaryBothWaysAndDropsThePlatformWhenTheServiceCloses) {
  IoRunner io;
  FakeWsServer::Options local_options;
  // Only "/" is accepted, so the tunnel has to be refused on "/terminal" and "/ws" before its
  // third candidate connects.
  local_options.accept_paths = {"/"};
  FakeWsServer local(local_options);
  FakeWsServer platform;
  PortGrant grant(local.port());
  FakeRelayApi api;
  api.base_url = platform.baseUrl();

  // Served through the long poll, which runs the tunnel in its own task.
  Client client(&api, core::log::Logger(), {});
  PendingResponse pending;
  pending.ws_tunnel = offer(local.port(), "/terminal");
  // The padding must be gone by the handshake, where the header is expected to be exactly "tty".
  pending.ws_tunnel->subprotocol = " tty ";
  api.script(pending);
  std::atomic<bool> done{false};
  // Spawned instead of run to completion, because the test body has to play both ends while the
  // tunnel is open. The handler ignores the result and any exception: done says only that the poll
  // ended.
  boost::asio::co_spawn(io.strand(), client.pollOnce(core::Context::background()),
                        [&done](std::exception_ptr, bool) { done = true; });

  // The platform is dialled only after a local candidate has connected, so once this holds the
  // list of local handshakes is complete and can be read.
  ASSERT_TRUE(testing::waitUntil([&] { return platform.connections() == 1; }));
  auto tried = local.handshakes();
  ASSERT_EQ(tried.size(), 3U);
  EXPECT_EQ(tried[0].target, "/terminal");
  EXPECT_EQ(tried[1].target, "/ws");
  EXPECT_EQ(tried[2].target, "/");
  EXPECT_EQ(core::findHeader(tried[2].headers, "Sec-WebSocket-Protocol"), "tty");
  auto server_side = platform.handshakes().at(0);
  EXPECT_EQ(server_side.target, "/api/agent/relay/ws?tunnel_id=tun+1%262");
  EXPECT_EQ(core::findHeader(server_side.headers, "X-Host-Key"), "hk-test");
  EXPECT_EQ(core::findHeader(server_side.headers, "Authorization"), "Bearer hk-test");

  // The explicit length keeps the leading NUL, which would otherwise leave the string empty. The
  // bytes 0xff and 0x80 are not valid UTF-8, so this payload can travel only as a binary message.
  const std::string binary("\x00\x01\xff\x80zz", 6);
  local.send(true, "hello from service");
  local.send(false, binary);
  auto m1 = platform.next();
  auto m2 = platform.next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_TRUE(m1->text);
  EXPECT_EQ(m1->data, "hello from service");
  EXPECT_FALSE(m2->text);
  EXPECT_EQ(m2->data, binary);

  // Binary goes first this time, the reverse of the other direction, so the message type has to be
  // carried over for each message.
  platform.send(false, binary + binary);
  platform.send(true, "keys");
  auto r1 = local.next();
  auto r2 = local.next();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(r1->text);
  EXPECT_EQ(r1->data, binary + binary);
  EXPECT_TRUE(r2->text);
  EXPECT_EQ(r2->data, "keys");

  // The service closes with a close message: the platform's connection is dropped without one.
  local.drop();
  auto ended = platform.waitEnded();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(*ended, "close frame");
  EXPECT_TRUE(testing::waitUntil([&] { return done.load(); }));
  EXPECT_EQ(api.polls(), 1);
}

// The order of the cases matters: the checks that neither server was reached cover everything
// above them, so the case that does connect comes last.
TEST(TunnelTest, SetUpFailures) {
  IoRunner io;
  FakeWsServer platform;
  FakeWsServer local;
  PortGrant grant(local.port());
  const std::uint16_t dead = testing::unusedPort();
  // Granted although nothing listens there, so the offer passes the port check and fails at the
  // dial instead.
  PortGrant dead_grant(dead);
  FakeRelayApi api;
  auto attach = [&](std::optional<WSTunnelOffer> o, HealLocalPortFn heal, RemapLocalPortFn remap) {
    TunnelOptions options;
    options.handshake_timeout = 2s;
    return io.run(attachWebSocketTunnel(core::Context::background(), api, platform.baseUrl(),
                                        std::move(o), std::move(heal), std::move(remap), options));
  };

  auto none = attach(std::nullopt, {}, {});
  EXPECT_EQ(none.error().message(), "invalid ws tunnel offer");
  WSTunnelOffer no_port = offer(local.port(), "");
  no_port.local_port = "";
  EXPECT_EQ(attach(no_port, {}, {}).error().message(), "invalid ws tunnel offer");

  // The remapped port is the one checked.
  g_remap_answer = "5432";
  // The offered port is granted, so this refusal can come only from the remapped 5432.
  auto remapped = attach(offer(local.port(), ""), {}, &remapHook);
  EXPECT_EQ(remapped.error().message(), "ws tunnel local_port \"5432\" not allowed");
  g_remap_answer = "";
  EXPECT_EQ(attach(offer(80, ""), {}, {}).error().message(),
            "ws tunnel local_port \"80\" not allowed");

  // Nothing answers: one heal, then the candidates once more.
  g_heals = 0;
  g_heal_answer = "";
  auto dead_local = attach(offer(dead, "/term"), &healHook, {});
  ASSERT_FALSE(dead_local.has_value());
  // The message lists the candidates in the order they are tried. Only its start is compared, as
  // the rest is the text of the underlying dial error.
  EXPECT_TRUE(dead_local.error().message().starts_with("dial local ws on :" + std::to_string(dead) +
                                                       " [/term /ws /]: "))
      << dead_local.error().message();
  EXPECT_EQ(g_heals, 1);

  // A subprotocol that is not a list of tokens would write its own handshake header lines:
  // refused before anything is dialled.
  for (const std::string bad : {"tty\r\nX-Injected: 1", "tty\nX-Injected: 1", "a,,b"}) {
    SCOPED_TRACE(core::quote(bad));
    WSTunnelOffer injected = offer(local.port(), "");
    injected.subprotocol = bad;
    // Bounded: were the offer taken, the tunnel would pipe until the context ends.
    TunnelOptions options;
    options.handshake_timeout = 2s;
    auto refused_offer =
        io.run(attachWebSocketTunnel(core::Context::background().withTimeout(5s), api,
                                     platform.baseUrl(), injected, &healHook, {}, options));
    ASSERT_FALSE(refused_offer.has_value());
    EXPECT_EQ(refused_offer.error().code(), core::Errc::kInvalidArgument);
    EXPECT_EQ(refused_offer.error().message(), "invalid ws tunnel offer: bad subprotocol");
  }
  // Local connections and handshakes are both checked, since a refused handshake would show up
  // only in the second.
  EXPECT_EQ(local.connections(), 0);
  EXPECT_TRUE(local.handshakes().empty());
  EXPECT_EQ(platform.connections(), 0);

  // The heal names the live service: the tunnel is set up there.
  g_heal_answer = std::to_string(local.port());
  // The dead port fails, the heal supplies the live one and the local leg opens; only then does
  // the platform answer 403. The failure therefore arrives with one leg already open, which has to
  // be closed.
  platform.scriptStatuses({403});
  auto refused = attach(offer(dead, ""), &healHook, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dial server ws: bad handshake (http 403)");
  // The fake server counts a session once its accept has resumed, which may come after the
  // client has read the handshake's answer.
  EXPECT_TRUE(testing::waitUntil([&] { return local.connections() == 1; }));
  EXPECT_TRUE(local.waitEnded().has_value());  // the local leg was closed again
}

}  // namespace
}  // namespace agent::relay
