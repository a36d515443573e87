// The netsh back-end: the exact argument lists of each rule, the replace-then-add order and
// the roll-back of a partly added set.

#include "firewall/netsh_firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "unit/firewall/fake_runner.hpp"

namespace agent::firewall {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;

// The argument builders leave out the program name, while the runner receives it as argv[0]; this
// makes the two comparable.
std::vector<std::string> withProgram(std::vector<std::string> args) {
  args.insert(args.begin(), "netsh");
  return args;
}

TEST(NetshArguments, EveryRuleInOrder) {
  const auto& rules = hardeningRules();
  // Stops the test on a different count, because the loop below uses the same index for both
  // lists.
  ASSERT_EQ(rules.size(), 6u);
  const std::string desc = "description=Orvane tenant egress/ingress hardening";
  // The order inside each list matters because whole vectors are compared. Port rules name tcp,
  // while the two address rules use protocol=any to block every protocol to that address. Outbound
  // rules match the remote port and inbound rules the local one.
  const std::vector<std::vector<std::string>> want = {
      {"advfirewall", "firewall", "add", "rule", "name=OrvaneTenant-BlockSMTP", "dir=out",
       "action=block", "protocol=tcp", "remoteport=25,465,587", desc, "enable=yes"},
      {"advfirewall", "firewall", "add", "rule", "name=OrvaneTenant-BlockMetadata", "dir=out",
       "action=block", "protocol=any", "remoteip=169.254.169.254", desc, "enable=yes"},
      {"advfirewall", "firewall", "add", "rule", "name=OrvaneTenant-BlockMetadataAliyun", "dir=out",
       "action=block", "protocol=any", "remoteip=100.100.100.200", desc, "enable=yes"},
      {"advfirewall", "firewall", "add", "rule", "name=OrvaneTenant-BlockDB", "dir=out",
       "action=block", "protocol=tcp", "remoteport=3306,5432,6379,11211,27017", desc, "enable=yes"},
      {"advfirewall", "firewall", "add", "rule", "name=OrvaneTenant-BlockInboundHTTP", "dir=in",
       "action=block", "protocol=tcp", "localport=80,443,8080,8443,8000", desc, "enable=yes"},
      {"advfirewall", "firewall", "add", "rule", "name=OrvaneTenant-BlockInboundAdmin", "dir=in",
       "action=block", "protocol=tcp", "localport=22,3389,5900", desc, "enable=yes"},
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].name);
    EXPECT_EQ(netshAddArguments(rules[i]), want[i]);
    EXPECT_THAT(netshDeleteArguments(rules[i]),
                ElementsAre("advfirewall", "firewall", "delete", "rule",
                            "name=OrvaneTenant-" + rules[i].name));
  }
}

TEST(NetshFirewall, ApplyRemovesTheSetThenAddsEachRule) {
  FakeRunner fake;
  NetshFirewall fw(fake.runner());
  ASSERT_TRUE(fw.apply());
  const auto& rules = hardeningRules();
  // Six deletes and six adds; the assertion also guards the indexing below.
  ASSERT_EQ(fake.calls.size(), 12u);
  // Calls 0 to 5 delete and calls 6 to 11 add. The whole set is cleared before the first add, so
  // no rule is deleted right after being added.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fake.calls[i].argv, withProgram(netshDeleteArguments(rules[i])));
    EXPECT_EQ(fake.calls[6 + i].argv, withProgram(netshAddArguments(rules[i])));
  }
}

TEST(NetshFirewall, RemoveIgnoresFailures) {
  // The first call fails to start and the other five exit with 1, so both kinds of failure are met
  // in one pass.
  FakeRunner fake([](std::size_t index, const testing::Call&) -> core::Result<core::ProcessResult> {
    if (index == 0) return core::fail(core::Errc::kNotFound, "exec: \"netsh\": not found");
    return testing::exited(1, "No rules match the specified criteria.");
  });
  NetshFirewall fw(fake.runner());
  fw.remove();
  // All six deletes are attempted: an early failure must not leave the later rules in place.
  EXPECT_EQ(fake.calls.size(), 6u);
}

TEST(NetshFirewall, AFailedRuleRollsBackTheRulesAddedBeforeIt) {
  const auto& rules = hardeningRules();
  struct Case {
    std::string name;
    // A failure is either a process that ran and exited non-zero or one that could not be started.
    core::Result<core::ProcessResult> failure;
    std::string cause;
  };
  std::vector<Case> cases;
  // The output is quoted in parentheses after its leading blanks and the trailing line break are
  // trimmed.
  cases.push_back({"exit status",
                   testing::exited(1,
                                   "  The requested operation requires "
                                   "elevation (Run as administrator).\r\n"),
                   "exit status 1 (The requested operation requires elevation (Run as "
                   "administrator).)"});
  // A command that never started has no output, hence the empty parentheses after the cause.
  cases.push_back({"start error", core::fail(core::Errc::kNotFound, "exec: \"netsh\": not found"),
                   "exec: \"netsh\": not found ()"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth add (BlockDB) fails.
    FakeRunner fake([&](std::size_t, const testing::Call& call) {
      // Matches the full add command and not a call number, so the initial delete of BlockDB still
      // succeeds.
      if (call.argv == withProgram(netshAddArguments(rules[3]))) return c.failure;
      return testing::exited(0);
    });
    NetshFirewall fw(fake.runner());
    auto r = fw.apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "add firewall rule BlockDB: " + c.cause);
    // 6 deletes, 4 adds (the last one failed), then the three added rules deleted in order.
    ASSERT_EQ(fake.calls.size(), 13u);
    // Calls 0 to 5 are the deletes and 6 to 9 the adds, so the roll-back starts at 10. It covers
    // rules 0 to 2 only: BlockDB was never added, and the two rules after it were not tried.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(fake.calls[10 + i].argv, withProgram(netshDeleteArguments(rules[i])));
    }
  }
}

TEST(NetshFirewall, ApplyingTwiceReplacesTheSet) {
  // A stateful fake of the firewall: adding a name twice would leave two copies.
  std::multiset<std::string> installed;
  FakeRunner fake([&](std::size_t, const testing::Call& call) {
    // Index 5 counts from the program name: netsh, advfirewall, firewall, the verb at 3, rule,
    // then the name.
    const std::string& name_arg = call.argv[5];  // "name=OrvaneTenant-..."
    if (call.argv[3] == "add") installed.insert(name_arg);
    // Erasing by value drops every copy of the name, like a netsh delete by name.
    if (call.argv[3] == "delete") installed.erase(name_arg);
    return testing::exited(0);
  });
  NetshFirewall fw(fake.runner());
  ASSERT_TRUE(fw.apply());
  ASSERT_TRUE(fw.apply());
  // Without the deletes at the start of apply, the second call would bring the multiset to 12
  // entries.
  EXPECT_EQ(installed.size(), 6u);
  for (const auto& rule : hardeningRules()) {
    EXPECT_EQ(installed.count("name=OrvaneTenant-" + rule.name), 1u) << rule.name;
  }
  // Removal needs only the rule names, so it clears the set whichever apply call installed it.
  fw.remove();
  EXPECT_TRUE(installed.empty());
}

}  // namespace
}  // namespace agent::firewall
