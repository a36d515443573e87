/*
 * Checks how checkpoint URIs are classified, split, escaped and resolved, using tables of input
 * and expected output without network or files. A row with an empty error text expects success and
 * compares the value; any other row compares the exact message. The two directions meet in the
 * round trip, where directUri wraps a URL that resolveUrl must give back unchanged and from which
 * the docker code must read the job ID.
 */
#include "checkpoint/uri.hpp"

#include <gtest/gtest.h>

#include "docker/job_volumes.hpp"

namespace agent::checkpoint {
namespace {

TEST(CheckpointUri, S3UrisSplitIntoBucketAndKeyOrAreRefused) {
  struct Case {
    std::string uri;
    std::string bucket;
    std::string key;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"s3://b/k", "b", "k", ""},
      {"s3://b/checkpoints/j/bundle.tar.gz", "b", "checkpoints/j/bundle.tar.gz", ""},
      {"s3://b//k", "b", "/k", ""},
      {"s3://b", "", "", "invalid s3 URI: \"s3://b\""},
      {"s3://b/", "", "", "invalid s3 URI: \"s3://b/\""},
      {"s3:///k", "", "", "invalid s3 URI: \"s3:///k\""},
      {"S3://b/k", "", "", "not an s3 URI: \"S3://b/k\""},
      {"http://b/k", "", "", "not an s3 URI: \"http://b/k\""},
      {"", "", "", "not an s3 URI: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto parsed = parseS3Uri(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->bucket, c.bucket);
      EXPECT_EQ(parsed->key, c.key);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(CheckpointUri, KindsAreCaseSensitivePrefixes) {
  struct Case {
    std::string uri;
    UriKind kind;
  };
  // Only the prefix decides: the text after it is neither decoded nor checked, and an upper-case
  // scheme falls to kOther.
  const std::vector<Case> cases = {
      {"s3://b/k", UriKind::kS3},
      {"direct://http%3A%2F%2Fh", UriKind::kDirect},
      {"http://h/x", UriKind::kHttp},
      {"https://h/x", UriKind::kHttp},
      {"orvane://anything", UriKind::kLocal},
      {"ftp://h/x", UriKind::kOther},
      {"HTTP://h/x", UriKind::kOther},
      {"Direct://x", UriKind::kOther},
      {"", UriKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uriKind(c.uri), c.kind);
  }
}

TEST(CheckpointUri, SegmentEscapingKeepsTheSubDelimitersAndEscapesTheRest) {
  EXPECT_EQ(escapeSegment("aZ09-._~@:&=+$"), "aZ09-._~@:&=+$");
  // Escaping works on bytes with upper-case hex digits: the single byte 0xff becomes %FF and a
  // space %20, not a plus. The percent sign is escaped as well, so "%f" becomes "%25f" and decodes
  // back to itself.
  EXPECT_EQ(escapeSegment("a/b?c;d,e%f g#\x01\xff"), "a%2Fb%3Fc%3Bd%2Ce%25f%20g%23%01%FF");
  EXPECT_EQ(bundleObjectKey("job-1"), "checkpoints/job-1/bundle.tar.gz");
}

TEST(CheckpointUri, DirectUrisRoundTripAndResolve) {
  const std::string url =
      "http://203.0.113.7:41234/checkpoints/job-1/bundle.tar.gz?token=0123456789abcdef";
  const std::string uri = directUri(url);
  EXPECT_EQ(uri,
            "direct://http:%2F%2F203.0.113.7:41234%2Fcheckpoints%2Fjob-1%2Fbundle.tar.gz%3F"
            "token=0123456789abcdef");
  auto resolved = resolveUrl(uri);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, url);
  // The executor reads the source job back from the agent's own direct URIs (its data volume).
  EXPECT_EQ(docker::checkpointSourceJobId(uri), std::optional<std::string>("job-1"));
}

TEST(CheckpointUri, ResolveAcceptsHttpAsItIsAndRefusesTheRest) {
  struct Case {
    std::string uri;
    std::string url;
    std::string error;
  };
  // The message quotes the broken escape alone: "%zz" for bad digits, and "%3" where the text ends
  // too early.
  const std::vector<Case> cases = {
      {"http://h:1/x?y=1", "http://h:1/x?y=1", ""},
      {"https://h/x", "https://h/x", ""},
      {"direct://", "", "empty direct URI"},
      {"direct://http%3A%2F%2Fh%zz", "", "decode direct URI: invalid URL escape \"%zz\""},
      {"direct://http%3", "", "decode direct URI: invalid URL escape \"%3\""},
      {"ftp://h/x", "", "not a direct/http URI: \"ftp://h/x\""},
      {"s3://b/k", "", "not a direct/http URI: \"s3://b/k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto resolved = resolveUrl(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(*resolved, c.url);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace agent::checkpoint
