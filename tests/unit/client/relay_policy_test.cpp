#include "client/relay_policy.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/json_reader.hpp"
#include "test_util.hpp"

namespace agent::client {
namespace {

namespace json = boost::json;
using testing::fromUnixNanos;
using testing::fromUnixSeconds;

constexpr std::int64_t k2030 = 1'893'456'000;  // 2030-01-01T00:00:00Z

// The relay_policy object as the heartbeat answer delivers it: numbers as floating point.
RelayPolicy policyFrom(const std::string& text) {
  json::value v = json::parse(text);
  detail::numbersToDouble(v);
  return parseRelayPolicy(v);
}

TEST(RelayPolicyTest, BlockedFollowsBlockedAndUntil) {
  struct Case {
    std::string policy;
    std::int64_t now;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {R"({"blocked":true})", k2030, true},  // no end
      {R"({"blocked":true})", k2030 * 3, true},
      {R"({"blocked":true,"until":null})", k2030, true},
      {R"({"blocked":true,"until":"not a time"})", k2030, true},  // unparsable: no end
      {R"({"blocked":true,"until":0})", k2030, true},
      {R"({"blocked":true,"until":-5})", k2030, true},
      {R"({"blocked":true,"until":false})", k2030, true},
      {R"({"blocked":true,"until":1893456000})", k2030 - 1, true},
      {R"({"blocked":true,"until":1893456000})", k2030, true},  // not after: still blocked
      {R"({"blocked":true,"until":1893456000})", k2030 + 1, false},
      {R"({"blocked":true,"until":1700000000})", k2030, false},  // in the past
      {R"({"blocked":true,"until":"2030-01-01T00:00:00Z"})", k2030 - 1, true},
      {R"({"blocked":true,"until":"2030-01-01T00:00:00Z"})", k2030 + 1, false},
      {R"({"blocked":true,"until":" 2030-01-01T08:00:00.5+08:00\n"})", k2030, true},
      {R"({"blocked":"yes"})", k2030, false},
      {R"({"blocked":1})", k2030, false},
      {R"({"blocked":false,"until":"2030-01-01T00:00:00Z"})", k2030 - 1, false},
      {R"({})", k2030, false},
      {R"(null)", k2030, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " at " + std::to_string(c.now));
    EXPECT_EQ(relayBlocked(policyFrom(c.policy), fromUnixSeconds(c.now)), c.blocked);
  }
}

TEST(RelayPolicyTest, ParseUntilReadsNumbersAndText) {
  struct Case {
    json::value value;
    std::int64_t unix_nanos;  // 0 = the zero time
  };
  const std::vector<Case> cases = {
      {json::value(1700000000.25), 1'700'000'000'250'000'000},
      {json::value(1700000000.0), 1'700'000'000'000'000'000},
      {json::value(std::int64_t{1700000000}), 1'700'000'000'000'000'000},
      {json::value(std::uint64_t{1700000000}), 1'700'000'000'000'000'000},
      {json::value(0.5), 500'000'000},
      {json::value("2023-11-14T22:13:20Z"), 1'700'000'000'000'000'000},
      {json::value("2023-11-14T22:13:20.75Z"), 1'700'000'000'750'000'000},
      {json::value("  2023-11-15T06:13:20+08:00  "), 1'700'000'000'000'000'000},
      {json::value(0.0), 0},
      {json::value(-1.5), 0},
      {json::value(std::int64_t{-3}), 0},
      {json::value(1e300), 0},  // beyond the clock's range
      {json::value("   "), 0},
      {json::value("2023-11-14"), 0},
      {json::value(nullptr), 0},
      {json::value(true), 0},
      {json::value(json::array{1}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.value));
    EXPECT_EQ(parseUntil(c.value), fromUnixNanos(c.unix_nanos));
  }
}

TEST(RelayPolicyTest, ReasonIsTrimmedTextOnly) {
  EXPECT_EQ(policyFrom(R"({"blocked":true,"reason":"  maintenance \t"})").reason, "maintenance");
  EXPECT_EQ(policyFrom(R"({"blocked":true,"reason":42})").reason, "");
  const RelayPolicy p = policyFrom(R"({"blocked":true,"reason":"x","until":1893456000})");
  EXPECT_TRUE(p.blocked);
  EXPECT_EQ(p.until, fromUnixSeconds(k2030));
}

}  // namespace
}  // namespace agent::client
