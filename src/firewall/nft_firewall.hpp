#pragma once

// The Linux back-end: the rule set as one nftables table of the agent's own ("inet
// orvane_tenant"), replaced in a single transaction by `nft -f -`.
//
// The table has three base chains (filter hooks, priority filter, policy accept):
//   output  - the host's own outbound traffic: loopback accepted, then the outbound rules;
//   forward - traffic routed through the host, which is how containers reach the network:
//             the outbound rules;
//   input   - traffic to the host: loopback and established connections accepted (the relay
//             to 127.0.0.1 keeps working, open sessions are not cut), then the inbound rules.
// Each rule carries its firewall name as comment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "firewall/egress_firewall.hpp"
#include "firewall/rules.hpp"

namespace agent::firewall {

inline constexpr std::string_view kNftTable = "orvane_tenant";

// The nft statement of one rule (without comment): "tcp dport { 25, 465, 587 } drop".
std::string nftRuleStatement(const FirewallRule& rule);

// The script that replaces the table in one transaction: declare it (so the delete never
// fails), delete it, and create it anew with its chains and rules.
std::string nftApplyScript(std::string_view table, const std::vector<FirewallRule>& rules);

// The script that deletes the table whether or not it exists.
std::string nftRemoveScript(std::string_view table);

// True when a /proc/<pid>/status text shows CAP_NET_ADMIN in the effective set (CapEff).
bool capEffHasNetAdmin(std::string_view proc_status);

struct NftOptions {
  std::string table{kNftTable};
  std::vector<FirewallRule> rules = hardeningRules();
  // Runs nft (the program path is argv[0]).
  CommandRunner runner = systemCommandRunner();
  // Path of the nft program; nullopt when it is not installed. Default: PATH, then
  // /usr/sbin/nft and /sbin/nft.
  std::function<std::optional<std::string>()> find_nft;
  // Whether this process may change the firewall. Default: CAP_NET_ADMIN in
  // /proc/self/status.
  std::function<bool()> has_privilege;
};

class NftFirewall final : public EgressFirewall {
 public:
  explicit NftFirewall(NftOptions options = {});

  // Replaces the table. Errc::kUnsupportedPlatform when nft is missing or the process lacks
  // CAP_NET_ADMIN (nothing is run then). When nft fails, the table is deleted (so no earlier
  // set stays either) and the error is "add firewall rules: <cause> (<trimmed output>)".
  [[nodiscard]] core::Result<void> apply() override;
  // Deletes the table; failures (no nft, no privilege) are ignored.
  void remove() override;

 private:
  NftOptions options_;
};

}  // namespace agent::firewall
