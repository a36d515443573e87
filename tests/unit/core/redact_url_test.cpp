#include "core/redact_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  std::string in;
  std::string redacted;   // redactUrl
  std::string user_gone;  // redactUrlUserInfo
};

// Every input holds the password "s3cr3t" (or part of it) somewhere a reader of the URL would
// take for user info; none of it may come out.
TEST(RedactUrl, PasswordsNeverComeOut) {
  const std::vector<Case> cases = {
      {"http://user:s3cr3t@h/p?x=1#f", "http://user:xxxxx@h/p", "http://h/p"},
      {"https://:s3cr3t@h:8443", "https://:xxxxx@h:8443", "https://h:8443"},
      {"//user:s3cr3t@h/p", "//user:xxxxx@h/p", "//h/p"},
      // Not URLs: a space, a stray '@' in the user name, '/', '?' or '#' in the password, a
      // bracket: everything up to the last '@' goes.
      {"http://user:s3 cr3t@h/p?x", "http://h/p", "http://h/p"},
      {"https://us@er:s3cr3t@h/p", "https://h/p", "https://h/p"},
      {"https://user:s3/cr3t@h/p", "https://h/p", "https://h/p"},
      {"https://user:s3?cr3t@h/p", "https://h/p", "https://h/p"},
      {"https://user:s3#cr3t@h/p", "https://h/p", "https://h/p"},
      {"http://user:s3cr3t@[::1/p", "http://[::1/p", "http://[::1/p"},
      // An empty host leaves the user info in the path, where lenient parsers still find it.
      {"https:///user:s3cr3t@h/p", "https://h/p", "https://h/p"},
      // A text without "//host" is no URL with user info, but may still hold one.
      {"admin:s3cr3t@platform.example:8080", "platform.example:8080", "platform.example:8080"},
      {"user:s3cr3t@h?token=t", "h", "h"},
      {"ftp:user:s3cr3t@h", "h", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string redacted = redactUrl(c.in);
    const std::string user_gone = redactUrlUserInfo(c.in);
    EXPECT_EQ(redacted, c.redacted);
    EXPECT_EQ(user_gone, c.user_gone);
    for (const std::string& out : {redacted, user_gone}) {
      EXPECT_THAT(out, Not(HasSubstr("s3")));
      EXPECT_THAT(out, Not(HasSubstr("cr3t")));
    }
  }
}

TEST(RedactUrl, QueriesAndFragmentsGoAndTheRestStays) {
  const std::vector<Case> cases = {
      {"https://h.example/p/q?token=abc#frag", "https://h.example/p/q", "https://h.example/p/q"},
      {"http://user@h/p", "http://user@h/p", "http://h/p"},
      {"http://[::1]:8080/a@b?c", "http://[::1]:8080/a@b", "http://[::1]:8080/a@b"},
      {"/relative/path?k=v", "/relative/path", "/relative/path"},
      {"not a url ?secret", "not a url ", "not a url "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactUrl(c.in), c.redacted);
    EXPECT_EQ(redactUrlUserInfo(c.in), c.user_gone);
  }
}

}  // namespace
}  // namespace agent::core
