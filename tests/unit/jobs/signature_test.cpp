/*
 * Checks job signing and replay protection against recorded signer vectors, hand-built jobs at the
 * edges of the rules, and the nonce cache. A job becomes a payload, which is joined with id,
 * action, nonce and expiry into a message and hashed with HMAC-SHA256. The signature then goes to
 * one version's verifier or to shouldRejectUnsignedJob, which also depends on environment
 * switches, so tests of that gate clear them before setting their own. Time comes from the cache's
 * clock, which reads a local variable; assigning to it moves the expiry check and the cache
 * together.
 */
#include "jobs/signature.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client/records_json.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "jobs/nonce_cache.hpp"
#include "unit/config/test_support.hpp"

namespace agent::jobs {
namespace {

namespace json = boost::json;
using config::testing::ScopedEnv;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kSecret = "test-host-key-0123";

// A read or parse failure is recorded but does not stop the caller: it gets an empty object, and
// its at() lookup of the version key then throws, which ends that test as failed.
json::object loadVectors() {
  std::ifstream in(AGENT_SOURCE_DIR "/tools/devplatform/signing_vectors.json", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = core::json::parse(buffer.str());
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  if (!parsed || !parsed->is_object()) return {};
  return parsed->get_object();
}

std::string text(const json::value& v) { return std::string(v.as_string()); }

client::Job decode(const json::value& v) {
  auto job = client::decodeJob(v);
  EXPECT_TRUE(job.has_value()) << (job ? "" : job.error().message());
  return job ? *job : client::Job{};
}

// Clears every switch that weakens the checks, so signatures are required and v1 refused.
void strictEnv(ScopedEnv& env) {
  for (const char* name : {"ORVANE_SKIP_JOB_SIGN", "ORVANE_DEV", "ORVANE_ENV",
                           "ORVANE_ALLOW_LEGACY_JOB_SIGNATURE", "ORVANE_ISOLATED_DEMO"}) {
    env.unset(name);
  }
}

// Call it after strictEnv, which unsets both variables. The padded, mixed-case " Yes " makes the
// legacy tests also depend on the switch being read without regard to spaces and case.
void allowLegacy(ScopedEnv& env) {
  env.set("ORVANE_ALLOW_LEGACY_JOB_SIGNATURE", "1");
  env.set("ORVANE_ISOLATED_DEMO", " Yes ");
}

// The clock keeps the pointer and reads through it on each call, so the caller can change the time
// later. The variable must outlive the cache; declaring it before the cache ensures that.
NonceCache fixedCache(const std::int64_t* now) {
  return NonceCache([now] { return *now; });
}

// Gives an unsigned v2 job that passes at kNow once signed: its expiry is 600 seconds ahead,
// inside the 1020 the v2 check allows. Tests that change a field must sign afterwards, since the
// signature covers the fields.
client::Job baseJob(std::string nonce) {
  client::Job job;
  job.id = "job-1";
  job.action = "run";
  job.image = "registry.local/app@sha256:abcd";
  job.job_nonce = std::move(nonce);
  job.job_expires = kNow + 600;
  job.signature_version = 2;
  return job;
}

// Signs the job as it stands, so a later change to a covered field invalidates the result. It
// builds the message with the same functions the tests exercise, so only the vector tests compare
// that message with outside values.
std::string v2Signature(const client::Job& job, const std::string& secret = kSecret) {
  auto message =
      jobSignMessageV2(job.id, job.action, job.job_nonce, job.job_expires, signPayloadV2(job));
  EXPECT_TRUE(message.has_value());
  return message ? core::hmacSha256Hex(secret, *message) : std::string();
}

std::string v1Signature(const client::Job& job) {
  auto message =
      jobSignMessageV1(job.id, job.action, job.job_nonce, job.job_expires, signPayload(job));
  EXPECT_TRUE(message.has_value());
  return message ? core::hmacSha256Hex(kSecret, *message) : std::string();
}

std::string payloadJson(const client::Job& job) {
  auto canonical = core::json::canonicalRecordChecked(signPayloadV2(job));
  EXPECT_TRUE(canonical.has_value());
  return canonical ? *canonical : std::string();
}

TEST(JobSignatureVectors, V2PayloadMessageAndSignatureMatchTheSigner) {
  ScopedEnv env;
  strictEnv(env);
  const json::object vectors = loadVectors();
  const json::array& cases = vectors.at("v2").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& entry : cases) {
    const json::object& c = entry.as_object();
    SCOPED_TRACE(text(c.at("name")));
    const std::string secret = text(c.at("secret"));
    client::Job job = decode(c.at("job"));

    EXPECT_EQ(payloadJson(job), text(c.at("payload")));
    auto message =
        jobSignMessageV2(job.id, job.action, job.job_nonce, job.job_expires, signPayloadV2(job));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(core::hexEncode(*message), text(c.at("message_hex")));
    EXPECT_EQ(core::hmacSha256Hex(secret, *message), text(c.at("signature")));

    // The full gate accepts the signer's signature once, then refuses the replay.
    std::int64_t now = job.job_expires - 100;
    NonceCache cache = fixedCache(&now);
    job.job_signature_v2 = text(c.at("signature"));
    // The vector's signature was made with the bare secret, so acceptance here shows that the gate
    // trims the spaces and newline before hashing. This call also claims the nonce, which the next
    // one relies on.
    RejectDecision first = shouldRejectUnsignedJob("  " + secret + "\n", job, cache);
    EXPECT_FALSE(first.reject) << first.reason;
    RejectDecision replay = shouldRejectUnsignedJob(secret, job, cache);
    EXPECT_TRUE(replay.reject);
    EXPECT_EQ(replay.reason, "job signature replayed");
  }
}

TEST(JobSignatureVectors, V1MessageAndSignatureMatchTheSigner) {
  ScopedEnv env;
  strictEnv(env);
  allowLegacy(env);
  const json::object vectors = loadVectors();
  const json::array& cases = vectors.at("v1").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& entry : cases) {
    const json::object& c = entry.as_object();
    SCOPED_TRACE(text(c.at("name")));
    client::Job job = decode(c.at("job"));
    auto message =
        jobSignMessageV1(job.id, job.action, job.job_nonce, job.job_expires, signPayload(job));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, text(c.at("message")));
    EXPECT_EQ(core::hmacSha256Hex(text(c.at("secret")), *message), text(c.at("signature")));

    std::int64_t now = job.job_expires;  // equal to the expiry still passes
    NonceCache cache = fixedCache(&now);
    job.job_signature = text(c.at("signature"));
    RejectDecision decision = shouldRejectUnsignedJob(text(c.at("secret")), job, cache);
    EXPECT_FALSE(decision.reject) << decision.reason;
  }
}

TEST(JobSignaturePayload, CanonicalFormBindsOrderEscapesAndNullVersusEmpty) {
  client::Job job = baseJob("n");
  job.image = "img&x=<1>";
  job.env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  const std::string payload = payloadJson(job);
  EXPECT_NE(payload.find(R"("image":"img\u0026x=\u003c1\u003e")"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("env":{"A":"1","B":"2"})"), std::string::npos) << payload;
  // Declared order at the top level, every key present.
  EXPECT_EQ(payload.rfind(R"({"image":)", 0), 0U) << payload;
  // Unset fields stay in the text as null or an empty string instead of being dropped. The closing
  // brace in the fragment also pins connection_info as the last key.
  EXPECT_NE(
      payload.find(
          R"("post_start_cmds":null,"artifact_id":"","target_path":"","pull_id":"","connection_info":null})"),
      std::string::npos)
      << payload;

  // Absent and empty command differ, and a signature for one fails for the other.
  client::Job absent = baseJob("n-absent");
  // Both jobs share id, nonce and expiry, so the command is their only difference and the refusal
  // below can have no other cause.
  client::Job empty = baseJob("n-absent");
  empty.command = std::vector<std::string>{};
  EXPECT_NE(payloadJson(absent).find(R"("command":null)"), std::string::npos);
  EXPECT_NE(payloadJson(empty).find(R"("command":[])"), std::string::npos);
  empty.job_signature_v2 = v2Signature(absent);
  std::int64_t now = kNow;
  NonceCache cache = fixedCache(&now);
  auto r = verifyJobSignatureV2(kSecret, empty.id, empty.action, empty.job_nonce, empty.job_expires,
                                empty.job_signature_v2, signPayloadV2(empty), cache);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid job signature");

  // artifact_id of v2 is the top-level field; v1 falls back to connection_info.
  client::Job pull = baseJob("n");
  pull.connection_info = json::object{{"artifact_id", "art-9"}, {"n", 3}};
  EXPECT_NE(payloadJson(pull).find(R"("artifact_id":"")"), std::string::npos);
  // connection_info is itself part of the signed v2 text, so its artifact_id is still covered even
  // though the top-level field stays empty.
  EXPECT_NE(payloadJson(pull).find(R"("n":3)"), std::string::npos);
  EXPECT_EQ(signPayload(pull).at("artifact_id").as_string(), "art-9");
}

// Each row has a fresh cache and ends with a count of held nonces: 1 after acceptance, 0 after a
// refusal. A refused job must not use up its nonce, or it could block a genuine job carrying the
// same one.
TEST(JobSignatureV2, ChecksInOrder) {
  struct Case {
    const char* name;
    std::string secret;
    std::int64_t expires;
    bool empty_nonce;
    bool upper_case;
    std::string want;  // empty: accepted
  };
  // The window includes both ends: counted from kNow, expiries 0 and 1020 pass, while -1 is
  // expired and 1021 is too far ahead. An absolute expiry of 0 or -5 is also in the past, but it
  // is reported as a missing field, so that check comes before the expiry check.
  const std::vector<Case> cases = {
      {"window edge passes", kSecret, kNow + 1020, false, false, ""},
      {"expiry equal to now passes", kSecret, kNow, false, false, ""},
      {"one second past the window", kSecret, kNow + 1021, false, false,
       "job signature expiry exceeds allowed window"},
      {"expired", kSecret, kNow - 1, false, false, "job signature expired"},
      {"zero expiry", kSecret, 0, false, false, "missing signature fields"},
      {"negative expiry", kSecret, -5, false, false, "missing signature fields"},
      {"empty nonce", kSecret, kNow + 10, true, false, "missing signature fields"},
      {"empty secret", "", kNow + 10, false, false, "missing signing secret"},
      {"upper-case hex", kSecret, kNow + 10, false, true, "invalid job signature"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Job job = baseJob(c.empty_nonce ? "" : "nonce-" + std::to_string(i++));
    job.job_expires = c.expires;
    // Signing after the expiry is set keeps the signature true to the job, so a row about expiry
    // is refused for its time and not for a mismatch.
    std::string signature = v2Signature(job);
    if (c.upper_case) {
      for (char& ch : signature)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::int64_t now = kNow;
    NonceCache cache = fixedCache(&now);
    auto r = verifyJobSignatureV2(c.secret, job.id, job.action, job.job_nonce, job.job_expires,
                                  signature, signPayloadV2(job), cache);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(cache.size(), 1U);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(cache.size(), 0U);
    }
  }

  // A signature made with another secret fails; a payload with no canonical form is named.
  client::Job job = baseJob("other");
  std::int64_t now = kNow;
  NonceCache cache = fixedCache(&now);
  auto wrong = verifyJobSignatureV2(kSecret, job.id, job.action, job.job_nonce, job.job_expires,
                                    v2Signature(job, "another-key"), signPayloadV2(job), cache);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid job signature");
  // NaN has no JSON number form. The 64 letters passed as signature are not the right one either,
  // so getting the canonicalize error instead of "invalid job signature" shows that the payload is
  // rendered before signatures are compared.
  job.cpus = std::numeric_limits<double>::quiet_NaN();
  auto nan = verifyJobSignatureV2(kSecret, job.id, job.action, job.job_nonce, job.job_expires,
                                  std::string(64, 'a'), signPayloadV2(job), cache);
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message().rfind("canonicalize job payload: ", 0), 0U)
      << nan.error().message();
}

// The nonce has to stay in the cache for as long as its signature could still pass. With expiry at
// second 30, a replay at 30 is still in time and only the cache refuses it; at 31 the expiry check
// takes over, which leaves no gap between the two.
TEST(JobSignatureV2, ReplayIsRefusedUntilExpiryThenExpiryRefusesIt) {
  client::Job job = baseJob("replay-nonce");
  job.job_expires = kNow + 30;
  job.job_signature_v2 = v2Signature(job);
  std::int64_t now = kNow;
  NonceCache cache = fixedCache(&now);
  auto verify = [&] {
    return verifyJobSignatureV2(kSecret, job.id, job.action, job.job_nonce, job.job_expires,
                                job.job_signature_v2, signPayloadV2(job), cache);
  };
  ASSERT_TRUE(verify().has_value());
  now = kNow + 30;
  auto replay = verify();
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "job signature replayed");
  now = kNow + 31;
  auto late = verify();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "job signature expired");
}

TEST(JobSignatureV1, ExpiryHasNoUpperBoundAndSignatureIsExact) {
  client::Job job = baseJob("v1-nonce");
  job.action = "stop";
  job.job_expires = kNow + 10LL * 365 * 24 * 3600;
  std::int64_t now = kNow;
  NonceCache cache = fixedCache(&now);
  const std::string signature = v1Signature(job);
  std::string upper = signature;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // This refusal comes first and uses the same nonce as the good call after it; the good call
  // succeeding shows that a failed check does not claim the nonce.
  auto bad = verifyJobSignature(kSecret, job.id, job.action, job.job_nonce, job.job_expires, upper,
                                signPayload(job), cache);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid job signature");
  auto good = verifyJobSignature(kSecret, job.id, job.action, job.job_nonce, job.job_expires,
                                 signature, signPayload(job), cache);
  EXPECT_TRUE(good.has_value()) << good.error().message();

  job.job_nonce = "v1-old";
  job.job_expires = kNow - 1;
  auto expired = verifyJobSignature(kSecret, job.id, job.action, job.job_nonce, job.job_expires,
                                    v1Signature(job), signPayload(job), cache);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), "job signature expired");
}

TEST(NonceCacheTest, FullCacheRefusesUntilASweepFreesRoom) {
  std::int64_t now = kNow;
  NonceCache cache([&now] { return now; }, 2);
  ASSERT_TRUE(cache.claim("a", kNow + 5).has_value());
  ASSERT_TRUE(cache.claim("b", kNow + 50).has_value());
  auto full = cache.claim("c", kNow + 50);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "job signature replay cache full");
  // The cache is still full here, yet a known nonce is reported as a replay, so the duplicate
  // check runs before the capacity check.
  auto replay = cache.claim("b", kNow + 50);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "job signature replayed");

  now = kNow + 5;  // "a" expires at now: not yet earlier than now, still held
  EXPECT_FALSE(cache.claim("c", kNow + 50).has_value());
  // One second later "a" is past its expiry and is swept, which lets "c" in and leaves the count
  // at 2 with "b" and "c".
  now = kNow + 6;
  EXPECT_TRUE(cache.claim("c", kNow + 50).has_value());
  EXPECT_EQ(cache.size(), 2U);
  // The sweep forgot "a", so it counts as a new nonce and meets the full cache rather than a
  // replay error.
  auto again = cache.claim("a", kNow + 50);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "job signature replay cache full");
}

TEST(NonceCacheTest, DefaultCapacityIs65536) {
  NonceCache cache([] { return kNow; });
  // The clock stays at kNow and the entries expire 10 seconds later, so no sweep can make room
  // while the cache fills.
  for (std::size_t i = 0; i < kNonceCacheCapacity; ++i) {
    ASSERT_TRUE(cache.claim("n" + std::to_string(i), kNow + 10).has_value()) << i;
  }
  auto full = cache.claim("one-more", kNow + 10);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "job signature replay cache full");
  EXPECT_EQ(&processNonceCache(), &processNonceCache());
}

TEST(ShouldRejectUnsignedJob, ActionAndVersionRules) {
  struct Case {
    const char* name;
    bool dev_skip;   // ORVANE_SKIP_JOB_SIGN=1 with ORVANE_DEV=1
    bool skip_only;  // ORVANE_SKIP_JOB_SIGN=1 without development mode
    bool legacy;     // legacy signatures allowed
    std::string action;
    std::int64_t version;
    bool sign_v1;
    std::string want;  // empty: accepted
  };
  // The rows fix the order of the gate. The action is checked first, as "restart" is refused even
  // with signing off. Signing off comes next and accepts a job with no signature. Versions 0 and 1
  // then count as legacy, while 3 and -1 are unsupported, the latter even with legacy allowed.
  // exec_cmds is refused under v1 despite a correct signature.
  const std::vector<Case> cases = {
      {"unknown action refused without signing", true, false, false, "restart", 2, false,
       "unsupported job action"},
      {"unknown action refused with signing", false, false, false, "restart", 2, false,
       "unsupported job action"},
      {"signing off accepts unsigned", true, false, false, "run", 0, false, ""},
      {"skip outside development still verifies", false, true, false, "run", 0, false,
       "legacy job signature rejected; signature v2 required"},
      {"absent version is legacy", false, false, false, "stop", 0, false,
       "legacy job signature rejected; signature v2 required"},
      {"v1 refused without legacy", false, false, false, "run", 1, true,
       "legacy job signature rejected; signature v2 required"},
      {"legacy needs v2 for exec_cmds", false, false, true, "exec_cmds", 1, true,
       "job action exec_cmds requires signature v2"},
      {"legacy v1 run accepted", false, false, true, "run", 1, true, ""},
      {"legacy v1 bad signature", false, false, true, "pull_model", 1, false,
       "missing signature fields"},
      {"version 3", false, false, false, "run", 3, false, "unsupported job signature version 3"},
      {"negative version", false, false, true, "run", -1, false,
       "unsupported job signature version -1"},
      {"v2 without signature", false, false, false, "checkpoint_snapshot", 2, false,
       "missing signature fields"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    strictEnv(env);
    if (c.dev_skip || c.skip_only) env.set("ORVANE_SKIP_JOB_SIGN", "1");
    if (c.dev_skip) env.set("ORVANE_DEV", "1");
    if (c.legacy) allowLegacy(env);
    client::Job job = baseJob("rule-" + std::to_string(i++));
    job.action = c.action;
    job.signature_version = c.version;
    // Signed only after the action is set, because the action is part of the message.
    // job_signature_v2 is never filled, so the v2 row with a known action ends at the
    // missing-field check.
    if (c.sign_v1) job.job_signature = v1Signature(job);
    std::int64_t now = kNow;
    NonceCache cache = fixedCache(&now);
    RejectDecision d = shouldRejectUnsignedJob(kSecret, job, cache);
    EXPECT_EQ(d.reject, !c.want.empty()) << d.reason;
    EXPECT_EQ(d.reason, c.want);
  }
}

// Each source is trimmed, and one that is blank after trimming passes the choice on: the host key
// argument, then ORVANE_JOB_SIGN_SECRET, then JWT_SECRET. With none left the result is empty,
// which the v2 verifier refuses as a missing signing secret.
TEST(JobSignSecret, HostKeyThenSignSecretThenJwtSecret) {
  ScopedEnv env;
  env.set("ORVANE_JOB_SIGN_SECRET", "  sign-secret\t");
  env.set("JWT_SECRET", " jwt ");
  EXPECT_EQ(jobSignSecret("  host-key \n"), "host-key");
  EXPECT_EQ(jobSignSecret("   "), "sign-secret");
  env.set("ORVANE_JOB_SIGN_SECRET", "  ");
  EXPECT_EQ(jobSignSecret(""), "jwt");
  env.unset("JWT_SECRET");
  EXPECT_EQ(jobSignSecret(""), "");
}

}  // namespace
}  // namespace agent::jobs
