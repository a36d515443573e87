// Image reference rules: digest pinning, Hub detection, mirror rewriting, candidate lists,
// local Hub tags and the classification of pull failures.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/image_policy.hpp"

namespace agent::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A well-formed digest without the leading "@", which the rows add themselves. Its first twelve
// hex digits, 0123456789ab, reappear in the local tags expected further down.
const std::string kDigest =
    "sha256:" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// The entries differ in form on purpose for the tests: bare host, scheme with capitals and
// trailing slash, and address with port. The second one must match as mirror-b.test:5001.
const std::vector<std::string> kMirrors = {"mirror-a.test", "https://Mirror-B.test:5001/",
                                           "127.0.0.1:5003"};

// The separators stay with their parts, so repository, tag and digest joined together give the
// input back. The digest starts at the first "@", which turns "a@b@c" into "a" and "@b@c". A colon
// counts as a tag only after the last slash; otherwise the port in "host:5000/x" would be taken
// for one.
TEST(ImagePolicy, SplitsDigestTagAndRepository) {
  struct Case {
    std::string ref, repository, tag, digest;
  };
  std::vector<Case> cases = {
      {"redis", "redis", "", ""},
      {"redis:7", "redis", ":7", ""},
      {"redis:7@sha256:ab", "redis", ":7", "@sha256:ab"},
      {"127.0.0.1:5000/tb/x@sha256:ab", "127.0.0.1:5000/tb/x", "", "@sha256:ab"},
      {"127.0.0.1:5000/tb/x:1", "127.0.0.1:5000/tb/x", ":1", ""},
      {"host:5000/x", "host:5000/x", "", ""},
      {"a@b@c", "a", "", "@b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto p = splitImageReference(c.ref);
    EXPECT_EQ(p.repository, c.repository);
    EXPECT_EQ(p.tag, c.tag);
    EXPECT_EQ(p.digest, c.digest);
  }
}

// Allowing mutable images waives the need for a digest, not the check of one that is present: a
// 65-digit digest fails even with the switch on. Blank references are refused either way.
// Surrounding spaces are trimmed, and the algorithm name and hex digits may be in upper case.
TEST(ImagePolicy, ValidatesDigestPinning) {
  const std::string pinned_msg = "container image must be pinned by @sha256 digest";
  const std::string length_msg = "container image sha256 digest must contain 64 hex characters";
  const std::string hex_msg = "container image sha256 digest contains non-hex characters";
  std::string hex64(64, 'a');
  struct Case {
    std::string image;
    bool allow_mutable;
    std::string error;  // empty: accepted
  };
  // Two rows depend on processing order. Sixty-three digits plus a space fail on length, not on a
  // non-hex character, because trimming comes first. In the row with two digest markers the last
  // one counts: it is followed by 64 digits, whereas measuring from the first would give 32 + 8 +
  // 64 = 104 characters.
  std::vector<Case> cases = {
      {"redis@" + kDigest, false, ""},
      {"  127.0.0.1:5000/tb/x:1@sha256:" + std::string(64, 'F') + "  ", false, ""},
      {"redis@SHA256:" + hex64, false, ""},
      {"redis:7", false, pinned_msg},
      {"redis:7", true, ""},
      {"", true, pinned_msg},
      {"   ", true, pinned_msg},
      {"@sha256:" + hex64, false, pinned_msg},
      {"@sha256:" + hex64, true, ""},
      {"redis@sha256:" + std::string(63, 'a'), false, length_msg},
      {"redis@sha256:" + std::string(65, 'a'), true, length_msg},
      {"redis@sha256:" + std::string(63, 'a') + "g", false, hex_msg},
      {"redis@sha256:" + std::string(63, 'a') + " ", false, length_msg},
      {"redis@sha256:" + hex64.substr(0, 32) + "@sha256:" + hex64, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + (c.allow_mutable ? " (mutable allowed)" : ""));
    auto r = validateImmutableImageReference(c.image, c.allow_mutable);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not called on an accepted reference.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), core::Errc::kInvalidArgument);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Both variables must agree before an unpinned image passes. They are read differently: the allow
// variable works as "1" but not as "true", while the demo variable accepts " YES " and "true", so
// it is trimmed and compared without regard to case.
TEST(ImagePolicy, MutableSwitchComesFromTheAgentEnvironment) {
  struct Case {
    const char* allow;
    const char* demo;
    bool accepted;
  };
  std::vector<Case> cases = {
      {nullptr, nullptr, false}, {"1", nullptr, false}, {"1", " YES ", true},
      {"1", "true", true},       {"true", "1", false},  {"1", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.allow ? c.allow : "unset") << "/" << (c.demo ? c.demo : "unset"));
    // Each row sets or unsets both variables, so nothing carries over from the row before. Unset
    // is a separate case because setenv needs a real string.
    if (c.allow) {
      ::setenv("ORVANE_ALLOW_MUTABLE_IMAGES", c.allow, 1);
    } else {
      ::unsetenv("ORVANE_ALLOW_MUTABLE_IMAGES");
    }
    if (c.demo) {
      ::setenv("ORVANE_ISOLATED_DEMO", c.demo, 1);
    } else {
      ::unsetenv("ORVANE_ISOLATED_DEMO");
    }
    // This call passes no switch, so the decision comes from the process environment. It has to be
    // read afresh on each call, or the first row's answer would stick for the whole loop.
    EXPECT_EQ(validateImmutableImageReference("redis:7").has_value(), c.accepted);
    // A pinned reference passes whatever the two variables say.
    EXPECT_TRUE(validateImmutableImageReference("redis@" + kDigest).has_value());
  }
  ::unsetenv("ORVANE_ALLOW_MUTABLE_IMAGES");
  ::unsetenv("ORVANE_ISOLATED_DEMO");
}

TEST(ImagePolicy, ReadsTheMirrorSetting) {
  std::map<std::string, std::string> env;
  // The lookup is handed in as a function, which keeps the process environment out of this test.
  // It captures the map by reference, so the edits below are visible to the next call.
  auto getenv = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_THAT(hubMirrorsFromEnvironment(getenv), IsEmpty());
  // Entries are split at commas and trimmed, and the blank one between the commas is dropped
  // instead of becoming an empty host.
  env["ORVANE_REGISTRY_MIRRORS"] = " 127.0.0.1:5001 , ,mirror.test ";
  EXPECT_THAT(hubMirrorsFromEnvironment(getenv), ElementsAre("127.0.0.1:5001", "mirror.test"));
  // The word "off", in whatever case and with spaces around it, means no mirrors; it must not be
  // taken for a host called OFF.
  env["ORVANE_REGISTRY_MIRRORS"] = " OFF ";
  EXPECT_THAT(hubMirrorsFromEnvironment(getenv), IsEmpty());
  env["ORVANE_REGISTRY_MIRRORS"] = "";
  EXPECT_THAT(hubMirrorsFromEnvironment(getenv), IsEmpty());
}

TEST(ImagePolicy, RecognisesHubReferencesAndMirrorPrefixes) {
  struct Case {
    std::string ref;
    bool hub;
    std::optional<std::string> stripped;  // hub reference when a mirror prefix is found
    // Expected in normalised form: lower case, without scheme or trailing slash, whichever way the
    // reference or the setting spelled it.
    std::string mirror;
  };
  std::vector<Case> cases = {
      {"redis@" + kDigest, true, std::nullopt, ""},
      {"redis:7", true, std::nullopt, ""},
      {"user/app:1", true, std::nullopt, ""},
      {"Docker.IO/library/redis", true, std::nullopt, ""},
      {"index.docker.io/user/app", true, std::nullopt, ""},
      {"registry-1.docker.io/user/app@" + kDigest, true, std::nullopt, ""},
      {"ghcr.io/org/app@" + kDigest, false, std::nullopt, ""},
      {"127.0.0.1:5000/tb/x:1", false, std::nullopt, ""},
      {"localhost:5000/x", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"MIRROR-B.test:5001/library/redis@" + kDigest, true, "library/redis@" + kDigest,
       "mirror-b.test:5001"},
      {" 127.0.0.1:5003/user/app:2 ", true, "user/app:2", "127.0.0.1:5003"},
      {"mirror-a.test/", false, std::nullopt, ""},
      {"127.0.0.1:5004/user/app", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(isDockerHubImageRef(c.ref, kMirrors), c.hub);
    auto stripped = stripKnownMirrorPrefix(c.ref, kMirrors);
    // Both sides must agree on presence before either optional is dereferenced below.
    ASSERT_EQ(stripped.has_value(), c.stripped.has_value());
    if (stripped) {
      EXPECT_EQ(stripped->hub_reference, *c.stripped);
      EXPECT_EQ(stripped->mirror_host, c.mirror);
    }
  }
}

// One-part names gain the "library/" prefix that Hub uses for official images, while "user/app"
// stays as it is. Tag and digest are carried over unchanged, so a pinned image remains pinned. An
// existing mirror prefix is replaced, not nested. A host that is empty once spaces and scheme are
// removed gives an empty string, meaning no rewrite.
TEST(ImagePolicy, RewritesHubReferencesOntoAMirror) {
  struct Case {
    std::string ref, host, want;
  };
  std::vector<Case> cases = {
      {"redis@" + kDigest, "127.0.0.1:5001", "127.0.0.1:5001/library/redis@" + kDigest},
      {"redis:7", " https://m.test/ ", "m.test/library/redis:7"},
      {"docker.io/user/app:1@" + kDigest, "http://m.test", "m.test/user/app:1@" + kDigest},
      {"registry-1.docker.io/redis", "m.test", "m.test/library/redis"},
      {"mirror-a.test/library/redis@" + kDigest, "m.test", "m.test/library/redis@" + kDigest},
      {"redis", "  ", ""},
      {"redis", "https://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " via " + c.host);
    EXPECT_EQ(rewriteDockerHubViaMirror(c.ref, c.host, kMirrors), c.want);
  }
}

// Candidates follow the configured order, and a mirror keeps its own capitals here, as in
// "Mirror-B.test:5001", although matching ignores case. References to other registries give an
// empty list, so a private image is not looked for on a Hub mirror.
TEST(ImagePolicy, ListsMirrorCandidatesInOrder) {
  struct Case {
    std::string ref;
    std::vector<std::string> mirrors;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"redis@" + kDigest,
       kMirrors,
       {"mirror-a.test/library/redis@" + kDigest, "Mirror-B.test:5001/library/redis@" + kDigest,
        "127.0.0.1:5003/library/redis@" + kDigest}},
      // Naming mirror 2 skips it.
      {"mirror-b.test:5001/library/redis@" + kDigest,
       kMirrors,
       {"mirror-a.test/library/redis@" + kDigest, "127.0.0.1:5003/library/redis@" + kDigest}},
      {"ghcr.io/org/app@" + kDigest, kMirrors, {}},
      {"127.0.0.1:5000/tb/x@" + kDigest, kMirrors, {}},
      {"redis@" + kDigest, {}, {}},
      {"  ", kMirrors, {}},
      // Duplicates, empty hosts and the reference itself are dropped.
      {"m.test/library/redis", {"m.test", "", "x.test", "x.test/"}, {"x.test/library/redis"}},
      {"user/app", {"x.test", "x.test"}, {"x.test/user/app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(mirrorPullCandidates(c.ref, c.mirrors), c.want);
  }
}

// The local tag uses the first twelve hex digits of a sha256 digest and replaces the tag in the
// reference, so ":7" disappears. Eleven digits are too few and md5 does not qualify; both give the
// plain "orvane" tag, the same as a reference without a digest.
TEST(ImagePolicy, BuildsTheCanonicalHubTag) {
  struct Case {
    std::string ref, want;
  };
  std::vector<Case> cases = {
      {"redis@" + kDigest, "library/redis:orvane-0123456789ab"},
      {" docker.io/user/app:7@" + kDigest, "user/app:orvane-0123456789ab"},
      {"index.docker.io/redis:7", "library/redis:orvane"},
      {"redis@sha256:0123456789a", "library/redis:orvane"},
      {"redis@md5:0123456789abcdef0123", "library/redis:orvane"},
      {"user/app@sha256:0123456789abc", "user/app:orvane-0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(canonicalHubTag(c.ref), c.want);
  }
}

// Reachability covers failures to get through to a registry; access covers one that answered but
// refused, for example because of a rate limit or a 403. A missing manifest or a malformed
// reference belongs to neither, so it is not retriable. Matching ignores case, as "No Such Host"
// and "UNAUTHORIZED" show.
TEST(ImagePolicy, ClassifiesPullFailures) {
  struct Case {
    std::string text;
    bool reachability, access;
  };
  std::vector<Case> cases = {
      {"Get \"https://registry-1.docker.io/v2/\": proxyconnect tcp: dial tcp 127.0.0.1:9: "
       "connect: connection refused",
       true, false},
      {"lookup foo: No Such Host", true, false},
      {"read tcp: i/o timeout", true, false},
      {"unexpected EOF", true, false},
      {"connectex: A connection attempt failed", true, false},
      {"failed to resolve reference \"x\"", true, false},
      {"toomanyrequests: You have reached your pull rate limit", false, true},
      {"pull access denied for x, repository does not exist", false, true},
      {"unexpected status from HEAD request to https://m/v2/: 403 Forbidden", false, true},
      {"UNAUTHORIZED: authentication required", false, true},
      {"disk quota exceeded", false, true},
      {"manifest for 127.0.0.1:5000/tb/x@sha256:00 not found: manifest unknown", false, false},
      {"Get \"http://127.0.0.1:5002/v2/x\": no basic auth credentials", false, false},
      {"invalid reference format", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The rows share one error code, so the differing results can come only from the message text.
    core::Error e(core::Errc::kHttpStatus, c.text);
    EXPECT_EQ(isHubReachabilityPullError(e), c.reachability);
    EXPECT_EQ(isMirrorAccessPullError(e), c.access);
    // Retriable means either class applies, so a phrase added to one of them changes this result
    // as well.
    EXPECT_EQ(isRetriablePullError(e), c.reachability || c.access);
  }
}

// The combined error keeps the code of the last failure, so callers that branch on not-found still
// work. The mirrors tried are added to the original message instead of replacing it.
TEST(ImagePolicy, FormatsTheFallbackError) {
  core::Error last(core::Errc::kNotFound, "docker pull m/x: manifest unknown");
  auto e = formatPullFallbackError(last, {"a/library/x", "b/library/x"});
  EXPECT_EQ(e.code(), core::Errc::kNotFound);
  EXPECT_EQ(e.message(),
            "docker pull m/x: manifest unknown (also tried mirrors: a/library/x, b/library/x)");
}

}  // namespace
}  // namespace agent::docker
