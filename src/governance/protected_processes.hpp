#pragma once

#include <string>
#include <vector>

namespace agent::governance {

// True when one of the protected names, compared case-insensitively (ASCII), occurs as a
// substring of one of the running process names: "steam" matches "steamwebhelper.exe".
// Empty protected names are ignored (they would match every process).
bool anyProtectedProcessRunning(const std::vector<std::string>& protected_names,
                                const std::vector<std::string>& process_names);

}  // namespace agent::governance
