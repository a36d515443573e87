/*
 * Translates firewall rules into netsh command lines and runs them through the injected runner.
 * Applying deletes the whole set by name, then adds the rules one by one, remembering those added
 * so that a failure can delete them again.
 */
#include "firewall/netsh_firewall.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace agent::firewall {

std::vector<std::string> netshDeleteArguments(const FirewallRule& rule) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + firewallRuleName(rule)};
}

std::vector<std::string> netshAddArguments(const FirewallRule& rule) {
  std::vector<std::string> args = {"advfirewall", "firewall", "add", "rule"};
  args.push_back("name=" + firewallRuleName(rule));
  args.push_back("dir=" + std::string(directionText(rule.direction)));
  args.push_back("action=" + rule.action);
  if (!rule.protocol.empty()) args.push_back("protocol=" + rule.protocol);
  if (!rule.ports.empty()) {
    // Ports name the service side: the far end for outgoing traffic, this host for incoming.
    const char* key = rule.direction == Direction::kOut ? "remoteport=" : "localport=";
    args.push_back(key + portList(rule.ports));
  }
  if (!rule.remote_address.empty()) args.push_back("remoteip=" + rule.remote_address);
  args.push_back("description=" + std::string(kRuleDescription));
  args.push_back("enable=yes");
  return args;
}

NetshFirewall::NetshFirewall(CommandRunner runner, std::vector<FirewallRule> rules)
    : runner_(std::move(runner)), rules_(std::move(rules)) {}

// The result is dropped because deleting a rule that is not there fails, which is normal on a
// first apply.
void NetshFirewall::deleteRule(const FirewallRule& rule) {
  std::vector<std::string> argv = {kNetshProgram};
  for (auto& a : netshDeleteArguments(rule)) argv.push_back(std::move(a));
  (void)runner_(argv, "");
}

void NetshFirewall::remove() {
  for (const auto& rule : rules_) deleteRule(rule);
}

core::Result<void> NetshFirewall::apply() {
  // netsh adds a second rule under an existing name instead of replacing it, so the old set has to
  // go first.
  remove();
  // Points into rules_, which must not change during the call.
  std::vector<const FirewallRule*> added;
  for (const auto& rule : rules_) {
    std::vector<std::string> argv = {kNetshProgram};
    for (auto& a : netshAddArguments(rule)) argv.push_back(std::move(a));
    auto result = runner_(argv, "");
    if (commandSucceeded(result)) {
      added.push_back(&rule);
      continue;
    }
    // Never leave part of the set behind.
    for (const FirewallRule* done : added) deleteRule(*done);
    // A command that failed to start has no output, so the message then ends in "()".
    std::string output = result ? std::string(core::trimSpace(result->stdout_text)) : "";
    return core::failf(core::Errc::kIo, "add firewall rule {}: {} ({})", rule.name,
                       commandFailure(result), output);
  }
  return core::ok();
}

}  // namespace agent::firewall
