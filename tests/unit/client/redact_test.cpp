// Keeping the host key out of error texts and credentials out of logged URLs: the helpers,
// and the client's errors against a scripted platform that echoes the key back.

#include "client/redact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.hpp"
#include "core/async.hpp"
#include "fake_platform.hpp"

namespace agent::client {
namespace {

using testing::FakePlatform;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactSecretTest, EveryOccurrenceIsReplaced) {
  struct Case {
    std::string text;
    std::string secret;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"invalid host key hk_0123", "hk_0123", "invalid host key xxxxx"},
      {"hk_0123 and hk_0123", "hk_0123", "xxxxx and xxxxx"},
      {"hk_0123hk_0123", "hk_0123", "xxxxxxxxxx"},
      {R"({"error":"bad","key":"hk_0123"})", "hk_0123", R"({"error":"bad","key":"xxxxx"})"},
      {"nothing to hide", "hk_0123", "nothing to hide"},
      {"hk_012", "hk_0123", "hk_012"},
      {"", "hk_0123", ""},
      {"an empty secret changes nothing", "", "an empty secret changes nothing"},
      // Replacements are never searched again, whatever the secret looks like.
      {"x-x", "x", "xxxxx-xxxxx"},
      {"xxxxx", "xxxxx", "xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.secret);
    EXPECT_EQ(redactSecret(c.text, c.secret), c.want);
  }
}

TEST(ServerUrlForLogTest, DropsUserInfoQueryAndFragment) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://platform.example", "https://platform.example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"https://platform.example/base/", "https://platform.example/base/"},
      {"https://user:secret@platform.example:8443/api?token=t#frag",
       "https://platform.example:8443/api"},
      {"https://user@platform.example", "https://platform.example"},
      {"https://:secret@platform.example", "https://platform.example"},
      {"http://[::1]:8080/?key=hk", "http://[::1]:8080/"},
      {"https://platform.example?host_key=hk_0123", "https://platform.example"},
      // Not a URL with a host: still no user info, query or fragment.
      {"user:secret@platform.example/x?token=t", "platform.example/x"},
      {"https://us er:sec ret@platform.example/a b?token=t", "https://platform.example/a b"},
      // An '@' in the user name, or '/', '?' or '#' in the password, makes the URL unparsable;
      // everything up to the last '@' goes.
      {"https://us@er:secret@platform.example/x", "https://platform.example/x"},
      {"https://user:se/cret@platform.example/x?token=t", "https://platform.example/x"},
      {"https://user:se#cret@platform.example", "https://platform.example"},
      {"admin:secret@platform.example:8080", "platform.example:8080"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string shown = serverUrlForLog(c.in);
    EXPECT_EQ(shown, c.want);
    EXPECT_THAT(shown, Not(HasSubstr("secret")));
    EXPECT_THAT(shown, Not(HasSubstr("token")));
  }
}

constexpr const char* kKey = "hk_live_0123456789abcdef";

class ClientRedactionTest : public ::testing::Test {
 protected:
  FakePlatform platform_;
  Client client_{platform_.url(), kKey};
  core::Context ctx_;
};

TEST_F(ClientRedactionTest, ErrorBodiesEchoingTheKeyAreRedacted) {
  const std::string echo = std::string(R"({"error":"invalid host key )") + kKey + R"("})";
  platform_.reply(kHeartbeatPath, 401, echo);
  HeartbeatPayload payload;
  auto beat = core::runBlocking(client_.heartbeat(ctx_, payload));
  ASSERT_FALSE(beat.has_value());
  EXPECT_EQ(beat.error().code(), core::Errc::kRejectedCredentials);
  EXPECT_EQ(beat.error().message(),
            R"(POST /api/v1/agent/heartbeat: 401 {"error":"invalid host key xxxxx"})");

  platform_.reply(kJobsPath, 500, echo);
  auto jobs = core::runBlocking(client_.pollJobs(ctx_));
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().message(), R"(poll jobs: 500 {"error":"invalid host key xxxxx"})");

  // Echoed across the 4096-byte cut: redacted first, so no start of the key survives.
  const std::string path = std::string(kAgentApiPrefix) + "/relay/pending";
  platform_.reply(path, 503, std::string(4090, 'a') + kKey + " tail");
  auto pending = core::runBlocking(client_.relayPending(ctx_, 25));
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(),
            "GET /api/v1/agent/relay/pending: 503 " + std::string(4090, 'a') + "xxxxx ");
  EXPECT_THAT(pending.error().message(), Not(HasSubstr("hk_")));
}

TEST_F(ClientRedactionTest, TransportErrorsNamingTheKeyAreRedacted) {
  // A same-origin redirect to a path holding the key, then one to another origin: the
  // refusal names the URL it was at.
  FakePlatform elsewhere;
  platform_.reply(kJobsPath, 307, "", {{"Location", std::string("/echo/") + kKey}});
  platform_.reply(std::string("/echo/") + kKey, 302, "",
                  {{"Location", elsewhere.url() + kJobsPath}});
  auto jobs = core::runBlocking(client_.pollJobs(ctx_));
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().code(), core::Errc::kProtocol);
  EXPECT_THAT(jobs.error().message(), HasSubstr("/echo/xxxxx"));
  EXPECT_THAT(jobs.error().message(), Not(HasSubstr(kKey)));
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace agent::client
