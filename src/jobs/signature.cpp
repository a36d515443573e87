/*
 * Decides whether a polled job may be acted on. shouldRejectUnsignedJob is the way in: it checks
 * the action, picks a scheme by the job's signature version and builds that scheme's payload. The
 * matching verify function then rebuilds the signed message, compares the HMAC and claims the
 * nonce. The two schemes must stay byte for byte in step with the signer, so key order, null
 * handling and number form all count. The nonce cache is the state shared between jobs, and it
 * also supplies the clock.
 */
#include "jobs/signature.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "config/dev_switches.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace agent::jobs {
namespace {

namespace json = boost::json;

// An unset variable and a blank one both come back empty, so jobSignSecret treats them alike and
// moves on to its next source.
std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(core::trimSpace(v)) : std::string();
}

// An absent list becomes null and a present but empty one becomes [], so the two sign differently.
// stringMap keeps the same distinction with null and {}.
json::value stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::array out;
  for (const auto& item : *list) out.emplace_back(json::string_view(item));
  return out;
}

json::value stringMap(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return nullptr;
  json::object out;
  for (const auto& [key, value] : *map) out[key] = json::string_view(value);
  return out;
}

// The signer decodes connection_info into a free-form object whose numbers are all floating
// point; integers received here are written the same way.
json::value numbersAsDoubles(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      // Integers beyond 2^53 round to the nearest double: 9007199254740993 is signed as
      // 9007199254740992.
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::array: {
      json::array out;
      for (const auto& item : v.get_array()) out.push_back(numbersAsDoubles(item));
      return out;
    }
    case json::kind::object: {
      // Members are added in the order they are read; only the numbers inside change, at any
      // depth.
      json::object out;
      for (const auto& member : v.get_object())
        out[member.key()] = numbersAsDoubles(member.value());
      return out;
    }
    default:
      return v;
  }
}

// The length prefix fixes where each field ends, so the pairs "ab","c" and "a","bc" give different
// messages although their text joins to the same string. The field "2" takes nine bytes: seven
// zeros, a one, then the character.
void appendField(std::string& out, std::string_view field) {
  const auto len = static_cast<std::uint64_t>(field.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((len >> shift) & 0xffU));
  }
  out.append(field);
}

// The comparison runs in constant time, so its duration does not tell how much of a wrong
// signature matched.
core::Result<void> checkMac(std::string_view secret, std::string_view message,
                            std::string_view signature) {
  const std::string expected = core::hmacSha256Hex(secret, message);
  if (!core::constantTimeEquals(expected, signature)) {
    return core::fail(core::Errc::kPermission, "invalid job signature");
  }
  return core::ok();
}

// The match is exact and case-sensitive. A new action has to be added here as well as to the
// action table, or the gate refuses it before looking at its signature.
bool isSupportedAction(std::string_view action) {
  static constexpr std::array<std::string_view, 7> kActions = {
      "run",        "stop",           "exec_cmds",          "run_batch",
      "pull_model", "migrate_export", "checkpoint_snapshot"};
  for (auto a : kActions) {
    if (a == action) return true;
  }
  return false;
}

// The actions a version 0 or 1 signature may carry. The other four supported actions are refused
// on that path whatever their signature says.
bool isLegacyAction(std::string_view action) {
  return action == "run" || action == "stop" || action == "pull_model";
}

// Success maps to the default decision, which accepts with an empty reason. On failure only the
// message is kept; the error code is dropped.
RejectDecision fromResult(const core::Result<void>& r) {
  if (r) return {};
  return {true, r.error().message()};
}

}  // namespace

// The result can still be empty when all three sources are. Both verify functions refuse an empty
// secret up front, so no HMAC is ever computed with an empty key.
std::string jobSignSecret(std::string_view host_key) {
  std::string secret(core::trimSpace(host_key));
  if (secret.empty()) secret = trimmedEnv("ORVANE_JOB_SIGN_SECRET");
  if (secret.empty()) secret = trimmedEnv("JWT_SECRET");
  return secret;
}

// A job with none of these fields yields an empty object, which makes jobSignMessageV1 leave out
// the payload part altogether.
json::object signPayload(const client::Job& job) {
  json::object out;
  if (!job.image.empty()) out["image"] = job.image;
  const std::string artifact = job.modelArtifactId();
  if (!artifact.empty()) out["artifact_id"] = artifact;
  if (!job.deploy_job_id.empty()) out["deploy_job_id"] = job.deploy_job_id;
  if (!job.node_id.empty()) out["node_id"] = job.node_id;
  return out;
}

// The order of these assignments is part of the signature, because the canonical form keeps it.
// Moving, renaming or dropping a key changes the message, and signatures made over the old layout
// stop matching. Empty strings and zeros are written too, unlike in v1.
json::object signPayloadV2(const client::Job& job) {
  json::object out;
  out["image"] = job.image;
  out["command"] = stringList(job.command);
  out["env"] = stringMap(job.env);
  out["cpus"] = job.cpus;
  out["memory_bytes"] = job.memory_bytes;
  out["use_gpu"] = job.use_gpu;
  out["exposed_ports"] = stringMap(job.exposed_ports);
  out["max_runtime_sec"] = job.max_runtime_sec;
  out["checkpoint_uri"] = job.checkpoint_uri;
  out["checkpoint_direct"] = job.checkpoint_direct;
  out["workspace_host_path"] = job.workspace_host_path;
  out["network_mode"] = job.network_mode;
  out["job_lease"] = job.job_lease;
  out["deploy_job_id"] = job.deploy_job_id;
  out["node_id"] = job.node_id;
  out["post_start_cmds"] = stringList(job.post_start_cmds);
  out["artifact_id"] = job.artifact_id;
  out["target_path"] = job.target_path;
  out["pull_id"] = job.pull_id;
  if (job.connection_info) {
    out["connection_info"] = numbersAsDoubles(json::value(*job.connection_info));
  } else {
    out["connection_info"] = nullptr;
  }
  return out;
}

// For example, ID "j1", action "run", nonce "n1", expiry 100 and an empty payload give
// "j1|run|n1|100", with no trailing bar.
core::Result<std::string> jobSignMessageV1(std::string_view job_id, std::string_view action,
                                           std::string_view nonce, std::int64_t expires,
                                           const json::object& payload) {
  std::string message = fmt::format("{}|{}|{}|{}", job_id, action, nonce, expires);
  if (!payload.empty()) {
    auto canonical = core::json::canonicalChecked(json::value(payload));
    if (!canonical) return core::fail(canonical.error().wrap("canonicalize job payload"));
    message.push_back('|');
    message.append(*canonical);
  }
  return message;
}

core::Result<std::string> jobSignMessageV2(std::string_view job_id, std::string_view action,
                                           std::string_view nonce, std::int64_t expires,
                                           const json::object& payload) {
  auto canonical = core::json::canonicalRecordChecked(payload);
  if (!canonical) return core::fail(canonical.error().wrap("canonicalize job payload"));
  const std::string expiry = std::to_string(expires);
  std::string message;
  // Room for the whole message at once: seven 8-byte prefixes make 56 bytes, then the texts, and
  // the last 1 is the version field "2".
  message.reserve(7 * 8 + kJobSignatureDomain.size() + job_id.size() + action.size() +
                  nonce.size() + expiry.size() + canonical->size() + 1);
  appendField(message, kJobSignatureDomain);
  appendField(message, kJobSignatureVersion2);
  appendField(message, job_id);
  appendField(message, action);
  appendField(message, nonce);
  appendField(message, expiry);
  appendField(message, *canonical);
  return message;
}

core::Result<void> verifyJobSignature(std::string_view secret, std::string_view job_id,
                                      std::string_view action, std::string_view nonce,
                                      std::int64_t expires, std::string_view signature,
                                      const json::object& payload, NonceCache& cache) {
  if (secret.empty()) return core::fail(core::Errc::kInvalidArgument, "missing signing secret");
  if (job_id.empty() || action.empty() || nonce.empty() || signature.empty()) {
    return core::fail(core::Errc::kInvalidArgument, "missing signature fields");
  }
  // The expiry second itself still counts: with now at 100, an expiry of 100 passes and 99 is
  // refused.
  if (expires < cache.now()) return core::fail(core::Errc::kPermission, "job signature expired");
  auto message = jobSignMessageV1(job_id, action, nonce, expires, payload);
  if (!message) return core::fail(message.error());
  auto mac = checkMac(secret, *message, signature);
  if (!mac) return mac;
  // The nonce is claimed last, so a job with a wrong signature cannot use up the nonce of a
  // genuine one.
  return cache.claim(nonce, expires);
}

core::Result<void> verifyJobSignatureV2(std::string_view secret, std::string_view job_id,
                                        std::string_view action, std::string_view nonce,
                                        std::int64_t expires, std::string_view signature,
                                        const json::object& payload, NonceCache& cache) {
  if (secret.empty()) return core::fail(core::Errc::kInvalidArgument, "missing signing secret");
  if (job_id.empty() || action.empty() || nonce.empty() || signature.empty() || expires <= 0) {
    return core::fail(core::Errc::kInvalidArgument, "missing signature fields");
  }
  const std::int64_t now = cache.now();
  if (expires < now) return core::fail(core::Errc::kPermission, "job signature expired");
  // With now at 5000, an expiry of 6020 passes and 6021 is refused.
  if (expires - now > kMaxV2ExpiryWindowSec) {
    return core::fail(core::Errc::kPermission, "job signature expiry exceeds allowed window");
  }
  auto message = jobSignMessageV2(job_id, action, nonce, expires, payload);
  if (!message) return core::fail(message.error());
  auto mac = checkMac(secret, *message, signature);
  if (!mac) return mac;
  // As in v1, only a message whose HMAC matched reaches the claim.
  return cache.claim(nonce, expires);
}

RejectDecision shouldRejectUnsignedJob(std::string_view host_key, const client::Job& job,
                                       NonceCache& cache) {
  if (!isSupportedAction(job.action)) return {true, "unsupported job action"};
  // With signing switched off the job is accepted here: its signature fields are not read and no
  // nonce is claimed.
  if (!config::requireSignedJobs()) return {};

  switch (job.signature_version) {
    case 0:
    case 1: {
      if (!config::allowLegacyJobSignatures()) {
        return {true, "legacy job signature rejected; signature v2 required"};
      }
      if (!isLegacyAction(job.action)) {
        return {true, fmt::format("job action {} requires signature v2", job.action)};
      }
      return fromResult(verifyJobSignature(jobSignSecret(host_key), job.id, job.action,
                                           job.job_nonce, job.job_expires, job.job_signature,
                                           signPayload(job), cache));
    }
    case 2:
      // Version 2 reads job_signature_v2, not job_signature. A version 2 job that fills only the
      // older field fails with "missing signature fields".
      return fromResult(verifyJobSignatureV2(jobSignSecret(host_key), job.id, job.action,
                                             job.job_nonce, job.job_expires, job.job_signature_v2,
                                             signPayloadV2(job), cache));
    // Any other number, negative ones included, is refused rather than treated as the nearest
    // known version.
    default:
      return {true, fmt::format("unsupported job signature version {}", job.signature_version)};
  }
}

}  // namespace agent::jobs
