/*
 * Holds the fixed rule table and the small text helpers that turn rule fields into names,
 * direction words and port lists.
 */
#include "firewall/rules.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace agent::firewall {

const std::vector<FirewallRule>& hardeningRules() {
  // Built once on first use and never changed, so the returned reference stays valid for callers.
  // The "any" entries have no ports and match by address alone; the "tcp" entries have no address
  // and match by port alone.
  static const std::vector<FirewallRule> rules = {
      {"BlockSMTP", Direction::kOut, "tcp", {25, 465, 587}, "", "block"},
      {"BlockMetadata", Direction::kOut, "any", {}, "169.254.169.254", "block"},
      {"BlockMetadataAliyun", Direction::kOut, "any", {}, "100.100.100.200", "block"},
      {"BlockDB", Direction::kOut, "tcp", {3306, 5432, 6379, 11211, 27017}, "", "block"},
      {"BlockInboundHTTP", Direction::kIn, "tcp", {80, 443, 8080, 8443, 8000}, "", "block"},
      {"BlockInboundAdmin", Direction::kIn, "tcp", {22, 3389, 5900}, "", "block"},
  };
  return rules;
}

std::string firewallRuleName(const FirewallRule& rule) {
  return std::string(kRuleNamePrefix) + rule.name;
}

std::string_view directionText(Direction d) { return d == Direction::kOut ? "out" : "in"; }

std::string portList(const std::vector<int>& ports) {
  return fmt::format("{}", fmt::join(ports, ","));
}

}  // namespace agent::firewall
