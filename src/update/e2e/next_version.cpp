// The version text of the second agent build used by the end-to-end self-update test: the
// same rule as the agent's, with another built-in version.

#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "core/version.hpp"

namespace agent::core {

std::string effectiveVersion() {
  if (const char* env = std::getenv("AGENT_VERSION")) {
    std::string_view v = trimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return AGENT_NEXT_VERSION_STRING;
}

}  // namespace agent::core
