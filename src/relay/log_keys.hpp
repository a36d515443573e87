#pragma once

// Attribute keys of the relay's log lines besides the common ones in core/log.hpp.

#include <string_view>

namespace agent::relay::keys {
inline constexpr std::string_view kTarget = "target";
inline constexpr std::string_view kStreamId = "stream_id";
inline constexpr std::string_view kFrom = "from";
inline constexpr std::string_view kTo = "to";
inline constexpr std::string_view kTunnel = "tunnel";
}  // namespace agent::relay::keys
