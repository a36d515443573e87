/*
 * Pins down how Docker connection settings become a usable client configuration, without needing
 * an engine. Address strings and environment variables are parsed first, then transports are built
 * from parsed addresses, and finally API versions are compared and negotiated. Most tests walk a
 * table of cases, with a scoped trace naming the failing input where the rows differ in it.
 * Environment lookups go through a lambda over a map, so the real process environment has no
 * influence.
 */
#include <gtest/gtest.h>

#include <map>

#include "docker/engine/address.hpp"
#include "docker/engine/api_version.hpp"
#include "docker/engine/engine.hpp"
#include "docker/engine/transport.hpp"

namespace agent::docker::engine {
namespace {

// Covers defaults and normalisation. Empty text means the standard unix socket, surrounding blanks
// are trimmed and the scheme ignores case. A missing TCP port becomes 2375, or 2376 with TLS. IPv6
// brackets are stripped from the host, and "/engine/" loses its trailing slash.
TEST(EngineAddress, ParsesTheDockerHostForms) {
  struct Case {
    std::string text;
    bool tls;
    AddressKind kind;
    std::string path;
    std::string host;
    std::uint16_t port;
    std::string base;
  };
  std::vector<Case> cases = {
      {"", false, AddressKind::kUnix, "/var/run/docker.sock", "", 0, ""},
      {"unix:///var/run/docker.sock", false, AddressKind::kUnix, "/var/run/docker.sock", "", 0, ""},
      {"  unix:///tmp/x.sock ", false, AddressKind::kUnix, "/tmp/x.sock", "", 0, ""},
      {"tcp://127.0.0.1:2375", false, AddressKind::kTcp, "", "127.0.0.1", 2375, ""},
      {"tcp://docker.local", false, AddressKind::kTcp, "", "docker.local", 2375, ""},
      {"tcp://docker.local", true, AddressKind::kTcp, "", "docker.local", 2376, ""},
      {"TCP://[::1]:2376/engine/", true, AddressKind::kTcp, "", "::1", 2376, "/engine"},
      {"http://127.0.0.1:8080", false, AddressKind::kTcp, "", "127.0.0.1", 8080, ""},
      {"npipe:////./pipe/docker_engine", false, AddressKind::kNamedPipe, "//./pipe/docker_engine",
       "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseDockerHost(c.text, c.tls);
    // Fatal on failure, because the lines below dereference the result.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->base_path, c.base);
  }
}

TEST(EngineAddress, RefusesMalformedAddresses) {
  // One fault per entry: no scheme, a relative socket path, an unsupported scheme, an empty host
  // with and without a port, ports just outside 1 to 65535, trailing letters in a port, an IPv6
  // host without brackets, and an unclosed bracket.
  for (const char* text :
       {"/var/run/docker.sock", "unix://relative.sock", "ssh://host", "tcp://", "tcp://:2375",
        "tcp://host:0", "tcp://host:65536", "tcp://host:12ab", "tcp://::1:2375", "tcp://[::1"}) {
    SCOPED_TRACE(text);
    auto a = parseDockerHost(text, false);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code(), core::Errc::kInvalidArgument);
    // The message must name the failed step, so that a user can trace the error back to the host
    // setting.
    EXPECT_NE(a.error().message().find("parse docker host"), std::string::npos);
  }
}

TEST(EngineAddress, ReadsTheStandardClientEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    bool tls;
    bool verify;
    std::string ca;
    std::string version;
  };
  // The certificate directory comes from DOCKER_CERT_PATH, or else from .docker under HOME, and
  // ca.pem is looked up inside it. With HOME=/home/u that gives /home/u/.docker/ca.pem.
  std::vector<Case> cases = {
      {{}, "unix:///var/run/docker.sock", false, false, "", ""},
      {{{"DOCKER_HOST", "unix:///run/alt.sock"}, {"DOCKER_API_VERSION", "1.40"}},
       "unix:///run/alt.sock",
       false,
       false,
       "",
       "1.40"},
      {{{"DOCKER_HOST", "tcp://10.0.0.2:2376"},
        {"DOCKER_TLS_VERIFY", "1"},
        {"DOCKER_CERT_PATH", "/certs"}},
       "tcp://10.0.0.2:2376",
       true,
       true,
       "/certs/ca.pem",
       ""},
      {{{"DOCKER_HOST", "tcp://10.0.0.2:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}},
       "tcp://10.0.0.2:2376",
       true,
       true,
       "/home/u/.docker/ca.pem",
       ""},
      // A certificate path without DOCKER_TLS_VERIFY: TLS with the client certificate, unverified.
      {{{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_CERT_PATH", "/c"}},
       "tcp://h:2376",
       true,
       false,
       "/c/ca.pem",
       ""},
      // TLS settings do not apply to a unix socket.
      {{{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/c"}},
       "unix:///var/run/docker.sock",
       false,
       false,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Unset is reported as nullopt, which keeps it distinct from a variable set to an empty
    // string.
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto o = optionsFromEnvironment(get);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->tls.has_value(), c.tls);
    // Verify and ca are compared only when TLS options exist; in rows without TLS those two
    // columns are placeholders. The check above already reports a wrong presence.
    if (o->tls) {
      EXPECT_EQ(o->tls->verify, c.verify);
      EXPECT_EQ(o->tls->ca_file, c.ca);
    }
    EXPECT_EQ(o->api_version, c.version);
  }
}

// The last case sets no DOCKER_HOST and still fails, although TLS settings are otherwise ignored
// for a unix socket: asking for verification requires a certificate directory that can be worked
// out.
TEST(EngineAddress, EnvironmentErrors) {
  std::vector<std::map<std::string, std::string>> cases = {
      {{"DOCKER_API_VERSION", "latest"}},
      {{"DOCKER_API_VERSION", "1."}},
      {{"DOCKER_HOST", "ftp://x"}},
      {{"DOCKER_TLS_VERIFY", "1"}},  // no cert path and no HOME
  };
  for (const auto& env : cases) {
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto o = optionsFromEnvironment(get);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().code(), core::Errc::kInvalidArgument);
  }
}

// An address that parses need not have a transport: the named pipe form is accepted by the parser
// and refused only here.
TEST(EngineAddress, TransportsByAddressKind) {
  auto pipe =
      makeTransport(*parseDockerHost("npipe:////./pipe/docker_engine", false), std::nullopt);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().code(), core::Errc::kUnsupportedPlatform);

  // Certificate files that can't be read must fail when the transport is built, not at the first
  // request.
  TlsFiles missing{"/nonexistent/ca.pem", "/nonexistent/cert.pem", "/nonexistent/key.pem", true};
  auto tls = makeTransport(*parseDockerHost("tcp://127.0.0.1:2376", true), missing);
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().code(), core::Errc::kInvalidArgument);

  auto tcp = makeTransport(*parseDockerHost("tcp://127.0.0.1:2375/base", false), std::nullopt);
  ASSERT_TRUE(tcp.has_value());
  // The host header and the description leave out the base path, which is kept separately.
  EXPECT_EQ((*tcp)->hostHeader(), "127.0.0.1:2375");
  EXPECT_EQ((*tcp)->basePath(), "/base");
  EXPECT_EQ((*tcp)->describe(), "tcp 127.0.0.1:2375");
  auto unix_socket = makeTransport(*parseDockerHost("", false), std::nullopt);
  ASSERT_TRUE(unix_socket.has_value());
  EXPECT_EQ((*unix_socket)->describe(), "unix /var/run/docker.sock");

  ClientOptions bad;
  // The version is digits and dots only, so a leading "v", as seen in engine URLs, makes client
  // creation fail.
  bad.api_version = "v1.41";
  EXPECT_FALSE(Client::create(bad).has_value());
}

TEST(EngineApiVersion, ComparesAndNegotiates) {
  // Parts compare as numbers: 9 is below 10, although as text "1.9" sorts after "1.10". The major
  // part decides first, and an extra part makes 1.41.1 newer than 1.41.
  EXPECT_LT(compareApiVersions("1.9", "1.10"), 0);
  EXPECT_EQ(compareApiVersions("1.41", "1.41"), 0);
  EXPECT_GT(compareApiVersions("2.0", "1.99"), 0);
  EXPECT_GT(compareApiVersions("1.41.1", "1.41"), 0);

  struct Case {
    std::optional<std::string> engine;
    std::optional<std::string> chosen;
  };
  // The lower of the client's 1.41 and the engine's version wins: 1.43 gives 1.41, 1.40 gives
  // 1.40. The 1.9 row would come out as 1.41 under text comparison. Blanks are trimmed, and an
  // absent, empty or malformed version, including "1" with no minor part, yields nothing.
  std::vector<Case> cases = {
      {"1.41", "1.41"},
      {"1.43", "1.41"},
      {"1.50", "1.41"},
      {"1.40", "1.40"},
      {"1.9", "1.9"},
      {" 1.24 ", "1.24"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.value_or("<none>"));
    // The view borrows the string held in the table, which outlives the call.
    std::optional<std::string_view> engine;
    if (c.engine) engine = *c.engine;
    EXPECT_EQ(negotiateApiVersion("1.41", engine), c.chosen);
  }
}

}  // namespace
}  // namespace agent::docker::engine
