// Canonical JSON and job signatures.
//
// Properties, besides "no crash":
// - the first 8 bytes as a double: its canonical text reads back as exactly that double
//   (sign of zero included), in plain or exponent form by the encoder's rule;
// - the input as JSON: the canonical text is a fixed point (parsing and encoding it again
//   gives the same text), the plain serialisation likewise, and canonicalChecked fails only
//   for values with a non-finite number;
// - the input as a job: its v2 signature message is the same whether the job is read from the
//   input or from the input's canonical text (key order, spacing and number spelling of the
//   text do not change what is signed), and a signature made over that message verifies.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "client/records_json.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "jobs/nonce_cache.hpp"
#include "jobs/signature.hpp"

namespace bj = boost::json;
using namespace agent;

namespace {

bool hasNonFinite(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::double_:
      return !std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& item : v.get_array()) {
        if (hasNonFinite(item)) return true;
      }
      return false;
    case bj::kind::object:
      for (const auto& member : v.get_object()) {
        if (hasNonFinite(member.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

void checkDoubleRoundTrip(const std::uint8_t* data) {
  double d = 0;
  std::memcpy(&d, data, sizeof(d));
  if (!std::isfinite(d)) return;
  const std::string text = core::json::formatFloat(d);
  auto v = core::json::parse(text);
  FUZZ_CHECK(v.has_value(), text);
  double back = 0;
  if (v->is_double()) {
    back = v->get_double();
  } else if (v->is_int64()) {
    back = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    back = static_cast<double>(v->get_uint64());
  } else {
    FUZZ_CHECK(false, text);
  }
  std::uint64_t want_bits = 0;
  std::uint64_t got_bits = 0;
  std::memcpy(&want_bits, &d, sizeof(d));
  std::memcpy(&got_bits, &back, sizeof(back));
  FUZZ_CHECK(want_bits == got_bits, text, core::json::formatFloat(back));
  const double abs = std::fabs(d);
  FUZZ_CHECK((text.find('e') != std::string::npos) == (abs != 0 && (abs < 1e-6 || abs >= 1e21)),
             text);
}

void checkEncodings(const bj::value& v) {
  const std::string canonical = core::json::canonical(v);
  auto again = core::json::parse(canonical);
  FUZZ_CHECK(again.has_value(), canonical);
  FUZZ_CHECK(core::json::canonical(*again) == canonical, canonical, core::json::canonical(*again));

  const std::string plain = core::json::serialize(v);
  auto plain_again = core::json::parse(plain);
  FUZZ_CHECK(plain_again.has_value(), plain);
  FUZZ_CHECK(core::json::serialize(*plain_again) == plain, plain,
             core::json::serialize(*plain_again));

  auto checked = core::json::canonicalChecked(v);
  FUZZ_CHECK(checked.has_value() != hasNonFinite(v), canonical);
  if (checked) FUZZ_CHECK(*checked == canonical, *checked, canonical);
}

std::string v2Message(const client::Job& job) {
  auto message = jobs::jobSignMessageV2(job.id, job.action, job.job_nonce, job.job_expires,
                                        jobs::signPayloadV2(job));
  return message ? *message : std::string("error: ") + message.error().message();
}

void checkJobSignature(const bj::value& v) {
  auto job = client::decodeJob(v);
  if (!job) return;
  const std::string message = v2Message(*job);

  auto reread = core::json::parse(core::json::canonical(v));
  FUZZ_CHECK(reread.has_value());
  auto job_again = client::decodeJob(*reread);
  FUZZ_CHECK(job_again.has_value(), job_again.error().message());
  FUZZ_CHECK(v2Message(*job_again) == message, message, v2Message(*job_again));
  if (message.starts_with("error: ")) return;

  // Signed now with our own key, the job passes verification once.
  constexpr std::string_view kSecret = "fuzz-host-key";
  constexpr std::int64_t kNow = 1'700'000'000;
  client::Job signed_job = *job;
  signed_job.job_expires = kNow + 60;
  if (signed_job.id.empty()) signed_job.id = "job-1";
  if (signed_job.job_nonce.empty()) signed_job.job_nonce = "nonce-1";
  auto signed_message =
      jobs::jobSignMessageV2(signed_job.id, signed_job.action, signed_job.job_nonce,
                             signed_job.job_expires, jobs::signPayloadV2(signed_job));
  FUZZ_CHECK(signed_message.has_value());
  const std::string signature = core::hmacSha256Hex(kSecret, *signed_message);
  jobs::NonceCache cache([] { return kNow; });
  auto verified = jobs::verifyJobSignatureV2(
      kSecret, signed_job.id, signed_job.action.empty() ? std::string("run") : signed_job.action,
      signed_job.job_nonce, signed_job.job_expires, signature, jobs::signPayloadV2(signed_job),
      cache);
  // An empty action is filled in after signing: that must not verify.
  FUZZ_CHECK(verified.has_value() == !signed_job.action.empty(),
             verified ? std::string("verified") : verified.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) checkDoubleRoundTrip(data);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = core::json::parse(text);
  if (!v) return 0;
  checkEncodings(*v);
  checkJobSignature(*v);
  return 0;
}
