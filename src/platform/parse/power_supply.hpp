#pragma once

// Pure decision over the entries of /sys/class/power_supply.

#include <optional>
#include <string>
#include <vector>

namespace agent::platform::parse {

// The attribute files of one supply, trimmed; empty when the file is absent.
struct PowerSupply {
  std::string type;    // "Battery", "Mains", "USB", "UPS", "Wireless", ...
  std::string status;  // batteries: "Charging", "Discharging", "Full", "Not charging", ...
  std::string scope;   // "Device" for batteries of peripherals (mice, headsets)
  std::string online;  // "1" when an external supply is connected
};

// True when a system battery is discharging and no mains or USB supply is online. Batteries
// of peripherals (scope "Device") do not power the host and are ignored.
bool isOnBattery(const std::vector<PowerSupply>& supplies);

}  // namespace agent::platform::parse
