/*
 * Picks the version on each call, falling back to the built-in one when the environment value is
 * blank.
 */
#include "core/version.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace agent::core {

std::string effectiveVersion() {
  if (const char* env = std::getenv("AGENT_VERSION")) {
    std::string_view v = trimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return std::string(trimSpace(kBuildVersion));
}

}  // namespace agent::core
