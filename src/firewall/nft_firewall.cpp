/*
 * Builds nft scripts from the rule list and pipes them to the nft program. An apply first asks
 * find_nft and has_privilege, then feeds the script to nft on standard input. That script begins
 * with the removal script, so applying twice yields one table and not duplicate rules. When nft
 * fails, the removal path of remove() runs before the error is returned. The text builders and the
 * capability parser touch no system state; outside effects go through the replaceable functions in
 * options_.
 */
#include "firewall/nft_firewall.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/file.hpp"
#include "core/text.hpp"

namespace agent::firewall {
namespace {

// Bit position of CAP_NET_ADMIN in the Linux capability masks.
constexpr int kCapNetAdmin = 12;

// The fixed paths help when PATH leaves out the sbin directories; X_OK skips a file this process
// may not execute.
std::optional<std::string> defaultFindNft() {
  if (auto p = core::lookPath("nft")) return p;
  for (const char* candidate : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

bool defaultHasPrivilege() {
  auto status = core::readFile("/proc/self/status");
  return status && capEffHasNetAdmin(*status);
}

// The preamble goes before the rules because nft reads a chain from top to bottom and accept or
// drop ends it: loopback traffic accepted there never reaches a drop below.
void appendChain(std::string& out, std::string_view name, std::string_view hook,
                 std::string_view preamble, const std::vector<FirewallRule>& rules,
                 Direction direction) {
  out += fmt::format("\tchain {} {{\n", name);
  out += fmt::format("\t\ttype filter hook {} priority filter; policy accept;\n", hook);
  out += preamble;
  for (const auto& rule : rules) {
    if (rule.direction != direction) continue;
    out += fmt::format("\t\t{} comment \"{}\"\n", nftRuleStatement(rule), firewallRuleName(rule));
  }
  out += "\t}\n";
}

}  // namespace

std::string nftRuleStatement(const FirewallRule& rule) {
  std::vector<std::string> parts;
  if (!rule.remote_address.empty()) parts.push_back("ip daddr " + rule.remote_address);
  const bool any_protocol = rule.protocol.empty() || rule.protocol == "any";
  if (!rule.ports.empty()) {
    // Ports need a transport protocol; "any" with ports means TCP or UDP ("th" header).
    std::string proto = any_protocol ? "th" : rule.protocol;
    parts.push_back(fmt::format("{} dport {{ {} }}", proto, fmt::join(rule.ports, ", ")));
    // Goes in front of the port match just pushed, so the protocol is settled before the port is
    // read: "meta l4proto { tcp, udp } th dport { 53 } drop".
    if (any_protocol) parts.insert(parts.end() - 1, "meta l4proto { tcp, udp }");
  } else if (!any_protocol) {
    parts.push_back("meta l4proto " + rule.protocol);
  }
  parts.push_back(rule.action == "allow" ? "accept" : "drop");
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string nftApplyScript(std::string_view table, const std::vector<FirewallRule>& rules) {
  std::string out = nftRemoveScript(table);
  out += fmt::format("table inet {} {{\n", table);
  appendChain(out, "output", "output", "\t\toifname \"lo\" accept\n", rules, Direction::kOut);
  appendChain(out, "forward", "forward", "", rules, Direction::kOut);
  appendChain(out, "input", "input",
              "\t\tiifname \"lo\" accept\n\t\tct state established,related accept\n", rules,
              Direction::kIn);
  out += "}\n";
  return out;
}

std::string nftRemoveScript(std::string_view table) {
  return fmt::format("table inet {0}\ndelete table inet {0}\n", table);
}

bool capEffHasNetAdmin(std::string_view proc_status) {
  std::size_t pos = 0;
  while (pos < proc_status.size()) {
    std::size_t end = proc_status.find('\n', pos);
    if (end == std::string_view::npos) end = proc_status.size();
    std::string_view line = proc_status.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kKey = "CapEff:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view hex = core::trimSpace(line.substr(kKey.size()));
    // Sixteen hex digits fill the 64-bit mask; a longer value would shift high bits out, so it
    // counts as no privilege, as does an empty one.
    if (hex.empty() || hex.size() > 16) return false;
    unsigned long long mask = 0;
    for (char c : hex) {
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return false;
      }
      mask = (mask << 4) | static_cast<unsigned long long>(v);
    }
    // For 0000000000001000 the mask is 4096, or 1 << 12, so the result is true; 0000000000000400
    // sets bit 10 only and gives false.
    return ((mask >> kCapNetAdmin) & 1ULL) != 0;
  }
  return false;
}

NftFirewall::NftFirewall(NftOptions options) : options_(std::move(options)) {
  // Functions left empty by the caller are filled in here, so apply() and remove() can call all
  // three without checking.
  if (!options_.runner) options_.runner = systemCommandRunner();
  if (!options_.find_nft) options_.find_nft = defaultFindNft;
  if (!options_.has_privilege) options_.has_privilege = defaultHasPrivilege;
}

core::Result<void> NftFirewall::apply() {
  auto nft = options_.find_nft();
  if (!nft) return core::fail(unsupportedPlatformError("nft (nftables) is not installed"));
  if (!options_.has_privilege()) {
    return core::fail(unsupportedPlatformError("changing nftables needs CAP_NET_ADMIN"));
  }
  auto result = options_.runner({*nft, "-f", "-"}, nftApplyScript(options_.table, options_.rules));
  if (commandSucceeded(result)) return core::ok();
  // The transaction changed nothing; drop the earlier set too, so a failed apply never
  // leaves rules of ours whatever state they were in.
  remove();
  // A result without a value has no output to read; the parentheses in the message are then empty.
  std::string output = result ? std::string(core::trimSpace(result->stdout_text)) : "";
  return core::failf(core::Errc::kIo, "add firewall rules: {} ({})", commandFailure(result),
                     output);
}

void NftFirewall::remove() {
  auto nft = options_.find_nft();
  if (!nft || !options_.has_privilege()) return;
  (void)options_.runner({*nft, "-f", "-"}, nftRemoveScript(options_.table));
}

}  // namespace agent::firewall
