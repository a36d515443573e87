/*
 * Lowercases the process names once up front, then searches them for each protected name in turn
 * and stops at the first hit.
 */
#include "governance/protected_processes.hpp"

#include "core/text.hpp"

namespace agent::governance {

bool anyProtectedProcessRunning(const std::vector<std::string>& protected_names,
                                const std::vector<std::string>& process_names) {
  std::vector<std::string> lowered;
  lowered.reserve(process_names.size());
  for (const auto& name : process_names) lowered.push_back(core::toLowerAscii(name));
  for (const auto& wanted : protected_names) {
    // find() with an empty needle succeeds at position 0, so one blank entry would otherwise match
    // as soon as a process is listed.
    if (wanted.empty()) continue;
    const std::string needle = core::toLowerAscii(wanted);
    for (const auto& name : lowered) {
      if (name.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace agent::governance
