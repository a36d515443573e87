/*
 * Turns an HTTP error answer from the engine into an error value: the status selects the code and
 * the body supplies the text.
 */
#include "docker/engine/errors.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "core/text.hpp"

namespace agent::docker::engine {

std::string engineErrorMessage(int status, std::string_view body) {
  std::string_view trimmed = core::trimSpace(body);
  std::string text;
  if (!trimmed.empty() && trimmed.front() == '{') {
    // With the error_code overload malformed JSON does not throw; it leaves text empty, so the raw
    // body is used. The same happens when "message" is missing, blank or not a string.
    boost::system::error_code ec;
    auto v = boost::json::parse(trimmed, ec);
    if (!ec && v.is_object()) {
      if (const auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
        text = std::string(core::trimSpace(std::string_view(m->as_string())));
      }
    }
  }
  if (text.empty()) text = std::string(trimmed);
  if (text.empty()) return fmt::format("engine returned status {}", status);
  return core::truncateUtf8(text, 4096);
}

core::Error classifyEngineError(int status, std::string_view body) {
  core::Errc code = core::Errc::kHttpStatus;
  switch (status) {
    case 404:
      code = core::Errc::kNotFound;
      break;
    case 409:
      code = core::Errc::kConflict;
      break;
    case 400:
      code = core::Errc::kInvalidArgument;
      break;
    // Other statuses, such as 500, keep the generic kHttpStatus.
    default:
      break;
  }
  return core::Error(code, engineErrorMessage(status, body));
}

}  // namespace agent::docker::engine
