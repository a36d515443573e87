#pragma once

// Engine API versions ("1.41"): comparison and negotiation.

#include <optional>
#include <string>
#include <string_view>

namespace agent::docker::engine {

// Compares "major.minor" versions numerically ("1.9" < "1.10"). Malformed parts count as 0.
int compareApiVersions(std::string_view a, std::string_view b);

// True for "<digits>.<digits>".
bool isValidApiVersion(std::string_view v);

// The version to use given ours and the engine's Api-Version header: the lower of the two.
// An absent, empty or malformed engine version gives nullopt: the caller then sends
// unversioned paths, which the engine serves at its own (older) version.
std::optional<std::string> negotiateApiVersion(std::string_view ours,
                                               std::optional<std::string_view> engine);

}  // namespace agent::docker::engine
