/*
 * Decides from all supplies together whether the host runs on its battery.
 */
#include "platform/parse/power_supply.hpp"

#include "platform/parse/text_util.hpp"

namespace agent::platform::parse {

bool isOnBattery(const std::vector<PowerSupply>& supplies) {
  bool discharging = false;
  for (const auto& s : supplies) {
    bool external = s.type == "Mains" || detail::startsWith(s.type, "USB");
    // Returns at once, so connected external power wins even when a discharging battery was listed
    // earlier.
    if (external && s.online == "1") return false;
    if (s.type == "Battery" && s.scope != "Device" && s.status == "Discharging") {
      discharging = true;
    }
  }
  return discharging;
}

}  // namespace agent::platform::parse
