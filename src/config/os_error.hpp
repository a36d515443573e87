#pragma once

// Texts of operating-system errors in the form used across the agent's messages:
// "<op> <path>: <reason>" with the reason in lower case ("no such file or directory").

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace agent::config::detail {

inline std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

inline std::string pathErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errnoText(err));
}

}  // namespace agent::config::detail
