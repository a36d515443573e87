/*
 * Validates API version texts, orders them by number and picks the one to speak with an engine.
 * The comparison itself rejects nothing, so negotiateApiVersion() checks the engine's text before
 * comparing it.
 */
#include "docker/engine/api_version.hpp"

#include <charconv>
#include <cstdint>

#include "core/text.hpp"

namespace agent::docker::engine {

namespace {

// Text that is not wholly a number, an empty part or a value past 64 bits gives 0, so "1.x" equals
// "1.0".
std::uint64_t part(std::string_view s) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

bool isValidApiVersion(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Only the first dot is skipped; a second one fails the digit test, so "1.2.3" is refused.
    if (i == dot) continue;
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

int compareApiVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    auto da = a.find('.');
    auto db = b.find('.');
    std::uint64_t pa = part(a.substr(0, da));
    std::uint64_t pb = part(b.substr(0, db));
    if (pa != pb) return pa < pb ? -1 : 1;
    // A side that runs out stays empty and counts as 0, which makes "1" equal "1.0".
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  return 0;
}

std::optional<std::string> negotiateApiVersion(std::string_view ours,
                                               std::optional<std::string_view> engine) {
  if (!engine) return std::nullopt;
  std::string_view e = core::trimSpace(*engine);
  if (!isValidApiVersion(e)) return std::nullopt;
  if (compareApiVersions(e, ours) < 0) return std::string(e);
  return std::string(ours);
}

}  // namespace agent::docker::engine
