// The nftables back-end with a scripted runner: the script (one table, replaced in one
// transaction, output + forward + input chains), the unsupported-platform cases and the
// roll-back after a failed transaction.

#include "firewall/nft_firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/firewall/fake_runner.hpp"

namespace agent::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The default flags describe a machine on which nft is found and may be used, and clearing one
// flag takes away just that condition. Both answers come from lambdas, so the result does not
// depend on whether the machine running the tests has nft or the needed privilege.
NftOptions fakeOptions(testing::FakeRunner& fake, bool installed = true, bool privileged = true) {
  NftOptions o;
  o.runner = fake.runner();
  o.find_nft = [installed]() -> std::optional<std::string> {
    if (!installed) return std::nullopt;
    return std::string("/usr/sbin/nft");
  };
  o.has_privilege = [privileged] { return privileged; };
  return o;
}

TEST(NftRuleStatement, RulesBecomeMatches) {
  const auto& rules = hardeningRules();
  // The statements are paired by index with hardeningRules(), so a rule added, removed or moved
  // there needs the same change in this list.
  const std::vector<std::string> want = {
      "tcp dport { 25, 465, 587 } drop",
      "ip daddr 169.254.169.254 drop",
      "ip daddr 100.100.100.200 drop",
      "tcp dport { 3306, 5432, 6379, 11211, 27017 } drop",
      "tcp dport { 80, 443, 8080, 8443, 8000 } drop",
      "tcp dport { 22, 3389, 5900 } drop",
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].name);
    EXPECT_EQ(nftRuleStatement(rules[i]), want[i]);
  }
  // Port matching on the transport header needs the protocol narrowed first, hence the tcp and udp
  // set in front of "th dport" when the rule says "any". The address match comes before both.
  FirewallRule any_ports{"X", Direction::kOut, "any", {53}, "10.0.0.1", "block"};
  EXPECT_EQ(nftRuleStatement(any_ports),
            "ip daddr 10.0.0.1 meta l4proto { tcp, udp } th dport { 53 } drop");
  // With neither ports nor an address, the protocol match alone has to carry the rule.
  FirewallRule udp_only{"Y", Direction::kOut, "udp", {}, "", "block"};
  EXPECT_EQ(nftRuleStatement(udp_only), "meta l4proto udp drop");
}

TEST(NftScript, ReplacesOneTableInOneTransaction) {
  const std::string script = nftApplyScript("orvane_tenant", hardeningRules());
  // Declaring the table first creates it if it is absent, so the delete on the second line cannot
  // fail on a first run. The third line then opens the new definition. Since nft loads its input
  // as one transaction, there is no moment without rules between the old table and the new one.
  EXPECT_THAT(script, StartsWith("table inet orvane_tenant\ndelete table inet orvane_tenant\n"
                                 "table inet orvane_tenant {\n"));
  // The outbound rules appear unchanged in two chains: output sees what the host itself sends,
  // forward sees what it routes for others.
  const std::string out_rules =
      "\t\ttcp dport { 25, 465, 587 } drop comment \"OrvaneTenant-BlockSMTP\"\n"
      "\t\tip daddr 169.254.169.254 drop comment \"OrvaneTenant-BlockMetadata\"\n"
      "\t\tip daddr 100.100.100.200 drop comment \"OrvaneTenant-BlockMetadataAliyun\"\n"
      "\t\ttcp dport { 3306, 5432, 6379, 11211, 27017 } drop comment \"OrvaneTenant-BlockDB\"\n";
  // The loopback accept has to precede the drops, because the first verdict that matches ends the
  // chain. Below them, a local client of port 3306 would be cut off.
  EXPECT_THAT(script, HasSubstr("\tchain output {\n"
                                "\t\ttype filter hook output priority filter; policy accept;\n"
                                "\t\toifname \"lo\" accept\n" +
                                out_rules + "\t}\n"));
  EXPECT_THAT(script, HasSubstr("\tchain forward {\n"
                                "\t\ttype filter hook forward priority filter; policy accept;\n" +
                                out_rules + "\t}\n"));
  // Replies to connections the host opened also arrive through input, so the conntrack accept
  // stands above the drops. The chain policy stays accept, which leaves unlisted ports open.
  EXPECT_THAT(script, HasSubstr("\tchain input {\n"
                                "\t\ttype filter hook input priority filter; policy accept;\n"
                                "\t\tiifname \"lo\" accept\n"
                                "\t\tct state established,related accept\n"
                                "\t\ttcp dport { 80, 443, 8080, 8443, 8000 } drop comment "
                                "\"OrvaneTenant-BlockInboundHTTP\"\n"
                                "\t\ttcp dport { 22, 3389, 5900 } drop comment "
                                "\"OrvaneTenant-BlockInboundAdmin\"\n"
                                "\t}\n"));
  // The declare-then-delete pair makes removal succeed even when the table does not exist.
  EXPECT_EQ(nftRemoveScript("t1"), "table inet t1\ndelete table inet t1\n");
}

TEST(NftFirewall, ApplyRunsTheScriptThroughNftOnStdin) {
  testing::FakeRunner fake;
  NftFirewall fw(fakeOptions(fake));
  ASSERT_TRUE(fw.apply());
  ASSERT_EQ(fake.calls.size(), 1u);
  // "-f -" makes nft read the script from standard input, so no temporary file is involved.
  EXPECT_THAT(fake.calls[0].argv, ElementsAre("/usr/sbin/nft", "-f", "-"));
  EXPECT_EQ(fake.calls[0].stdin_data, nftApplyScript(kNftTable, hardeningRules()));

  // Removal goes through the same runner as a second nft call, with a script that only drops the
  // table.
  fw.remove();
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_THAT(fake.calls[1].argv, ElementsAre("/usr/sbin/nft", "-f", "-"));
  EXPECT_EQ(fake.calls[1].stdin_data, nftRemoveScript(kNftTable));
}

TEST(NftFirewall, UnsupportedWithoutNftOrPrivilege) {
  struct Case {
    const char* name;
    bool installed;
    bool privileged;
    const char* reason;
  };
  // Each case breaks one condition and leaves the other intact, so the reason in the message can
  // be tied to that condition.
  for (const Case& c : {Case{"no nft", false, true, "nft (nftables) is not installed"},
                        Case{"no privilege", true, false, "CAP_NET_ADMIN"}}) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner fake;
    NftFirewall fw(fakeOptions(fake, c.installed, c.privileged));
    auto r = fw.apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), core::Errc::kUnsupportedPlatform);
    EXPECT_THAT(r.error().message(),
                StartsWith("egress firewall not supported on this platform: "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.reason));
    // remove() is held to the same check as apply(): on an unsupported machine neither may start a
    // process.
    fw.remove();
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST(NftFirewall, AFailedTransactionRemovesTheTable) {
  // Only the first call, the apply script, fails. The call after it succeeds, so the clean-up
  // itself does not add a second error.
  testing::FakeRunner fake([](std::size_t index, const testing::Call&) {
    if (index == 0) {
      return testing::exited(1, "Error: Could not process rule: No such file or directory\n");
    }
    return testing::exited(0);
  });
  NftFirewall fw(fakeOptions(fake));
  auto r = fw.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::Errc::kIo);
  // The message joins the step, the exit status and nft's own output. The newline that ends the
  // scripted output is gone from it.
  EXPECT_EQ(r.error().message(),
            "add firewall rules: exit status 1 (Error: Could not process rule: No such file or "
            "directory)");
  // The second call is the removal made by apply() itself, as the test never calls remove(). The
  // caller still gets the error of the first call.
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].stdin_data, nftRemoveScript(kNftTable));
}

TEST(CapEff, NetAdminBit) {
  struct Case {
    const char* status;
    bool want;
  };
  // CAP_NET_ADMIN is capability 12, so its mask is 0x1000. The value 1000 has just that bit, while
  // fff sets bits 0 to 11 and misses it by one. The CapPrm case shows that only the effective set
  // counts, and a missing or unreadable CapEff line gives false.
  for (const Case& c : {
           Case{"Name:\tagent\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\n", true},
           Case{"CapEff:\t0000000000001000\n", true},
           Case{"CapEff:\t0000000000000fff\n", false},
           Case{"CapPrm:\t000001ffffffffff\nCapEff:\t0000000000000000\n", false},
           Case{"Name:\tagent\n", false},
           Case{"CapEff:\tzz\n", false},
       }) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(capEffHasNetAdmin(c.status), c.want);
  }
}

}  // namespace
}  // namespace agent::firewall
