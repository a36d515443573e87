// The switches, the start-up application and the re-apply loop, with a fake firewall, a fake
// environment, a fake wait and a fake process exit.

#include "firewall/host_firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/async.hpp"

namespace agent::firewall {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Counts calls and plays back a script of outcomes: each apply takes the front entry, where
// nullopt means success, and an exhausted list also means success. With {nullopt, kIo} the first
// call succeeds, the second fails and later ones succeed.
class FakeFirewall : public EgressFirewall {
 public:
  core::Result<void> apply() override {
    ++applies;
    if (next_errors.empty()) return core::ok();
    // Copied before the erase, which would leave a reference to the front element invalid.
    auto e = next_errors.front();
    next_errors.erase(next_errors.begin());
    if (!e) return core::ok();
    return core::fail(*e);
  }
  void remove() override { ++removes; }

  int applies = 0;
  int removes = 0;
  std::vector<std::optional<core::Error>> next_errors;
};

// Collects log lines for as long as it lives. The sink is process-wide and holds a pointer to this
// object, so the destructor replaces it before the members go away; the mutex covers lines logged
// from another thread.
class LogCapture {
 public:
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::log::setSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Takes no lock itself: lines() already locks, and locking a std::mutex twice on one thread is
  // not allowed.
  std::string all() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Wires the fakes into the dependencies of the code under test. The callbacks capture this and
// deps points at fw, so a Harness must stay where it was built and never be copied or moved.
struct Harness {
  FakeFirewall fw;
  std::map<std::string, std::string> env;
  std::vector<int> exits;
  std::vector<std::chrono::nanoseconds> waits;
  int waits_before_cancel = 3;
  core::Context ctx = core::Context::background().withCancel();
  FirewallTaskDeps deps;

  Harness() {
    deps.firewall = &fw;
    deps.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    deps.exit_process = [this](int code) { exits.push_back(code); };
    deps.sleep = [this](const core::Context&, std::chrono::nanoseconds d) { return fakeSleep(d); };
  }

  // Records the requested wait and returns without delay. With waits_before_cancel = 3 the first
  // three waits return true; the fourth cancels the context and returns false, which is what ends
  // the loop.
  boost::asio::awaitable<bool> fakeSleep(std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (static_cast<int>(waits.size()) > waits_before_cancel) {
      ctx.cancel();
      co_return false;
    }
    co_return true;
  }
};

TEST(EgressSwitches, Values) {
  // The apply switch takes the exact text "1", with no trimming and no synonyms.
  EXPECT_TRUE(applyEgressEnabled("1"));
  for (const char* v : {"true", "yes", " 1", "1 ", "on", "0", ""}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(applyEgressEnabled(std::string_view(v)));
  }
  EXPECT_FALSE(applyEgressEnabled(std::nullopt));

  // The requirement switch is more lenient: surrounding white space is trimmed and four words
  // count, but only in lower case, as "TRUE" and "Yes" below show.
  for (const char* v : {"1", "on", "yes", "true", " true\t", "\n1"}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(requireEgressValue(std::string_view(v)));
  }
  for (const char* v : {"0", "no", "off", "false", "TRUE", "Yes", "", "2"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(requireEgressValue(std::string_view(v)));
  }
  EXPECT_FALSE(requireEgressValue(std::nullopt));

  struct Case {
    std::optional<std::string_view> value;
    std::chrono::nanoseconds want;
  };
  // One minute is the smallest accepted interval. "59s" falls back to the 10 minute default
  // instead of being raised to 60s, as do a number without a unit, a negative value and unreadable
  // text.
  for (const Case& c :
       {Case{std::nullopt, 10min}, Case{"30s", 10min}, Case{"5m", 5min}, Case{" 90s ", 90s},
        Case{"1h30m", 90min}, Case{"60s", 60s}, Case{"59s", 10min}, Case{"soon", 10min},
        Case{"300", 10min}, Case{"-5m", 10min}}) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "<unset>");
    EXPECT_EQ(reapplyInterval(c.value), c.want);
  }
}

TEST(MaybeApply, OnlyExactlyOneEnables) {
  struct Case {
    std::optional<std::string> apply;
    bool want_applied;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"true", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.apply.value_or("<unset>"));
    LogCapture logs;
    Harness h;
    if (c.apply) h.env[kEnvApplyEgress] = *c.apply;
    h.env[kEnvRequireEgress] = "1";  // without ORVANE_APPLY_EGRESS it has no effect
    // Success is returned both when the switch is off and when the rules were applied, so the
    // apply count and the log tell the two apart.
    EXPECT_TRUE(maybeApplyHostEgressFirewall(h.deps));
    EXPECT_EQ(h.fw.applies, c.want_applied ? 1 : 0);
    EXPECT_EQ(logs.all().find("host egress firewall applied") != std::string::npos, c.want_applied);
  }
}

TEST(MaybeApply, FailuresAreReportedAndLogged) {
  struct Case {
    core::Error error;
    const char* msg;
  };
  for (const Case& c :
       {Case{core::Error(core::Errc::kUnsupportedPlatform,
                         "egress firewall not supported on this platform: nft missing"),
             "msg=\"host egress firewall not supported on this platform\""},
        Case{core::Error(core::Errc::kIo, "add firewall rules: exit status 1 (boom)"),
             "msg=\"host egress firewall apply failed\""}}) {
    SCOPED_TRACE(c.msg);
    LogCapture logs;
    Harness h;
    h.env[kEnvApplyEgress] = "1";
    h.fw.next_errors = {c.error};
    // Either kind of error gives false even though the hard requirement is unset; they differ only
    // in the logged message.
    EXPECT_FALSE(maybeApplyHostEgressFirewall(h.deps));
    EXPECT_THAT(logs.all(), HasSubstr(c.msg));
    EXPECT_THAT(logs.all(), HasSubstr("level=WARN"));
    EXPECT_THAT(logs.all(), HasSubstr(c.error.message()));
  }
}

TEST(ReapplyLoop, DisabledReturnsAtOnce) {
  Harness h;
  // "true" is not the exact "1", so the loop must return before its first wait.
  h.env[kEnvApplyEgress] = "true";
  core::runBlocking(runEgressFirewallReapplyLoop(h.ctx, &h.deps));
  EXPECT_TRUE(h.waits.empty());
  EXPECT_EQ(h.fw.applies, 0);
}

TEST(ReapplyLoop, WaitsOneIntervalBeforeEachApplication) {
  Harness h;
  h.env[kEnvApplyEgress] = "1";
  h.env[kEnvReapplyInterval] = "5m";
  h.waits_before_cancel = 3;
  core::runBlocking(runEgressFirewallReapplyLoop(h.ctx, &h.deps));
  // Four waits but three applications: the fourth wait is the one that cancels, and nothing is
  // applied after it.
  EXPECT_EQ(h.waits, (std::vector<std::chrono::nanoseconds>{5min, 5min, 5min, 5min}));
  EXPECT_EQ(h.fw.applies, 3);
  EXPECT_TRUE(h.exits.empty());
}

TEST(ReapplyLoop, FailureEndsTheProcessOnlyUnderTheHardRequirement) {
  struct Case {
    std::optional<std::string> require;
    std::vector<int> want_exits;
  };
  for (const Case& c : {Case{std::nullopt, {}}, Case{"off", {}}, Case{"yes", {1}}}) {
    SCOPED_TRACE(c.require.value_or("<unset>"));
    LogCapture logs;
    Harness h;
    h.env[kEnvApplyEgress] = "1";
    if (c.require) h.env[kEnvRequireEgress] = *c.require;
    h.waits_before_cancel = 2;
    // The first application succeeds and the second fails, so the failure strikes a loop that is
    // already running.
    h.fw.next_errors = {std::nullopt, core::Error(core::Errc::kIo, "add firewall rules: x")};
    core::runBlocking(runEgressFirewallReapplyLoop(h.ctx, &h.deps));
    EXPECT_EQ(h.fw.applies, 2);
    // The fake exit only records its code and returns, so the test survives the call; exactly one
    // exit with code 1 is expected under "yes".
    EXPECT_EQ(h.exits, c.want_exits);
    const bool logged = logs.all().find(
                            "egress firewall reapply failed under hard constraint, terminating "
                            "agent") != std::string::npos;
    EXPECT_EQ(logged, !c.want_exits.empty());
  }
}

TEST(ReapplyLoop, AppliesOnTheBlockingPool) {
  Harness h;
  h.env[kEnvApplyEgress] = "1";
  boost::asio::thread_pool pool(1);
  h.deps.blocking = &pool;
  EXPECT_TRUE(core::runBlocking(maybeApplyHostEgressFirewallAsync(&h.deps)));
  EXPECT_EQ(h.fw.applies, 1);
  // Joined after the coroutine has finished and while the harness is still alive, so no pool
  // thread can touch a destroyed fake.
  pool.join();
}

}  // namespace
}  // namespace agent::firewall
