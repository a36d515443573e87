#include "netpolicy/relay_target.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace agent::netpolicy {
namespace {

using core::Errc;

constexpr std::string_view kForbidden =
    "forbidden target: only approved loopback service ports are allowed";

// A registry with one port registered by "an agent service".
class RelayTargetTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kRegistered = 9400;

  void SetUp() override {
    auto release = registry_.registerPort(kRegistered);
    ASSERT_TRUE(release.has_value());
    release_ = *release;
  }
  void TearDown() override { release_(); }

  RelayPortRegistry registry_;
  RelayPortRelease release_;
};

TEST_F(RelayTargetTest, BaseUrlTargets) {
  struct Case {
    std::string url;
    std::optional<RelayTarget> want;  // nullopt: refused
  };
  auto target = [](std::string scheme, std::string host, std::uint16_t port, std::string path) {
    return std::optional<RelayTarget>(
        RelayTarget{std::move(scheme), std::move(host), port, std::move(path)});
  };
  const std::vector<Case> cases = {
      // Allowed: loopback literals and localhost, on fixed or registered ports.
      {"http://127.0.0.1:8000", target("http", "127.0.0.1", 8000, "")},
      {"http://127.0.0.1:8000/", target("http", "127.0.0.1", 8000, "")},
      {"http://127.0.0.1:8000/api//", target("http", "127.0.0.1", 8000, "/api")},
      {"https://127.0.0.1:8888", target("https", "127.0.0.1", 8888, "")},
      {"HTTP://LocalHost:7681", target("http", "127.0.0.1", 7681, "")},
      {"http://localhost:7681", target("http", "127.0.0.1", 7681, "")},
      {"http://[::1]:8000", target("http", "::1", 8000, "")},
      {"http://127.0.0.2:8000", target("http", "127.0.0.2", 8000, "")},
      {"http://127.255.255.254:5000", target("http", "127.255.255.254", 5000, "")},
      {"http://[::ffff:127.0.0.1]:8000", target("http", "127.0.0.1", 8000, "")},
      {"http://127.0.0.1:08000", target("http", "127.0.0.1", 8000, "")},
      {"http://127.0.0.1:9400", target("http", "127.0.0.1", 9400, "")},
      // No port, or a port outside the policy.
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:8765", std::nullopt},
      {"http://127.0.0.1:22", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:4294975296", std::nullopt},  // 2^32 + 8000
      // Not loopback.
      {"http://10.0.0.5:8000", std::nullopt},
      {"http://192.168.1.10:8000", std::nullopt},
      {"http://0.0.0.0:8000", std::nullopt},
      {"http://[::]:8000", std::nullopt},
      {"http://[::ffff:10.0.0.1]:8000", std::nullopt},
      {"http://[::127.0.0.1]:8000", std::nullopt},
      {"http://[fe80::1]:8000", std::nullopt},
      {"http://[::1%25lo]:8000", std::nullopt},
      {"http://[v1.x]:8000", std::nullopt},
      // Host names other than localhost, and spellings that only resolvers read as loopback.
      {"http://example.com:8000", std::nullopt},
      {"http://localhost.evil.test:8000", std::nullopt},
      {"http://evil.localhost:8000", std::nullopt},
      {"http://localhost.:8000", std::nullopt},
      {"http://local%68ost:8000", std::nullopt},
      {"http://127.1:8000", std::nullopt},
      {"http://2130706433:8000", std::nullopt},
      {"http://0x7f.0.0.1:8000", std::nullopt},
      {"http://127.000.000.001:8000", std::nullopt},
      // Look-alikes: text glued to the host or port.
      {"http://127.0.0.1.evil.test:8000", std::nullopt},
      {"http://127.0.0.1.evil.test/x", std::nullopt},
      {"http://127.0.0.1x:8000", std::nullopt},
      {"http://127.0.0.1:8000.evil.test", std::nullopt},
      {"http://127.0.0.1:8000x", std::nullopt},
      {"http://[::1]x:8000/", std::nullopt},
      {"http://[::1]:8000x/", std::nullopt},
      {"http://evil.test@127.0.0.1:8000", std::nullopt},
      {"http://127.0.0.1:8000@evil.test", std::nullopt},
      {"http://127.0.0.1:8000\\@evil.test", std::nullopt},
      // Other schemes and shapes.
      {"ftp://127.0.0.1:8000", std::nullopt},
      {"ws://127.0.0.1:8000", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http:127.0.0.1:8000", std::nullopt},
      {"//127.0.0.1:8000", std::nullopt},
      {"127.0.0.1:8000", std::nullopt},
      {"http://127.0.0.1:8000?x=1", std::nullopt},
      {"http://127.0.0.1:8000#frag", std::nullopt},
      {" http://127.0.0.1:8000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = checkRelayTargetUrl(c.url, registry_);
    EXPECT_EQ(isAllowedLoopbackTarget(c.url, registry_), c.want.has_value());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->url();
      EXPECT_EQ(got.error().code(), Errc::kPermission);
      EXPECT_EQ(got.error().message(), kForbidden);
    }
  }
}

TEST(IsLoopbackTargetTest, ChecksSchemeAndHostButNotThePort) {
  struct Case {
    std::string url;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1", true},       {"http://127.0.0.1:1", true},
      {"https://localhost:9999", true}, {"http://[::1]/x", true},
      {"http://127.9.9.9:8080", true},  {"http://10.0.0.1:8000", false},
      {"http://myhost:8000", false},    {"ftp://127.0.0.1:8000", false},
      {"http://127.0.0.1.evil", false}, {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isLoopbackTarget(c.url), c.want);
  }
}

TEST(NormalizeRelayPathTest, LeadingSlashFragmentAndEncoding) {
  struct Case {
    std::string path;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"v1/models", "/v1/models"},
      {"/v1/models?limit=2&x=%20y", "/v1/models?limit=2&x=%20y"},
      {"?x=1", "/?x=1"},
      {"@evil.test/x", "/@evil.test/x"},
      {".evil.test/x", "/.evil.test/x"},
      {":9999/x", "/:9999/x"},
      {"//evil.test/x", "//evil.test/x"},
      {"/a#frag", "/a"},
      {"#frag", "/"},
      {"/路径", "/%E8%B7%AF%E5%BE%84"},
      {"/a b", std::nullopt},
      {" /a", std::nullopt},
      {"/a\r\nHost: evil.test", std::nullopt},
      {"/a\n", std::nullopt},
      {"/a\r", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.path));
    const auto got = normalizeRelayPath(c.path);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().code(), Errc::kInvalidArgument);
      EXPECT_EQ(got.error().message(), "invalid relay path " + core::quote(c.path));
    }
  }
}

TEST_F(RelayTargetTest, LocalPortTargets) {
  struct Case {
    std::string local_port;
    std::string path;
    std::optional<std::uint16_t> want_port;
    std::string want_path_or_error;
    Errc want_code = Errc::kUnknown;
  };
  const std::vector<Case> cases = {
      {"8000", "/v1/models", 8000, "/v1/models"},
      {" 8000\t", "", 8000, "/"},
      {"08000", "v1/models", 8000, "/v1/models"},  // the target uses the number, not the text
      {"+7681", "/", 7681, "/"},
      {"9400", "/ws?x=1", 9400, "/ws?x=1"},
      {"11434", ".evil.test", 11434, "/.evil.test"},
      {"", "/", std::nullopt, "missing local_port", Errc::kInvalidArgument},
      {"", "/a b", std::nullopt, "missing local_port", Errc::kInvalidArgument},
      {"8080", "/", std::nullopt, R"(local_port "8080" not allowed)", Errc::kPermission},
      {"80", "/", std::nullopt, R"(local_port "80" not allowed)", Errc::kPermission},
      {"8765", "/", std::nullopt, R"(local_port "8765" not allowed)", Errc::kPermission},
      {"0", "/", std::nullopt, R"(local_port "0" not allowed)", Errc::kPermission},
      {"-8000", "/", std::nullopt, R"(local_port "-8000" not allowed)", Errc::kPermission},
      {"4294975296", "/", std::nullopt, R"(local_port "4294975296" not allowed)",
       Errc::kPermission},
      {"abc", "/", std::nullopt, R"(local_port "abc" not allowed)", Errc::kPermission},
      {"8000abc", "/", std::nullopt, R"(local_port "8000abc" not allowed)", Errc::kPermission},
      {"8000/../22", "/", std::nullopt, R"(local_port "8000/../22" not allowed)",
       Errc::kPermission},
      {"127.0.0.1:8000", "/", std::nullopt, R"(local_port "127.0.0.1:8000" not allowed)",
       Errc::kPermission},
      {"8000@evil.test", "/", std::nullopt, R"(local_port "8000@evil.test" not allowed)",
       Errc::kPermission},
      {"  ", "/", std::nullopt, R"(local_port "  " not allowed)", Errc::kPermission},
      {"80\n", "/", std::nullopt, R"(local_port "80\n" not allowed)", Errc::kPermission},
      {"8080", "/a b", std::nullopt, R"(local_port "8080" not allowed)", Errc::kPermission},
      {"8000", "/a b", std::nullopt, R"(invalid relay path "/a b")", Errc::kInvalidArgument},
      {"8000", "/x\r\nX-Evil: 1", std::nullopt, R"(invalid relay path "/x\r\nX-Evil: 1")",
       Errc::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.local_port) + " " + core::quote(c.path));
    const auto got = relayTargetForLocalPort(c.local_port, c.path, registry_);
    if (c.want_port) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->scheme, "http");
      EXPECT_EQ(got->host, "127.0.0.1");
      EXPECT_EQ(got->port, *c.want_port);
      EXPECT_EQ(got->path, c.want_path_or_error);
      EXPECT_EQ(got->url(),
                "http://127.0.0.1:" + std::to_string(*c.want_port) + c.want_path_or_error);
    } else {
      ASSERT_FALSE(got.has_value()) << got->url();
      EXPECT_EQ(got.error().code(), c.want_code);
      EXPECT_EQ(got.error().message(), c.want_path_or_error);
    }
  }
}

TEST_F(RelayTargetTest, CheckRelayLocalPortAndTargetsForNumbers) {
  auto port = checkRelayLocalPort(" 9400 ", registry_);
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, 9400);

  auto target = relayTargetForPort(kRegistered, "ws", registry_);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->hostPort(), "127.0.0.1:9400");
  EXPECT_EQ(target->path, "/ws");

  for (const std::int64_t bad : {8080L, 0L, -1L, 70000L, 65536L + 8000L}) {
    SCOPED_TRACE(bad);
    auto refused = relayTargetForPort(bad, "/", registry_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), Errc::kPermission);
    EXPECT_EQ(refused.error().message(), "local_port " + std::to_string(bad) + " not allowed");
  }
  auto nul_path = relayTargetForPort(8000, std::string_view("/\0", 2), registry_);
  ASSERT_FALSE(nul_path.has_value());
  EXPECT_EQ(nul_path.error().code(), Errc::kInvalidArgument);
}

TEST_F(RelayTargetTest, AppendRelayPathKeepsTheBasePrefix) {
  struct Case {
    std::string base;
    std::string path;
    std::string want_url;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000", "v1/models", "http://127.0.0.1:8000/v1/models"},
      {"http://127.0.0.1:8000/", "", "http://127.0.0.1:8000/"},
      {"http://127.0.0.1:8000/api/", "v1/models", "http://127.0.0.1:8000/api/v1/models"},
      {"http://localhost:7681", "/?arg=1", "http://127.0.0.1:7681/?arg=1"},
      {"http://[::1]:8888", "", "http://[::1]:8888/"},
      {"http://127.0.0.1:8000", "@evil.test", "http://127.0.0.1:8000/@evil.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    auto base = checkRelayTargetUrl(c.base, registry_);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    auto final_target = appendRelayPath(*base, c.path);
    ASSERT_TRUE(final_target.has_value()) << final_target.error().message();
    EXPECT_EQ(final_target->url(), c.want_url);
  }
  auto base = checkRelayTargetUrl("http://127.0.0.1:8000", registry_);
  ASSERT_TRUE(base.has_value());
  auto refused = appendRelayPath(*base, "/a\nb");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"(invalid relay path "/a\nb")");
}

// A real loopback listener that no agent service registered: the checks refuse it and it sees
// no connection; once registered, the checked target leads exactly to it.
TEST(RelayTargetSocketTest, UnregisteredListenerIsRefusedAndNeverContacted) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  const std::string port_text = std::to_string(port);

  RelayPortRegistry registry;
  ASSERT_FALSE(registry.isAllowed(port)) << "ephemeral port collides with a fixed port";
  auto refused = relayTargetForLocalPort(port_text, "/", registry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), Errc::kPermission);
  EXPECT_FALSE(checkRelayTargetUrl("http://127.0.0.1:" + port_text, registry).has_value());
  EXPECT_FALSE(checkRelayTargetUrl("http://localhost:" + port_text, registry).has_value());
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "the listener was contacted";

  auto release = registry.registerPort(port);
  ASSERT_TRUE(release.has_value());
  auto target = relayTargetForLocalPort(port_text, "/", registry);
  ASSERT_TRUE(target.has_value()) << target.error().message();

  // Dial exactly the checked host and port; the listener must see it.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(target->port);
  ASSERT_EQ(::inet_pton(AF_INET, target->host.c_str(), &dest.sin_addr), 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&dest), sizeof(dest)), 0);
  pollfd pfd{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(client);

  (*release)();
  EXPECT_FALSE(relayTargetForLocalPort(port_text, "/", registry).has_value());
  ::close(listener);
}

}  // namespace
}  // namespace agent::netpolicy
