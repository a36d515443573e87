/*
 * Folds the several spellings of a processor family into one name; matching is exact and
 * case-sensitive, and unknown names pass through.
 */
#include "platform/parse/host_facts.hpp"

namespace agent::platform::parse {

std::string archFromMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "386";
  }
  return std::string(machine);
}

}  // namespace agent::platform::parse
