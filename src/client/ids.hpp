#pragma once

#include <cstddef>
#include <string_view>

namespace agent::client {

// Longest identifier accepted as a file name or URL path segment.
inline constexpr std::size_t kMaxIdBytes = 128;

// True when `id` is one safe path component: 1 to kMaxIdBytes bytes of ASCII letters, digits,
// '.', '_' or '-', and neither "." nor "..". Job IDs and artifact IDs pass this check before
// they become file names or URL path segments.
[[nodiscard]] bool isSafeId(std::string_view id);

}  // namespace agent::client
