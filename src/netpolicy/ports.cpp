/*
 * Looks port numbers up in the constant tables and parses them strictly from text. The lookups
 * take 64-bit values, so a result of parseDecimal can be tested before it is narrowed to a port
 * type.
 */
#include "netpolicy/ports.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"

namespace agent::netpolicy {

bool isAllowedExposePort(std::int64_t port) {
  return std::any_of(kAllowedExposePorts.begin(), kAllowedExposePorts.end(),
                     [port](int allowed) { return allowed == port; });
}

std::optional<std::string_view> blockedPortName(std::int64_t port) {
  for (const auto& blocked : kBlockedPorts) {
    if (blocked.port == port) return blocked.name;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. Division truncates towards
    // zero, so the bound is exact: after -922337203685477580 the digit 8 still fits and 9 does
    // not.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // 9223372036854775808 without a minus sign gets this far, but its positive value does not fit.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
  const auto value = parseDecimal(core::trimSpace(text));
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace agent::netpolicy
