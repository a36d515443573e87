#pragma once

// The host hardening rule set: outbound mail, cloud metadata and database traffic, and
// inbound web and remote-administration ports. Both firewall back-ends (netsh on Windows,
// nftables on Linux) install exactly these rules.

#include <string>
#include <string_view>
#include <vector>

namespace agent::firewall {

inline constexpr std::string_view kRuleNamePrefix = "OrvaneTenant-";
inline constexpr std::string_view kRuleDescription = "Orvane tenant egress/ingress hardening";

enum class Direction { kOut, kIn };

struct FirewallRule {
  std::string name;  // "BlockSMTP"; the firewall name is kRuleNamePrefix + name
  Direction direction = Direction::kOut;
  std::string protocol;        // "tcp" or "any"
  std::vector<int> ports;      // remote ports (outbound) or local ports (inbound); may be empty
  std::string remote_address;  // one IPv4 address, or empty
  std::string action = "block";
};

// The six rules, in the order they are applied.
const std::vector<FirewallRule>& hardeningRules();

// kRuleNamePrefix + rule name ("OrvaneTenant-BlockSMTP").
std::string firewallRuleName(const FirewallRule& rule);

// "out" / "in".
std::string_view directionText(Direction d);

// The ports joined with "," ("25,465,587").
std::string portList(const std::vector<int>& ports);

}  // namespace agent::firewall
