// Which job a host port belongs to, which port a stale one stands for, and which jobs want a
// terminal at all: the rules the relay paths' hooks run on.

#include "terminal/port_match.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/job_ports.hpp"
#include "netpolicy/exposed_ports.hpp"

namespace agent::terminal {
namespace {

using docker::JobSpec;
using docker::RunningJob;

class FakeRelay final : public docker::TerminalRelayHandle {
 public:
  explicit FakeRelay(int port) : port_(port) {}
  void close() override {}
  int port() const override { return port_; }

 private:
  int port_;
};

JobSpec devboxSpec(const std::string& id) {
  JobSpec spec;
  spec.job_id = id;
  spec.env["ORVANE_DEVBOX"] = "1";
  return spec;
}

RunningJob terminalJob(const std::string& id, int relay_port) {
  RunningJob job;
  job.job_id = id;
  job.container_id = "c-" + id;
  job.ttyd_spec = devboxSpec(id);
  if (relay_port > 0) {
    job.ttyd_relay = std::make_shared<FakeRelay>(relay_port);
    job.published_host_ports = {relay_port};
  }
  return job;
}

RunningJob serviceJob(const std::string& id, std::vector<int> published) {
  RunningJob job;
  job.job_id = id;
  job.container_id = "c-" + id;
  job.published_host_ports = std::move(published);
  return job;
}

TEST(WantsTtyd, EnvironmentAndExposedPorts) {
  struct Case {
    const char* name;
    docker::JobEnv env;
    docker::ExposedPortMap ports;
    bool want;
  };
  const std::vector<Case> cases = {
      {"TRUE with spaces", {{"ORVANE_DEVBOX", "  TRUE "}}, {}, true},
      {"one", {{"ORVANE_DEVBOX", "1"}}, {}, true},
      {"yes is no switch", {{"ORVANE_DEVBOX", "yes"}}, {}, false},
      {"zero", {{"ORVANE_DEVBOX", "0"}}, {}, false},
      {"7681/tcp exposed", {}, {{"7681/tcp", ""}}, true},
      {"7681/udp with blanks around", {}, {{" 7681/udp ", "9000"}}, true},
      {"blank before the slash", {}, {{"7681 /tcp", ""}}, false},
      {"other port", {}, {{"8000/tcp", ""}, {"76810", ""}}, false},
      {"nothing", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec;
    spec.env = c.env;
    spec.exposed_ports = c.ports;
    EXPECT_EQ(docker::wantsTtyd(spec), c.want);
  }
}

TEST(HostPortForContainerService, TcpKeyThenBareKeyThenThePortItself) {
  struct Case {
    const char* name;
    docker::ExposedPortMap ports;
    std::string want;
    int preferred;
  };
  const std::vector<Case> cases = {
      {"0 under 7681/tcp, real port under 7681",
       {{"7681/tcp", "0"}, {"7681", "17681"}},
       "17681",
       17681},
      {"tcp key wins", {{"7681/tcp", " 18000 "}, {"7681", "17681"}}, "18000", 18000},
      {"empty map", {}, "7681", 7681},
      {"blank values", {{"7681/tcp", " "}, {"7681", ""}}, "7681", 7681},
      {"not a number prefers 7681", {{"7681", "abc"}}, "abc", 7681},
      {"negative prefers 7681", {{"7681", "-5"}}, "-5", 7681},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec;
    spec.exposed_ports = c.ports;
    EXPECT_EQ(hostPortForContainerService(7681, spec), c.want);
    EXPECT_EQ(preferredRelayPort(spec), c.preferred);
  }
}

TEST(ParseHostPort, OnlyPositivePortNumbers) {
  EXPECT_EQ(parseHostPort(" 8080 "), 8080);
  EXPECT_EQ(parseHostPort("65535"), 65535);
  for (const char* bad : {"0", "-1", "", " ", "abc", "80a", "65536", "1e3", "+80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHostPort(bad).has_value());
  }
}

TEST(PortMatch, OneTerminalJobTakesTheStaleTerminalPort) {
  const std::vector<RunningJob> jobs = {serviceJob("svc", {18000}), terminalJob("dev", 40001)};
  // 7681 is the only terminal's; its relay port is never remapped.
  EXPECT_EQ(remapPort(jobs, "7681"), "40001");
  EXPECT_EQ(remapPort(jobs, " 7681 "), "40001");
  EXPECT_EQ(remapPort(jobs, "40001"), "");
  EXPECT_EQ(jobIdForPort(jobs, "7681"), "dev");
  EXPECT_EQ(jobIdForPort(jobs, "40001"), "dev");
  EXPECT_EQ(jobIdForPort(jobs, "18000"), "svc");
  // A service port stays where it is.
  EXPECT_EQ(remapPort(jobs, "18000"), "");
  for (const char* bad : {"0", "-7681", "abc", "", "99999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(remapPort(jobs, bad), "");
    EXPECT_EQ(jobIdForPort(jobs, bad), "");
  }
}

TEST(PortMatch, TwoTerminalJobsNeverAnswerForEachOther) {
  const std::vector<RunningJob> jobs = {terminalJob("a", 40001), terminalJob("b", 40002)};
  // Nobody can tell whose terminal 7681 meant.
  EXPECT_EQ(remapPort(jobs, "7681"), "");
  EXPECT_EQ(jobIdForPort(jobs, "7681"), "");
  EXPECT_EQ(matchJobForPort(jobs, 7681), nullptr);
  // Each relay port is its own job's.
  EXPECT_EQ(jobIdForPort(jobs, "40001"), "a");
  EXPECT_EQ(jobIdForPort(jobs, "40002"), "b");
  EXPECT_EQ(remapPort(jobs, "40001"), "");
  EXPECT_EQ(remapPort(jobs, "40002"), "");
}

TEST(PortMatch, ARelayListeningOn7681KeepsIt) {
  // The first terminal job usually gets its preferred port 7681 on the host.
  const std::vector<RunningJob> jobs = {terminalJob("b", 40002), terminalJob("a", 7681)};
  EXPECT_EQ(jobIdForPort(jobs, "7681"), "a");
  EXPECT_EQ(remapPort(jobs, "7681"), "");
}

TEST(PortMatch, StalePublishedPortGoesToTheJobsRelay) {
  RunningJob job = terminalJob("dev", 40003);
  job.published_host_ports = {40003, 39000};  // 39000: the relay's port before a rebuild
  const std::vector<RunningJob> jobs = {job, serviceJob("svc", {18000})};
  EXPECT_EQ(remapPort(jobs, "39000"), "40003");
  EXPECT_EQ(jobIdForPort(jobs, "39000"), "dev");
}

TEST(PortMatch, NonTerminalJobsAreNeverTerminals) {
  // A job that wants no terminal does not make 7681 its own, even when it is the only job.
  RunningJob svc = serviceJob("svc", {18000});
  svc.ttyd_spec = JobSpec{};  // bound, but not a terminal spec
  const std::vector<RunningJob> jobs = {svc};
  EXPECT_FALSE(isTerminalJob(svc));
  EXPECT_EQ(jobIdForPort(jobs, "7681"), "");
  EXPECT_EQ(remapPort(jobs, "7681"), "");
  // Its own port still matches it (healing then refuses it: it is no terminal job).
  ASSERT_NE(matchJobForPort(jobs, 18000), nullptr);
  EXPECT_FALSE(isTerminalJob(*matchJobForPort(jobs, 18000)));
}

TEST(PortMatch, TerminalJobWithoutRelayYet) {
  const std::vector<RunningJob> jobs = {terminalJob("dev", 0)};
  EXPECT_EQ(jobIdForPort(jobs, "7681"), "dev");
  EXPECT_EQ(remapPort(jobs, "7681"), "");  // no relay to send it to
}

TEST(StripTtydPortBindings, TerminalJobsKeepOtherBindings) {
  const netpolicy::ExposedPortMap ports = {{"7681/tcp", ""}, {"8888/tcp", ""}};
  auto planned = netpolicy::planPublishedPorts(ports, true);
  ASSERT_TRUE(planned) << planned.error().message();
  std::vector<std::string> bound;
  for (const auto& [key, list] : planned->bindings) bound.push_back(key);
  EXPECT_EQ(bound, std::vector<std::string>{"8888/tcp"});
  EXPECT_EQ(planned->exposed, (std::vector<std::string>{"7681/tcp", "8888/tcp"}));
  auto none = netpolicy::planPublishedPorts({}, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->bindings.empty());
}

}  // namespace
}  // namespace agent::terminal
