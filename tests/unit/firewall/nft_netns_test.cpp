// The nftables back-end for real, inside network namespaces made by the test: a router
// namespace "a" (the host, where the firewall goes) between a client namespace "c" (a
// container whose traffic the host forwards) and a server namespace "b" (the outside world,
// which also answers on the metadata addresses). Blocked ports stop answering, the rest and
// loopback keep working, applying twice leaves one table and removing leaves none. Nothing
// here touches the root namespace's firewall or sends traffic outside the namespaces.
// Without root, iproute2, nftables or namespaces the tests are skipped, and fail under CI=true.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "firewall/nft_firewall.hpp"

namespace agent::firewall {
namespace {

using namespace std::chrono_literals;

// Standard error is merged into stdout_text, so the failure messages below can print what ip or
// nft complained about. The time-out keeps a hanging command from blocking the test for good.
core::Result<core::ProcessResult> run(const std::vector<std::string>& argv) {
  core::ProcessOptions opts;
  opts.timeout = 20s;
  opts.merge_stderr = true;
  return core::runProcess(core::Context::background(), argv, opts);
}

// Runs fn on a thread that has entered the namespace; sockets it creates stay there.
template <typename F>
auto inNetns(const std::string& ns, F fn) -> decltype(fn()) {
  // setns changes only the calling thread, so a fresh thread enters the namespace and the test's
  // own thread stays where it was. Capturing ns and fn by reference works because the thread is
  // joined before this function returns.
  std::packaged_task<decltype(fn())()> task([&ns, &fn]() {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("enter netns " + ns + ": " + std::strerror(errno));
    }
    ::close(fd);
    // The thread remains in the namespace after the descriptor is closed; the descriptor was
    // needed only for setns.
    return fn();
  });
  auto result = task.get_future();
  std::thread t(std::move(task));
  t.join();
  // get() hands over fn's result, or rethrows in the test's thread an exception raised inside the
  // task, such as a failed setns.
  return result.get();
}

sockaddr_in address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port goes into the structure in network byte order, as the socket calls expect.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// Whether a TCP connection from the namespace to ip:port completes within the time-out.
bool connects(const std::string& ns, const std::string& ip, int port) {
  return inNetns(ns, [&] {
    // A non-blocking socket lets poll set the limit on the wait. A blocking connect to a port
    // whose packets are dropped would sit through the kernel's much longer retries.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in sa = address(ip, port);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bool ok = rc == 0;
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      // A drop sends no answer, so poll returns 0 after 2000 ms and ok stays false. A refused
      // connection also makes the socket ready, which is why SO_ERROR has to be read before the
      // attempt counts as a success.
      if (::poll(&p, 1, 2000) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(s);
    return ok;
  });
}

bool underCi() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 or an unset variable leads to a skip.
  return ci != nullptr && std::string(ci) == "true";
}

// Ends the test when the machine cannot make the namespaces: a failure under CI=true, where
// the firewall must be proven for real, a skip elsewhere.
#define AGENT_NETNS_REQUIRED(reason)                             \
  do {                                                           \
    const std::string why = (reason);                            \
    if (underCi()) FAIL() << why << " (required under CI=true)"; \
    GTEST_SKIP() << why;                                         \
  } while (0)

// One connection attempt: "from" is the namespace it starts in, and "what" is the text shown if
// the result is unexpected.
struct Probe {
  std::string from;
  std::string ip;
  int port;
  bool blocked;  // by the rule set
  std::string what;
};

// Each test gets its own three namespaces, built in SetUp and deleted in TearDown. made_ and fds_
// record what exists so far, so a set-up that stops half-way is still cleaned up.
class NftNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both outcomes of the macro return from SetUp. GoogleTest then leaves out the test body but
    // still runs TearDown, which finds made_ empty at this point.
    if (::geteuid() != 0) AGENT_NETNS_REQUIRED("needs root to create network namespaces");
    if (!core::lookPath("ip")) AGENT_NETNS_REQUIRED("iproute2 (ip) is not installed");
    if (!core::lookPath("nft") && ::access("/usr/sbin/nft", X_OK) != 0) {
      AGENT_NETNS_REQUIRED("nftables (nft) is not installed");
    }
    // The process id keeps parallel runs apart. The modulo bounds the length: "fwt99999" plus two
    // letters is 10 characters, within the 15 Linux allows for an interface name.
    prefix_ = fmt::format("fwt{}", ::getpid() % 100000);
    a_ = prefix_ + "-a";
    b_ = prefix_ + "-b";
    c_ = prefix_ + "-c";
    // The first namespace is created on its own as a trial. A failure here means the machine does
    // not permit namespaces and may lead to a skip, while a failure in the later steps is a real
    // test failure.
    auto first = run({"ip", "netns", "add", a_});
    if (!first || first->exit_code != 0) {
      AGENT_NETNS_REQUIRED("cannot create a network namespace: " +
                           (first ? first->stdout_text : first.error().message()));
    }
    made_.push_back(a_);
    // The first letter of a suffix is the namespace holding the interface and the second is the
    // one it faces, so "ca" sits in c and leads to a.
    const std::string ca = prefix_ + "ca", ac = prefix_ + "ac";
    const std::string ab = prefix_ + "ab", ba = prefix_ + "ba";
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", b_},
        {"ip", "netns", "add", c_},
        {"ip", "-n", c_, "link", "add", ca, "type", "veth", "peer", "name", ac, "netns", a_},
        {"ip", "-n", a_, "link", "add", ab, "type", "veth", "peer", "name", ba, "netns", b_},
        {"ip", "-n", c_, "addr", "add", "10.214.1.2/24", "dev", ca},
        {"ip", "-n", a_, "addr", "add", "10.214.1.1/24", "dev", ac},
        {"ip", "-n", a_, "addr", "add", "10.214.2.1/24", "dev", ab},
        {"ip", "-n", b_, "addr", "add", "10.214.2.2/24", "dev", ba},
        {"ip", "-n", b_, "addr", "add", "169.254.169.254/32", "dev", ba},
        {"ip", "-n", b_, "addr", "add", "100.100.100.200/32", "dev", ba},
    };
    for (const auto& ns : {a_, b_, c_})
      steps.push_back({"ip", "-n", ns, "link", "set", "lo", "up"});
    steps.push_back({"ip", "-n", c_, "link", "set", ca, "up"});
    steps.push_back({"ip", "-n", a_, "link", "set", ac, "up"});
    steps.push_back({"ip", "-n", a_, "link", "set", ab, "up"});
    steps.push_back({"ip", "-n", b_, "link", "set", ba, "up"});
    // Routes come after the links are up, since the kernel refuses a gateway it cannot reach yet.
    steps.push_back({"ip", "-n", c_, "route", "add", "default", "via", "10.214.1.1"});
    steps.push_back({"ip", "-n", b_, "route", "add", "default", "via", "10.214.2.1"});
    // Namespace a has no default route, so it needs a host route to each metadata address. Traffic
    // from c uses these too once it has reached a.
    steps.push_back({"ip", "-n", a_, "route", "add", "169.254.169.254/32", "via", "10.214.2.2"});
    steps.push_back({"ip", "-n", a_, "route", "add", "100.100.100.200/32", "via", "10.214.2.2"});
    // Forwarding is a per-namespace setting. Without it a would not pass packets between c and b,
    // and the container probes would fail even with no firewall.
    steps.push_back({"ip", "netns", "exec", a_, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The first two steps are "ip netns add", with the name at index 3. The name is recorded
      // before the command runs, so TearDown tries to delete it whatever the outcome.
      if (i < 2) made_.push_back(steps[i][3]);
      auto r = run(steps[i]);
      ASSERT_TRUE(r && r->exit_code == 0) << fmt::format("{}: {}", fmt::join(steps[i], " "),
                                                         r ? r->stdout_text : r.error().message());
    }
    // Servers: the outside world in b, the host's own services in a.
    for (int port : {25, 3306, 80, 9000}) listen(b_, port);
    // Nobody calls accept: the kernel completes the handshake for a listening socket, which is
    // enough for connects(). Port 9000 is in none of the rules, and 3306 is opened here for the
    // loopback probe.
    for (int port : {8080, 22, 3306, 9000}) listen(a_, port);
  }

  void TearDown() override {
    // The sockets are closed first, because an open socket keeps its namespace alive after the
    // name is deleted.
    for (int fd : fds_) ::close(fd);
    for (const auto& ns : made_) (void)run({"ip", "netns", "del", ns});
  }

  void listen(const std::string& ns, int port) {
    // The descriptor belongs to the whole process, so it outlives the helper thread, and the
    // socket stays bound to the namespace it was created in.
    int fd = inNetns(ns, [port] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa = address("0.0.0.0", port);
      if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 64) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    ASSERT_GE(fd, 0) << "listen on port " << port << " in " << ns;
    fds_.push_back(fd);
  }

  NftFirewall firewallInA() {
    NftOptions o;
    // nft runs inside namespace a, never in the root namespace.
    CommandRunner real = systemCommandRunner();
    // The name is copied into the lambda, so the runner does not depend on the fixture. The
    // command "nft -f -" becomes "ip netns exec <a> nft -f -", with the script still passed on
    // standard input.
    o.runner = [real, ns = a_](const std::vector<std::string>& argv, const std::string& in) {
      std::vector<std::string> wrapped = {"ip", "netns", "exec", ns};
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      return real(wrapped, in);
    };
    return NftFirewall(std::move(o));
  }

  int tablesInA() {
    auto r = run({"ip", "netns", "exec", a_, "nft", "list", "tables"});
    EXPECT_TRUE(r && r->exit_code == 0);
    // A listing that could not be run gives -1, which cannot be mistaken for the 0 that means no
    // table.
    if (!r) return -1;
    int n = 0;
    std::size_t pos = 0;
    const std::string want = "table inet orvane_tenant";
    while ((pos = r->stdout_text.find(want, pos)) != std::string::npos) {
      ++n;
      pos += want.size();
    }
    return n;
  }

  // The blocked probes cover the three chains, and port 9000 is the control in each direction. The
  // two loopback probes use ports that the rules block, so they pass only because of the loopback
  // accepts.
  std::vector<Probe> probes() const {
    return {
        {c_, "10.214.2.2", 3306, true, "container to a database port (forward)"},
        {c_, "10.214.2.2", 25, true, "container to mail (forward)"},
        {c_, "169.254.169.254", 80, true, "container to metadata (forward)"},
        {c_, "100.100.100.200", 80, true, "container to the second metadata address (forward)"},
        {a_, "10.214.2.2", 3306, true, "host to a database port (output)"},
        {a_, "10.214.2.2", 25, true, "host to mail (output)"},
        {a_, "169.254.169.254", 80, true, "host to metadata (output)"},
        {b_, "10.214.2.1", 8080, true, "outside to the host's web port (input)"},
        {b_, "10.214.2.1", 22, true, "outside to the host's admin port (input)"},
        {c_, "10.214.2.2", 9000, false, "container to another port"},
        {a_, "10.214.2.2", 9000, false, "host to another port"},
        {b_, "10.214.2.1", 9000, false, "outside to another host port"},
        {a_, "127.0.0.1", 8080, false, "loopback web port (the relay path)"},
        {a_, "127.0.0.1", 3306, false, "loopback database port"},
    };
  }

  // Probes in parallel (blocked ones take the whole connect time-out).
  void expectReachability(bool firewall_on) {
    // Run one after another, the nine blocked probes would take about 9 x 2 = 18 seconds; in
    // parallel they take about two.
    auto list = probes();
    std::vector<std::future<bool>> results;
    for (const auto& p : list) {
      results.push_back(
          std::async(std::launch::async, [p] { return connects(p.from, p.ip, p.port); }));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      // With the firewall off each probe has to connect, the blocked ones included. This proves
      // that the servers and routes work, so a later failure to connect can be put down to the
      // rules.
      const bool want = !(firewall_on && list[i].blocked);
      EXPECT_EQ(results[i].get(), want)
          << list[i].what << " (" << list[i].ip << ":" << list[i].port << ")"
          << (firewall_on ? " with" : " without") << " the firewall";
    }
  }

  std::string prefix_, a_, b_, c_;
  std::vector<std::string> made_;
  std::vector<int> fds_;
};

TEST_F(NftNetnsTest, BlocksWhatTheRulesNameAndNothingElse) {
  expectReachability(false);  // the set-up itself works

  NftFirewall fw = firewallInA();
  ASSERT_TRUE(fw.apply()) << "apply";
  EXPECT_EQ(tablesInA(), 1);
  expectReachability(true);

  // The second apply meets an existing table and has to replace it, not add to it.
  auto again = fw.apply();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(tablesInA(), 1);
  auto listed = run({"ip", "netns", "exec", a_, "nft", "list", "table", "inet", "orvane_tenant"});
  ASSERT_TRUE(listed && listed->exit_code == 0);
  std::size_t copies = 0;
  // The rule's comment is searched with its quotes, so only the complete name matches. Appending
  // instead of replacing would show up here as 4 copies, even though the table count stayed at 1.
  for (std::size_t pos = 0;
       (pos = listed->stdout_text.find("\"OrvaneTenant-BlockDB\"", pos)) != std::string::npos;
       ++pos) {
    ++copies;
  }
  EXPECT_EQ(copies, 2u) << "one BlockDB rule in output and one in forward:\n"
                        << listed->stdout_text;

  fw.remove();
  EXPECT_EQ(tablesInA(), 0);
  // Connections come back after removal, so nothing outside the table was left blocking them.
  expectReachability(false);
  fw.remove();  // removing again is no error
  EXPECT_EQ(tablesInA(), 0);
}

TEST_F(NftNetnsTest, AFailedApplyLeavesNoTable) {
  NftFirewall fw = firewallInA();
  ASSERT_TRUE(fw.apply());
  // A table must exist beforehand, or the final count of 0 would prove nothing about its removal.
  ASSERT_EQ(tablesInA(), 1);

  // A rule nft refuses: the whole transaction is refused and the earlier table goes too.
  NftOptions o;
  CommandRunner real = systemCommandRunner();
  o.runner = [real, ns = a_](const std::vector<std::string>& argv, const std::string& in) {
    std::vector<std::string> wrapped = {"ip", "netns", "exec", ns};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return real(wrapped, in);
  };
  o.rules = hardeningRules();
  // The broken rule comes after the good ones, so nft refuses a script that is otherwise valid.
  o.rules.push_back({"Broken", Direction::kOut, "tcp", {}, "not-an-address", "block"});
  NftFirewall broken(std::move(o));
  auto r = broken.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::Errc::kIo);
  // Only the fixed start of the message is compared, because the text in the brackets comes from
  // the installed nft.
  EXPECT_NE(r.error().message().find("add firewall rules: exit status 1 ("), std::string::npos)
      << r.error().message();
  // A refused transaction by itself would leave the earlier table in place. The 0 therefore shows
  // that apply() removed it after the failure.
  EXPECT_EQ(tablesInA(), 0);
}

}  // namespace
}  // namespace agent::firewall
