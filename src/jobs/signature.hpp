#pragma once

// Verification of the platform's job signatures. v2 binds the whole job payload in a canonical,
// length-prefixed message with a short expiry window; v1 (legacy) binds only a few fields and is
// accepted only in the isolated demo mode. Every accepted signature consumes its nonce.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "client/records.hpp"
#include "core/error.hpp"
#include "jobs/nonce_cache.hpp"

namespace agent::jobs {

// Longest accepted distance of a v2 expiry into the future (17 minutes).
inline constexpr std::int64_t kMaxV2ExpiryWindowSec = 1020;

// Domain tag and version, the first two fields of every v2 message.
inline constexpr std::string_view kJobSignatureDomain = "orvane.agent.job.signature";
inline constexpr std::string_view kJobSignatureVersion2 = "2";

// The shared signing secret: the trimmed host key; when empty ORVANE_JOB_SIGN_SECRET trimmed;
// when that is empty too JWT_SECRET trimmed. Never log it.
std::string jobSignSecret(std::string_view host_key);

// v1 payload: image, artifact_id (modelArtifactId()), deploy_job_id and node_id, each only when
// non-empty.
boost::json::object signPayload(const client::Job& job);

// v2 payload: the twenty signed keys in their declared order, none omitted; absent lists and
// objects are null. Numbers inside connection_info are written as floating point, the way the
// signer decoded them.
boost::json::object signPayloadV2(const client::Job& job);

// v1 message: "id|action|nonce|expires", followed by "|" and the canonical (key-sorted) JSON of
// the payload when it has at least one key.
[[nodiscard]] core::Result<std::string> jobSignMessageV1(std::string_view job_id,
                                                         std::string_view action,
                                                         std::string_view nonce,
                                                         std::int64_t expires,
                                                         const boost::json::object& payload);

// v2 message: seven fields (domain, "2", id, action, nonce, expiry in decimal, canonical payload
// JSON in declared key order), each preceded by its byte length as an 8-byte big-endian integer.
// Fails with "canonicalize job payload: ..." when the payload has no canonical form.
[[nodiscard]] core::Result<std::string> jobSignMessageV2(std::string_view job_id,
                                                         std::string_view action,
                                                         std::string_view nonce,
                                                         std::int64_t expires,
                                                         const boost::json::object& payload);

// Checks a v1 signature (HMAC-SHA256, lower-case hex, constant-time comparison) and claims the
// nonce in `cache`, whose clock gives "now". No upper bound on the expiry.
[[nodiscard]] core::Result<void> verifyJobSignature(
    std::string_view secret, std::string_view job_id, std::string_view action,
    std::string_view nonce, std::int64_t expires, std::string_view signature,
    const boost::json::object& payload, NonceCache& cache = processNonceCache());

// Checks a v2 signature: expiry within [now, now + 1020 s], then the HMAC, then claims the nonce.
[[nodiscard]] core::Result<void> verifyJobSignatureV2(
    std::string_view secret, std::string_view job_id, std::string_view action,
    std::string_view nonce, std::int64_t expires, std::string_view signature,
    const boost::json::object& payload, NonceCache& cache = processNonceCache());

struct RejectDecision {
  bool reject = false;
  std::string reason;  // empty when accepted
};

// The gate every polled job passes before it is acted on: the action must be a known one (even
// when signing is switched off), then the signature of the job's version is checked. Reads the
// development switches of the process environment.
RejectDecision shouldRejectUnsignedJob(std::string_view host_key, const client::Job& job,
                                       NonceCache& cache = processNonceCache());

}  // namespace agent::jobs
