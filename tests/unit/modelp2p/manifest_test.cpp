// Manifest signatures and piece tokens, checked against the vectors the development
// platform's signer writes (tools/devplatform/model_vectors.json).

#include "modelp2p/manifest.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "client/records_json.hpp"
#include "core/crypto.hpp"

namespace agent::modelp2p {
namespace {

namespace json = boost::json;

// The path is built from the source root, so the test does not depend on its working directory. If
// the file cannot be opened the text is empty and json::parse throws.
json::object loadVectors() {
  std::ifstream in(AGENT_SOURCE_DIR "/tools/devplatform/model_vectors.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).as_object();
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one.
Manifest decodeManifest(const json::value& v) {
  Manifest m;
  auto err = client::decodeModelManifestInto(v, m);
  EXPECT_FALSE(err) << err->message();
  return m;
}

TEST(ManifestVectors, SignerAndVerifierAgree) {
  const json::object vectors = loadVectors();
  const std::string key = hostScopedP2pKey(std::string(vectors.at("host_key").as_string()));
  EXPECT_EQ(key, vectors.at("p2p_key").as_string());
  // Guards against a vector file with too few manifests, with which the loop below would pass
  // while checking little or nothing.
  ASSERT_GE(vectors.at("manifests").as_array().size(), 3u);
  for (const json::value& v : vectors.at("manifests").as_array()) {
    const Manifest m = decodeManifest(v.at("manifest"));
    SCOPED_TRACE(m.artifact_id);
    // Comparing the payload text first shows which bytes differ; a failing signature alone would
    // not.
    EXPECT_EQ(manifestSignPayload(m), v.at("payload").as_string());
    EXPECT_TRUE(verifyManifest(key, m));
    Manifest other_key = m;
    // The manifest and its signature are unchanged; only the key is another host's, so a signature
    // is valid for one host key alone.
    auto refused = verifyManifest(hostScopedP2pKey("another host"), other_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid manifest signature");
  }
  for (const json::value& v : vectors.at("tokens").as_array()) {
    const std::string artifact(v.at("artifact_id").as_string());
    const std::string host(v.at("host_id").as_string());
    const std::int64_t expires = v.at("expires").as_int64();
    const std::string token(v.at("token").as_string());
    SCOPED_TRACE(artifact);
    EXPECT_EQ(pieceToken(key, artifact, host, expires), token);
    // The expiry doubles as the current time, so fixed vectors never go stale. It works because a
    // token is still valid in its last second.
    EXPECT_TRUE(verifyPieceToken(key, artifact, host, token, expires, expires));
  }
}

TEST(ManifestPayload, MatchesTheDocumentedExampleAndNullPieces) {
  Manifest m;
  m.artifact_id = "a1";
  m.name = "m";
  m.total_size = 8;
  m.piece_size = 4;
  m.pieces = {{0, 0, 4, "D0"}, {1, 4, 4, "D1"}};
  // The signature covers this exact text: fixed member order, no spaces and no signature member. A
  // change in any of these invalidates existing signatures.
  EXPECT_EQ(manifestSignPayload(m),
            R"({"artifact_id":"a1","name":"m","origin_uri":"","total_size":8,"piece_size":4,)"
            R"("pieces":[{"index":0,"offset":0,"size":4,"sha256":"D0"},)"
            R"({"index":1,"offset":4,"size":4,"sha256":"D1"}],"pack_format":""})");
  m.pieces.clear();
  m.origin_uri = "https://o/x?a=1&b=<2>";
  EXPECT_EQ(manifestSignPayload(m),
            R"({"artifact_id":"a1","name":"m","origin_uri":"https://o/x?a=1\u0026b=\u003c2\u003e",)"
            R"("total_size":8,"piece_size":4,"pieces":null,"pack_format":""})");
}

TEST(ManifestVerify, RefusesWhatWasNotSignedOverTheCanonicalForm) {
  const std::string key = hostScopedP2pKey("k");
  Manifest m;
  m.artifact_id = "a1";
  m.name = "m";
  m.origin_uri = "https://o/x?a=1&b=2";
  m.pieces = {{0, 0, 4, "D0"}};
  // Signed over the bytes as sent: "&" not escaped, another member order, spaces.
  const std::string as_sent =
      R"({"name": "m", "artifact_id": "a1", "origin_uri": "https://o/x?a=1&b=2"})";
  struct Case {
    const char* name;
    std::string signature;
    const char* error;
  };
  // Taken after all fields are set. From here on only the signature changes, so each case tests
  // nothing else.
  const std::string good = core::hmacSha256Hex(key, manifestSignPayload(m));
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is exact: 63 of the 64 hex digits, or the same digits in upper case, are
  // refused. An absent signature gets its own message.
  const Case cases[] = {
      {"canonical", good, nullptr},
      {"raw bytes", core::hmacSha256Hex(key, as_sent), "invalid manifest signature"},
      {"upper case", upper, "invalid manifest signature"},
      {"truncated", good.substr(0, 63), "invalid manifest signature"},
      {"missing", "", "manifest missing signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.signature = c.signature;
    auto r = verifyManifest(key, m);
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The valid signature is put back so that the key is the only thing wrong.
  m.signature = good;
  auto no_key = verifyManifest("", m);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "missing signing secret");
}

TEST(PieceToken, ExpiryHostAndFields) {
  const std::string key_a = hostScopedP2pKey("key of A");
  const std::string key_b = hostScopedP2pKey("key of B");
  // A fixed time is enough because verifyPieceToken takes the current time as an argument and the
  // test needs no clock.
  const std::int64_t exp = 1'800'000'000;
  const std::string tok = pieceToken(key_a, "art", "host-a", exp);
  struct Case {
    const char* name;
    std::string key, artifact, host, token;
    std::int64_t expires, now;
    const char* error;
  };
  // Valid means now <= expires: exp passes and exp + 1 is late. The mismatch cases use exp - 5 so
  // that expiry cannot be the reason. Claiming exp + 1 for a token minted for exp fails too, as
  // the expiry is part of what is signed. An expiry of 0 counts as missing, not as expired.
  const Case cases[] = {
      {"valid in its last second", key_a, "art", "host-a", tok, exp, exp, nullptr},
      {"one second late", key_a, "art", "host-a", tok, exp, exp + 1, "piece token expired"},
      {"other host's server", key_b, "art", "host-b", tok, exp, exp - 5, "invalid piece token"},
      {"other artifact", key_a, "art2", "host-a", tok, exp, exp - 5, "invalid piece token"},
      {"other expiry", key_a, "art", "host-a", tok, exp + 1, exp - 5, "invalid piece token"},
      {"no key", "", "art", "host-a", tok, exp, exp, "missing signing secret"},
      {"no token", key_a, "art", "host-a", "", exp, exp, "missing token fields"},
      {"no host", key_a, "art", "", tok, exp, exp, "missing token fields"},
      {"zero expiry", key_a, "art", "host-a", tok, 0, 0, "missing token fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyPieceToken(c.key, c.artifact, c.host, c.token, c.expires, c.now);
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Trimming makes a key read with a trailing newline give the same result. The derived key is the
// SHA-256 of the trimmed text as 64 hex digits.
TEST(HostScopedKey, TrimsTheHostKey) {
  EXPECT_EQ(hostScopedP2pKey("secret\n"), hostScopedP2pKey("secret"));
  EXPECT_EQ(hostScopedP2pKey(" secret "), core::sha256Hex("secret"));
  EXPECT_EQ(hostScopedP2pKey("x").size(), 64u);
}

}  // namespace
}  // namespace agent::modelp2p
