#include "checkpoint/sigv4.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace agent::checkpoint::sigv4 {
namespace {

using namespace std::chrono;

// The worked example of Amazon's S3 documentation ("GET Object" with a Range header).
TEST(SigV4, MatchesThePublishedGetObjectExample) {
  Request req;
  req.method = "GET";
  req.host = "examplebucket.s3.amazonaws.com";
  req.path = "/test.txt";
  req.headers = {{"Range", "bytes=0-9"}};
  req.payload_hash = std::string(kEmptyPayloadHash);
  Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", "s3"};
  const auto at = sys_days{year{2013} / May / 24};
  Signed s = sign(req, creds, at);
  EXPECT_EQ(
      s.canonical_request,
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  const auto auth = core::findHeader(s.headers, "Authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(core::findHeader(s.headers, "x-amz-date"),
            std::optional<std::string>("20130524T000000Z"));
}

TEST(SigV4, PathsAndQueriesAreEncodedOnceAndSorted) {
  EXPECT_EQ(objectPath("ckpt", "checkpoints/j 1/b+c~.gz"), "/ckpt/checkpoints/j%201/b%2Bc~.gz");
  EXPECT_EQ(objectPath("ckpt", ""), "/ckpt");
  EXPECT_EQ(canonicalQuery({{"uploadId", "a/b=c"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%2Fb%3Dc&uploads=");
  EXPECT_EQ(uriEncode("A-z_0.~ /*", false), "A-z_0.~%20%2F%2A");
}

TEST(SigV4, TheRegionAndTheSecretChangeTheSignature) {
  Request req;
  req.method = "PUT";
  req.host = "127.0.0.1:9000";
  req.path = "/b/k";
  Credentials a{"key", "secret", "", "s3"};
  Credentials b{"key", "secret", "eu-west-1", "s3"};
  Credentials c{"key", "secret2", "", "s3"};
  const auto at = sys_days{year{2024} / January / 2} + hours{3};
  const Signed sa = sign(req, a, at);
  EXPECT_NE(sa.string_to_sign.find("20240102/us-east-1/s3/aws4_request"), std::string::npos);
  EXPECT_NE(sa.signature, sign(req, b, at).signature);
  EXPECT_NE(sa.signature, sign(req, c, at).signature);
  // The secret appears nowhere in what is sent.
  for (const auto& [name, value] : sa.headers) EXPECT_EQ(value.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace agent::checkpoint::sigv4
