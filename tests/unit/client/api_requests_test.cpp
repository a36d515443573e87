/*
 * Checks the JSON bodies, the query string and the error texts built for the agent's API requests,
 * calling the builders directly without a server. Bodies are mostly compared through
 * core::json::canonical, which sorts the keys, so those tests do not depend on the order in which
 * a builder adds them; one test walks the object itself to fix that order. The error tests cover
 * the length limit, the removal of the query, the mapping of status codes and the replacement of
 * invalid bytes.
 */
#include "client/api_requests.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "core/json.hpp"

namespace agent::client {
namespace {

namespace json = boost::json;

TEST(JobStatusBodyTest, MovesReasonToTopLevelAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string lease, error_message, phase_detail;
    std::string connection_info;  // JSON object
    std::string want;             // wire form (keys in byte order)
  };
  // Empty strings leave their keys out. When reason is the only member of connection_info, moving
  // it leaves an empty object, which is dropped as well. A reason that is not a string moves
  // unchanged, and the canonical form writes 8080.0 as 8080.
  const std::vector<Case> cases = {
      {"bare", "", "", "", "{}", R"({"job_id":"j1","status":"running"})"},
      {"only reason: no connection_info", "", "", "", R"({"reason":"owner active"})",
       R"({"job_id":"j1","reason":"owner active","status":"running"})"},
      {"reason of another type moves as it is", "", "", "",
       R"({"reason":{"code":3},"request_migration":true})",
       R"({"connection_info":{"request_migration":true},"job_id":"j1","reason":{"code":3},)"
       R"("status":"running"})"},
      {"everything", "L-9", "boom", "拉取镜像", R"({"reason":"x","port":8080.0,"url":"u"})",
       R"({"connection_info":{"port":8080,"url":"u"},"error_message":"boom","job_id":"j1",)"
       R"("job_lease":"L-9","phase_detail":"拉取镜像","reason":"x","status":"running"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object body =
        jobStatusBody("j1", "running", c.lease, c.error_message, c.phase_detail,
                      json::parse(c.connection_info).as_object());
    EXPECT_EQ(core::json::canonical(body), c.want);
  }
}

TEST(JobStatusBodyTest, BuildsKeysInReportOrder) {
  // Each optional argument is given, so all seven keys appear.
  const json::object body = jobStatusBody("j1", "paused", "L", "e", "p",
                                          json::parse(R"({"a":1,"reason":"r"})").as_object());
  std::vector<std::string> keys;
  // boost::json::object iterates in insertion order, which the sorted canonical text would hide.
  for (const auto& member : body) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "status", "job_lease", "error_message",
                                            "phase_detail", "reason", "connection_info"}));
}

TEST(ModelCacheReportBodyTest, CompletedNullWhenNoneAndPhaseOnlyWhenGiven) {
  // An empty list must become null, not [], and an empty phase is left out; an empty relay_url, as
  // in the second call, is still sent as "".
  EXPECT_EQ(core::json::canonical(modelCacheReportBody("a1", {}, "http://h:9876", "")),
            R"({"artifact_id":"a1","completed_pieces":null,"relay_url":"http://h:9876"})");
  EXPECT_EQ(core::json::canonical(modelCacheReportBody("a1", {0, 3}, "", "assembling")),
            R"({"artifact_id":"a1","completed_pieces":[0,3],"phase":"assembling","relay_url":""})");
}

TEST(BatchProgressBodyTest, CountsAndStatusOnlyWhenGiven) {
  EXPECT_EQ(core::json::canonical(batchProgressBody("i1", "b1", std::nullopt, std::nullopt, "")),
            R"({"batch_job_id":"b1","instance_id":"i1"})");
  // A count of 0 is a given value and must be sent; only nullopt leaves the key out.
  EXPECT_EQ(core::json::canonical(batchProgressBody("i1", "b1", 0, 2, "running")),
            R"({"batch_job_id":"b1","completed":0,"failed":2,"instance_id":"i1",)"
            R"("status":"running"})");
}

TEST(ReleaseCheckQueryTest, FormEncodedInKeyOrder) {
  // The component is not an argument but still has to appear, and an empty client ID drops its
  // key.
  EXPECT_EQ(releaseCheckQuery("stable", "linux", "0.1.0", ""),
            "channel=stable&component=host_agent&current_version=0.1.0&platform=linux");
  // Form encoding turns a space into a plus, so a real plus must become %2B; & and = are escaped
  // to keep them from splitting the value.
  EXPECT_EQ(releaseCheckQuery("beta one", "linux", "1.0+b&x=1", "host/7"),
            "channel=beta+one&client_id=host%2F7&component=host_agent&"
            "current_version=1.0%2Bb%26x%3D1&platform=linux");
}

TEST(HttpStatusErrorTest, CarriesAtMost4096BytesCutOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t want_body_bytes;
  };
  const std::string two = "\xc3\xa9";           // é
  const std::string three = "\xe4\xb8\xad";     // 中
  const std::string four = "\xf0\x9f\x98\x80";  // 😀
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit is 4096 bytes, less what a split character would need. "a" plus 2047 two-byte
  // characters is 4095; 1365 three-byte characters are 4095; "ab" plus 1023 four-byte characters
  // is 4094; and 1024 four-byte characters fill the 4096 exactly, so nothing more is cut.
  const std::vector<Case> cases = {
      {"ascii 10 kB", std::string(10 * 1024, 'x'), 4096},
      {"two-byte character split at the limit", "a" + repeat(two, 5000), 4095},
      {"three-byte character split at the limit", repeat(three, 3500), 4095},
      {"four-byte character split at the limit", "ab" + repeat(four, 2600), 4094},
      {"character ending exactly at the limit", repeat(four, 2600), 4096},
      {"short body kept whole", "not found", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = httpStatusError("GET", "/api/v1/agent/jobs", 500, c.body);
    EXPECT_EQ(err.code(), core::Errc::kHttpStatus);
    const std::string prefix = "GET /api/v1/agent/jobs: 500 ";
    // rfind with position 0 matches only at the start. It has to hold before the prefix is cut off
    // below, hence ASSERT.
    ASSERT_EQ(err.message().rfind(prefix, 0), 0u);
    const std::string body = err.message().substr(prefix.size());
    EXPECT_EQ(body.size(), c.want_body_bytes);
    // The kept text must be a plain prefix of the body, with no ellipsis or replacement character
    // where it was cut.
    EXPECT_EQ(body, c.body.substr(0, c.want_body_bytes));
  }
}

TEST(HttpStatusErrorTest, NamesThePathWithoutQueryAndMapsCodes) {
  const core::Error unauthorized =
      httpStatusError("POST", "/api/v1/agent/heartbeat", 401, "invalid host key");
  // 401 has a code of its own, while the 403 below keeps the general kHttpStatus.
  EXPECT_EQ(unauthorized.code(), core::Errc::kRejectedCredentials);
  EXPECT_EQ(unauthorized.message(), "POST /api/v1/agent/heartbeat: 401 invalid host key");

  const core::Error with_query =
      httpStatusError("GET", "/api/v1/releases/check?channel=stable&client_id=h1", 403, "");
  EXPECT_EQ(with_query.code(), core::Errc::kHttpStatus);
  // The text from the question mark on is dropped, client ID included. An empty body still leaves
  // the space after the status code.
  EXPECT_EQ(with_query.message(), "GET /api/v1/releases/check: 403 ");

  // Invalid bytes never reach the text.
  const core::Error invalid = httpStatusError("GET", "/x", 502, "bad\xff");
  // The one byte 0xff becomes the three bytes of U+FFFD, the Unicode replacement character.
  EXPECT_EQ(invalid.message(), "GET /x: 502 bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace agent::client
