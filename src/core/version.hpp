#pragma once

#include <string>

namespace agent::core {

// The version compiled into this build (overridable at configure time with -DAGENT_VERSION).
inline constexpr const char* kBuildVersion = AGENT_VERSION_STRING;

// The version reported everywhere: AGENT_VERSION from the environment (trimmed) when set and
// non-empty, otherwise the trimmed built-in version.
std::string effectiveVersion();

}  // namespace agent::core
