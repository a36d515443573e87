// Resolving artifact URLs and the host and transport check of every download URL.

#include "update/artifact_url.hpp"

#include <gtest/gtest.h>

namespace agent::update {
namespace {

// A leading '/' replaces the whole path of the base. A relative reference replaces only the last
// segment, and a slash at the end of the base does not start a new one: "/base/" with "x/agent"
// gives "/x/agent", not "/base/x/agent", while "/base/v1" with "agent?build=7" gives
// "/base/agent?build=7".
TEST(ResolveArtifactUrl, AbsoluteAndRelativeReferences) {
  struct Case {
    std::string base;
    std::string artifact;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://api.velunor.test", "/downloads/agent", "https://api.velunor.test/downloads/agent"},
      {"https://api.velunor.test/", " /downloads/agent ",
       "https://api.velunor.test/downloads/agent"},
      {"http://127.0.0.1:8080", "downloads/agent", "http://127.0.0.1:8080/downloads/agent"},
      {"https://api.velunor.test/base/", "x/agent", "https://api.velunor.test/x/agent"},
      {"https://api.velunor.test/base/v1", "agent?build=7",
       "https://api.velunor.test/base/agent?build=7"},
      {"https://api.velunor.test", "//dl.velunor.test/agent", "https://dl.velunor.test/agent"},
      {"https://api.velunor.test", "https://dl.velunor.test/a", "https://dl.velunor.test/a"},
      {"https://api.velunor.test", "http://other.test/a", "http://other.test/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.artifact);
    auto r = resolveArtifactUrl(c.base, c.artifact);
    // A failed ASSERT leaves the whole test, so later rows do not run. It has to come before *r,
    // which needs a value.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ResolveArtifactUrl, Errors) {
  // Blank text is trimmed before the emptiness check, so three spaces give the same message as no
  // text.
  for (const char* empty : {"", "   "}) {
    auto r = resolveArtifactUrl("https://api.velunor.test", empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "artifact_url is empty");
  }
  // Only the failure matters here, not its wording: this base has no scheme, and "%zz" below is no
  // percent escape because 'z' is not a hex digit.
  EXPECT_FALSE(resolveArtifactUrl("not a url", "/downloads/agent"));
  EXPECT_FALSE(resolveArtifactUrl("https://api.velunor.test", "/bad path%zz"));
}

TEST(AssertAllowedArtifactUrl, HostAndScheme) {
  struct Case {
    std::string url;
    std::string domain;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"https://velunor.test/agent", "velunor.test", ""},
      {"https://dl.velunor.test:8443/agent", "velunor.test", ""},
      {"https://DL.Velunor.TEST/agent", "velunor.test", ""},
      {"https://dl.velunor.test/agent", " Velunor.Test ", ""},
      {"https://velunor.test.evil.test/agent", "velunor.test",
       "refusing artifact host \"velunor.test.evil.test\" (Velunor only allows *.velunor.test)"},
      {"https://evilvelunor.test/agent", "velunor.test",
       "refusing artifact host \"evilvelunor.test\" (Velunor only allows *.velunor.test)"},
      {"https://velunor.test@evil.test/agent", "velunor.test",
       "refusing artifact host \"evil.test\" (Velunor only allows *.velunor.test)"},
      {"https://dl.velunor.test/agent", "",
       "refusing artifact host \"dl.velunor.test\" (Velunor only allows *.)"},
      // The host is checked as the download looks it up, percent-decoded: a NUL would make
      // the resolver see "evil.test", a '/' or space is no host name at all.
      {"https://evil.test%00.velunor.test/agent", "velunor.test",
       "refusing artifact host \"evil.test\\x00.velunor.test\" (Velunor only allows "
       "*.velunor.test)"},
      {"https://evil.test%2f.velunor.test/agent", "velunor.test",
       "refusing artifact host \"evil.test/.velunor.test\" (Velunor only allows *.velunor.test)"},
      {"https://evil%20x.velunor.test/agent", "velunor.test",
       "refusing artifact host \"evil x.velunor.test\" (Velunor only allows *.velunor.test)"},
      {"https://dl%2Dx.velunor.test/agent", "velunor.test", ""},
      // Plain http only to a loopback host.
      {"http://dl.velunor.test/agent?token=secret", "velunor.test",
       "refusing artifact url http://dl.velunor.test/agent: https is required"},
      {"http://127.0.0.1:8080/agent", "127.0.0.1", ""},
      {"http://localhost:8080/agent", "localhost", ""},
      {"http://[::1]:8080/agent", "::1", ""},
      {"http://localhost:8080/agent", "127.0.0.1",
       "refusing artifact host \"localhost\" (Velunor only allows *.127.0.0.1)"},
      {"ftp://dl.velunor.test/agent", "velunor.test",
       "refusing artifact url ftp://dl.velunor.test/agent: https is required"},
      // Boost.URL would read this as host 127.0.0.1 with a path ".evil.test/x".
      {"http://127.0.0.1.evil.test/x", "127.0.0.1",
       "parse artifact url: unexpected text after the host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.domain);
    auto r = assertAllowedArtifactUrl(c.url, c.domain);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto bad = assertAllowedArtifactUrl("::not a url", "velunor.test");
  ASSERT_FALSE(bad);
  // The detail after the prefix is left open; rfind with position 0 can match only at the start.
  EXPECT_EQ(bad.error().message().rfind("parse artifact url: ", 0), 0u);
}

// An override is trimmed, lower-cased and preferred to the server's host, which is taken without
// its port.
TEST(ArtifactDomain, OverrideOrServerHost) {
  EXPECT_EQ(artifactDomain("https://API.velunor.test:443/x", std::nullopt), "api.velunor.test");
  EXPECT_EQ(artifactDomain("http://127.0.0.1:8080", std::nullopt), "127.0.0.1");
  EXPECT_EQ(artifactDomain("https://api.velunor.test", " Velunor.Test "), "velunor.test");
  // A blank override counts as none, so the server's host is used.
  EXPECT_EQ(artifactDomain("https://api.velunor.test", "  "), "api.velunor.test");
  // The empty result does not open the host check: the table above refuses "dl.velunor.test" for
  // an empty domain.
  EXPECT_EQ(artifactDomain("not a url", std::nullopt), "");
}

}  // namespace
}  // namespace agent::update
