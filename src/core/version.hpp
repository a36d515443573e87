#pragma once

namespace agent::core {
// The version compiled into this build (overridable at configure time with -DAGENT_VERSION).
inline constexpr const char* kBuildVersion = AGENT_VERSION_STRING;
}  // namespace agent::core
