#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::core {

// Header list in wire order; names compared case-insensitively by the helpers.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);
void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value);

}  // namespace agent::core
