// The model download guard: which addresses and URLs a download may reach, checked before the
// request, on every redirect hop and on the addresses a name resolves to.

#include "modelp2p/download_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "modelp2p/downloader.hpp"
#include "p2p_test_support.hpp"

namespace agent::modelp2p {
namespace {

using ::testing::HasSubstr;
using namespace testing;

TEST(DownloadGuard, RestrictedAddresses) {
  struct Case {
    const char* address;
    bool unsafe;
  };
  const Case cases[] = {
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"2606:4700::1111", false},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"172.32.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"", true},
      {"not-an-ip", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"100.100.100.200", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"::", true},
      {"::1", true},
      {"[::1]", true},
      {"fe80::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff01::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      // IPv4 carried inside IPv6: mapped and compatible forms.
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:100.100.100.200", true},
      {"::ffff:0.0.0.5", true},
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::ffff:7f00:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(unsafeModelDownloadIp(c.address), c.unsafe);
  }
}

TEST(DownloadGuard, UrlChecks) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
    // nullptr means accepted here as well. Where both columns hold an error, allowing private
    // addresses does not lift it.
    const char* error_when_private_allowed;
  };
  const Case cases[] = {
      {"https://models.example.com/a.bin", nullptr, nullptr},
      {"http://93.184.216.34:8080/a", nullptr, nullptr},
      {"https://[2606:4700::1111]/a", nullptr, nullptr},
      {"not a url", "invalid model download URL", "invalid model download URL"},
      {"http:///path", "invalid model download URL", "invalid model download URL"},
      {"ftp://models.example.com/a", "unsupported model download URL scheme",
       "unsupported model download URL scheme"},
      {"file:///etc/passwd", "invalid model download URL", "invalid model download URL"},
      {"https://user:pw@models.example.com/a", "model download URL must not embed credentials",
       "model download URL must not embed credentials"},
      {"http://localhost:9/a", "model download URL targets a local host", nullptr},
      {"http://LOCALHOST./a", "model download URL targets a local host", nullptr},
      {"http://api.localhost/a", "model download URL targets a local host", nullptr},
      {"http://printer.local/a", "model download URL targets a local host", nullptr},
      {"http://127.0.0.1/a", "model download URL targets a restricted network", nullptr},
      {"http://169.254.169.254/latest/meta-data", "model download URL targets a restricted network",
       nullptr},
      {"http://100.100.100.200/", "model download URL targets a restricted network", nullptr},
      {"http://[::ffff:127.0.0.1]/a", "model download URL targets a restricted network", nullptr},
      {"http://[::ffff:a9fe:a9fe]/a", "model download URL targets a restricted network", nullptr},
      {"http://[fe80::1]/a", "model download URL targets a restricted network", nullptr},
      {"http://0.0.0.0:80/a", "model download URL targets a restricted network", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto strict = validateModelDownloadUrl(c.url, false);
    if (c.error) {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().message(), c.error);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(strict) << strict.error().message();
    }
    auto demo = validateModelDownloadUrl(c.url, true);
    if (c.error_when_private_allowed) {
      ASSERT_FALSE(demo);
      EXPECT_EQ(demo.error().message(), c.error_when_private_allowed);
    } else {
      EXPECT_TRUE(demo) << demo.error().message();
    }
  }
}

TEST(DownloadGuard, ResolvedAddresses) {
  EXPECT_TRUE(checkResolvedModelHost({"93.184.216.34", "2606:4700::1111"}, false));
  // A name without addresses is an error, not a list in which nothing bad was found.
  auto none = checkResolvedModelHost({}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "model download host cannot be resolved");
  // One bad address among good ones refuses the name.
  auto mixed = checkResolvedModelHost({"93.184.216.34", "10.0.0.7"}, false);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "model download host resolves to a restricted network");
  EXPECT_TRUE(checkResolvedModelHost({"10.0.0.7"}, true));
}

// Real requests against a loopback origin: the guard stops them before any byte is sent, or
// (with private addresses allowed, as the demo switch does) lets them through.
class GuardedRequestTest : public ::testing::Test {
 protected:
  // Asks for a first piece of 4 bytes, so a successful fetch leaves "abcd" of the origin's
  // "abcdefgh". The timeouts keep a request that hangs from stalling the test run.
  core::Result<void> fetch(const std::string& url, bool allow_private) {
    DownloadSettings s;
    s.allow_private = allow_private;
    s.connect_timeout = std::chrono::seconds(2);
    s.request_timeout = std::chrono::seconds(10);
    return core::runBlocking(
        downloadPieceHttp(core::Context().withTimeout(std::chrono::seconds(10)), url,
                          dir_.path() / "piece", 4, 0, s));
  }

  // Declared before the origin, which takes its executor during construction. Members are
  // destroyed in reverse order, so the origin also goes first.
  IoThread io_;
  TempDir dir_;
  OriginServer origin_{io_.executor(), "abcdefgh"};
};

TEST_F(GuardedRequestTest, LoopbackRefusedUnlessPrivateAllowed) {
  auto refused = fetch(origin_.url(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "model download URL targets a restricted network");
  // The origin saw no request, and no partial file was started, so the refusal came before both
  // network and disk were touched.
  EXPECT_EQ(origin_.count(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "piece.part"));

  // The same URL works with the switch on, which shows that the refusal above came from the guard
  // and not from the origin.
  auto allowed = fetch(origin_.url(), true);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(readFile(dir_.path() / "piece"), "abcd");
}

TEST_F(GuardedRequestTest, NamesResolvingToRestrictedAddressesAreRefusedAtConnect) {
  // Names the resolver reads as loopback addresses: the URL check passes them as names, the
  // connect guard sees what they resolve to.
  for (const std::string host : {"2130706433", "127.1"}) {
    SCOPED_TRACE(host);
    // The last colon is the one before the port, as the first belongs to "http:". The text from
    // there on is reused behind the other host.
    const std::string port = origin_.url().substr(origin_.url().rfind(':'));
    auto refused = fetch("http://" + host + port, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                HasSubstr("model download host resolves to a restricted network"));
  }
  EXPECT_EQ(origin_.count(), 0u);
}

TEST_F(GuardedRequestTest, RedirectHopsAreChecked) {
  // A redirect loop on loopback (private addresses allowed) runs into the hop limit; the
  // target check of each hop is the client's redirect guard, called directly below.
  origin_.setMode(OriginServer::Mode::kRedirect);
  // The target redirects again in its turn, so only the hop limit can end the chain.
  origin_.setRedirect(origin_.url("/again"));
  auto looped = fetch(origin_.url(), true);
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().message(), HasSubstr("too many model download redirects"));
  // Four redirects followed, the fifth refused before it is requested.
  EXPECT_EQ(origin_.count(), 5u);

  // Default settings leave private addresses refused, so the guard can be tried on single targets
  // without a server.
  auto options = modelDownloadClientOptions(DownloadSettings{});
  ASSERT_TRUE(options.check_redirect);
  auto to_metadata = options.check_redirect("http://169.254.169.254/latest", 0);
  ASSERT_FALSE(to_metadata);
  EXPECT_EQ(to_metadata.error().message(), "model download URL targets a restricted network");
  auto to_private = options.check_redirect("http://[::ffff:192.168.0.1]/x", 1);
  ASSERT_FALSE(to_private);
  EXPECT_EQ(to_private.error().message(), "model download URL targets a restricted network");
  // The second argument is the number of redirects already followed. With 3 the fourth hop is
  // still allowed; with 4 the same URL is refused, which separates the limit from the target
  // check.
  EXPECT_TRUE(options.check_redirect("https://cdn.example.com/x", 3));
  auto fifth = options.check_redirect("https://cdn.example.com/x", 4);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "too many model download redirects");
  // Through a proxy the client would connect to the proxy's address, and the connect check would
  // no longer see what the model host resolves to.
  EXPECT_FALSE(options.use_env_proxy);
}

}  // namespace
}  // namespace agent::modelp2p
