/*
 * Checks how an engine answer that failed becomes an error: the status alone picks the code, and
 * the body gives the text. One table runs statuses and bodies through classifyEngineError, and a
 * second test checks the length cap of engineErrorMessage.
 */
#include "docker/engine/errors.hpp"

#include <gtest/gtest.h>

namespace agent::docker::engine {
namespace {

TEST(EngineErrors, ClassifiesStatusAndTakesTheEngineText) {
  struct Case {
    int status;
    std::string body;
    core::Errc code;
    // The message member if it is there and not empty, otherwise the trimmed body, otherwise a
    // general text with the status: two spaces and a line end with 503 give "engine returned
    // status 503".
    std::string message;
  };
  // 404, 409 and 400 have codes of their own and the 5xx rows share kHttpStatus. The wording does
  // not count: "is not paused" with 500 stays kHttpStatus, though it reads like a conflict.
  std::vector<Case> cases = {
      {404, R"({"message":"No such container: x"})", core::Errc::kNotFound, "No such container: x"},
      {404, R"({"message":"network x not found"})", core::Errc::kNotFound, "network x not found"},
      {409,
       R"({"message":"Conflict. The container name \"/a\" is already in use by container \"f0\"."})",
       core::Errc::kConflict,
       "Conflict. The container name \"/a\" is already in use by container \"f0\"."},
      {500, R"({"message":"Container 3f2a is not paused"})", core::Errc::kHttpStatus,
       "Container 3f2a is not paused"},
      {500, "{\"message\":\"container rootfs is marked read-only\"}\n", core::Errc::kHttpStatus,
       "container rootfs is marked read-only"},
      {400,
       R"({"message":"client version 1.42 is too new. Maximum supported API version is 1.41"})",
       core::Errc::kInvalidArgument,
       "client version 1.42 is too new. Maximum supported API version is 1.41"},
      // Plain-text answers (too old a version) are taken as they are, trimmed.
      {400, "client version 1.11 is too old. Minimum supported API version is 1.12\n",
       core::Errc::kInvalidArgument,
       "client version 1.11 is too old. Minimum supported API version is 1.12"},
      {501, R"({"message":"This experimental feature is disabled by default."})",
       core::Errc::kHttpStatus, "This experimental feature is disabled by default."},
      // JSON without a message, empty bodies, broken JSON.
      {500, R"({"error":"x"})", core::Errc::kHttpStatus, R"({"error":"x"})"},
      {502, "", core::Errc::kHttpStatus, "engine returned status 502"},
      {503, "  \r\n", core::Errc::kHttpStatus, "engine returned status 503"},
      {500, R"({"message":)", core::Errc::kHttpStatus, R"({"message":)"},
      {404, R"({"message":""})", core::Errc::kNotFound, R"({"message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    core::Error e = classifyEngineError(c.status, c.body);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(EngineErrors, CutsLongTexts) {
  std::string body = "{\"message\":\"" + std::string(10000, 'a') + "\"}";
  // The 10000-character message comes out at exactly 4096 characters.
  EXPECT_EQ(engineErrorMessage(500, body).size(), 4096u);
}

}  // namespace
}  // namespace agent::docker::engine
