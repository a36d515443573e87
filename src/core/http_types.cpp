/*
 * Searches and rewrites a header list by linear scan, with names matched without regard to ASCII
 * case. A lookup returns a copy of the first match's value, while setting a name leaves exactly
 * one entry for it.
 */
#include "core/http_types.hpp"

#include <algorithm>

#include "core/http_util.hpp"

namespace agent::core {

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (http_util::iequals(key, name)) return value;
  }
  return std::nullopt;
}

void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const auto& h) { return http_util::iequals(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The entry keeps its position and the original spelling of its name.
  first->second = std::string(value);
  // Later duplicates would contradict the value just set.
  auto rest = std::remove_if(first + 1, headers.end(),
                             [&](const auto& h) { return http_util::iequals(h.first, name); });
  headers.erase(rest, headers.end());
}

}  // namespace agent::core
