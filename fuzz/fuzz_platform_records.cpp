// Records the platform sends: the poll's jobs, the heartbeat answer with its sharing and relay
// policies, the relay long poll's answer, model manifests and peers, the release check, and
// RFC 3339 times.
//
// Properties: decoding never throws; what a record decodes to is a fixed point of our own
// encoding (encode, parse, decode, encode gives the same text); a relay policy's reason is
// trimmed and its end representable; an RFC 3339 time reads back from its own formatting in
// UTC and in any whole-minute zone.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "client/records_json.hpp"
#include "client/relay_policy.hpp"
#include "client/rfc3339.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace bj = boost::json;
using namespace agent;

namespace {

// RFC 3339 has four-digit years: an instant near either end of them may not be writable in
// every zone.
bool writableYear(std::string_view shown) {
  return shown.size() >= 20 && shown[0] != '-' && shown[4] == '-';
}

// Encodes a decoded record, reads it back and encodes it again: the two texts must agree.
template <typename Record, typename Decode>
void checkFixedPoint(const Record& record, Decode decode) {
  const std::string first = core::json::serialize(client::toJson(record));
  auto parsed = core::json::parse(first);
  FUZZ_CHECK(parsed.has_value(), first);
  auto again = decode(*parsed);
  FUZZ_CHECK(again.has_value(), first, again ? "" : again.error().message());
  const std::string second = core::json::serialize(client::toJson(*again));
  FUZZ_CHECK(first == second, first, second);
}

void checkRecords(const bj::value& v) {
  if (auto jobs = client::decodeJobsResponse(v)) {
    for (const auto& job : *jobs) {
      checkFixedPoint(job, [](const bj::value& x) { return client::decodeJob(x); });
    }
  }
  if (auto beat = client::decodeHeartbeatResponse(v)) {
    checkFixedPoint(*beat, [](const bj::value& x) { return client::decodeHeartbeatResponse(x); });
    if (beat->policy) (void)client::decodePolicy(bj::value(*beat->policy));
    if (beat->relay_policy) {
      const client::RelayPolicy policy = client::parseRelayPolicy(*beat->relay_policy);
      FUZZ_CHECK(core::trimSpace(policy.reason) == policy.reason, policy.reason);
      (void)client::relayBlocked(policy, std::chrono::system_clock::now());
      // The end is a time our own formatting can write and read back.
      if (policy.until != client::SystemTime{}) {
        const std::string text = client::formatRfc3339Nano(policy.until, std::chrono::seconds(0));
        if (writableYear(text)) FUZZ_CHECK(client::parseRfc3339(text) == policy.until, text);
      }
    }
  }
  if (auto pending = client::decodeRelayPendingResponse(v)) {
    checkFixedPoint(*pending,
                    [](const bj::value& x) { return client::decodeRelayPendingResponse(x); });
  }
  if (auto policy = client::decodePolicy(v)) {
    checkFixedPoint(*policy, [](const bj::value& x) { return client::decodePolicy(x); });
  }
  client::ModelManifest manifest;
  if (!client::decodeModelManifestInto(v, manifest)) {
    checkFixedPoint(manifest, [](const bj::value& x) -> core::Result<client::ModelManifest> {
      client::ModelManifest m;
      if (auto e = client::decodeModelManifestInto(x, m)) return core::fail(*e);
      return m;
    });
  }
  if (auto peers = client::decodeModelPeersResponse(v)) {
    for (const auto& peer : *peers) (void)client::toJson(peer);
  }
  if (auto release = client::decodeReleaseCheckResponse(v)) {
    checkFixedPoint(*release,
                    [](const bj::value& x) { return client::decodeReleaseCheckResponse(x); });
  }
}

void checkRfc3339(std::string_view text, std::int64_t zone_minutes) {
  const auto t = client::parseRfc3339(text);
  if (!t) return;
  for (std::int64_t minutes : {std::int64_t{0}, zone_minutes}) {
    const std::string shown = client::formatRfc3339Nano(*t, std::chrono::minutes(minutes));
    if (!writableYear(shown)) continue;
    const auto back = client::parseRfc3339(shown);
    FUZZ_CHECK(back.has_value(), text, shown);
    FUZZ_CHECK(*back == *t, text, shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = core::json::parse(text)) {
    checkRecords(*v);
    // A relay policy's `until` may be any JSON value.
    (void)client::parseRelayPolicy(*v);
    (void)client::parseUntil(*v);
  }
  // Zones between -23:59 and +23:59, from the input's length.
  const auto zone = static_cast<std::int64_t>(size * 37 % (2 * 1439 + 1)) - 1439;
  checkRfc3339(text, zone);
  return 0;
}
