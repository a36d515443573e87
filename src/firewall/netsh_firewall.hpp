#pragma once

// The Windows Firewall back-end: six named rules added and deleted with `netsh advfirewall`.
// The class only runs commands through its runner, so its logic is built and tested on every
// system; the host picks it on Windows only (host_firewall.cpp).

#include <string>
#include <vector>

#include "firewall/egress_firewall.hpp"
#include "firewall/rules.hpp"

namespace agent::firewall {

inline constexpr const char* kNetshProgram = "netsh";

// Arguments (after the program name) that delete one rule by its firewall name.
std::vector<std::string> netshDeleteArguments(const FirewallRule& rule);

// Arguments (after the program name) that add one rule: name, direction, action, protocol,
// remote or local ports, remote address, description, enabled.
std::vector<std::string> netshAddArguments(const FirewallRule& rule);

class NetshFirewall final : public EgressFirewall {
 public:
  explicit NetshFirewall(CommandRunner runner, std::vector<FirewallRule> rules = hardeningRules());

  // Removes the set, then adds each rule in order. When one cannot be added, the rules this
  // call added are deleted again (in the order they were added) and the error is
  // "add firewall rule <name>: <cause> (<trimmed output>)".
  [[nodiscard]] core::Result<void> apply() override;
  // Deletes every rule by name; outcomes are ignored.
  void remove() override;

 private:
  void deleteRule(const FirewallRule& rule);

  CommandRunner runner_;
  std::vector<FirewallRule> rules_;
};

}  // namespace agent::firewall
