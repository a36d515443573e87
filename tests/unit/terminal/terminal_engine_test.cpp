// The web terminal against the real Docker engine: provisioning ttyd (the stand-in) into
// containers, the exec relay and its pipe fallbacks, the periodic re-check, healing and the
// port rules between several terminal jobs.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/log.hpp"
#include "terminal/exec_relay.hpp"
#include "terminal/port_match.hpp"
#include "unit/terminal/terminal_engine_fixture.hpp"

namespace agent::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TerminalEngineFixture;

// Log lines, captured while alive.
class LogCapture {
 public:
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { core::log::setSink({}); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Holds a loopback port so that no relay can take it.
class PortHolder {
 public:
  explicit PortHolder(int port) : acceptor_(io_) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(),
                                            static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    // Connections of a relay that just closed may still linger on the port.
    if (!ec) acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(1, ec);
    held_ = !ec;
  }
  bool held() const { return held_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  bool held_ = false;
};

class TerminalEngine : public TerminalEngineFixture {};

TEST_F(TerminalEngine, TerminalJobIsReachedThroughItsRelay) {
  LogCapture logs;
  const docker::JobSpec spec = terminalSpec("ws", testing::kTermImage);
  const std::string id = startJobContainer(spec);
  ASSERT_FALSE(id.empty());
  auto ensured = ensure(id, spec);
  ASSERT_TRUE(ensured) << ensured.error().message() << "\n" << logs.text();

  const int port = terminal_->ttydRelayPort(spec.job_id);
  ASSERT_GT(port, 0);
  EXPECT_EQ(relay_ports_.registrations(port), 1u);
  auto entry = executor_->registry().find(spec.job_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->published_host_ports, std::vector<int>{port});
  ASSERT_TRUE(entry->ttyd_spec);
  EXPECT_EQ(entry->ttyd_spec->job_id, spec.job_id);

  EXPECT_TRUE(httpThrough(port));
  const std::string seen = typeThrough(port, "echo hi-$((6*7))", "hi-42");
  EXPECT_THAT(seen, HasSubstr("hi-42"));
  EXPECT_THAT(logs.text(), HasSubstr("msg=\"termpipe injected\""));
  EXPECT_THAT(logs.text(), HasSubstr("msg=\"ttyd ready via agent relay\""));
  EXPECT_EQ(mirror_hits_.load(), 1);  // fetched once into the host cache

  // ttyd listens on the container's loopback only: 127.0.0.1:7681, never 0.0.0.0:7681.
  const auto tcp = shell(id, "cat /proc/net/tcp");
  EXPECT_THAT(tcp.output, HasSubstr("0100007F:1E01"));
  EXPECT_THAT(tcp.output, ::testing::Not(HasSubstr("00000000:1E01")));

  // A second ensure keeps the healthy relay.
  ASSERT_TRUE(ensure(id, spec));
  EXPECT_EQ(terminal_->ttydRelayPort(spec.job_id), port);

  // Untracking the job closes the relay and releases its port.
  executor_->untrackJob(spec.job_id);
  EXPECT_EQ(relay_ports_.registrations(port), 0u);
  EXPECT_FALSE(httpThrough(port, 300ms));
}

TEST_F(TerminalEngine, RecheckBringsBackAKilledTerminal) {
  // The container's own command is not ttyd: it is started by hand, so it can be killed.
  const docker::JobSpec spec = terminalSpec("recheck", testing::kTermImage, {"sleep", "3600"});
  const std::string id = startJobContainer(spec);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ensure(id, spec));
  const int port = terminal_->ttydRelayPort(spec.job_id);
  ASSERT_GT(port, 0);

  auto killed =
      shell(id, "for p in $(pidof ttyd); do kill $p; done; sleep 0.3; pidof ttyd || echo gone");
  ASSERT_THAT(killed.output, HasSubstr("gone"));
  EXPECT_FALSE(httpThrough(port, 300ms));

  terminal_->startRecheck(jobContext(), id, spec);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    const int now_port = terminal_->ttydRelayPort(spec.job_id);
    back = now_port > 0 && httpThrough(now_port, 200ms).has_value() &&
           shell(id, "pidof ttyd").exit_code == 0;
    if (!back) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back);
}

TEST_F(TerminalEngine, NcCarriesTrafficWhenTermpipeIsGone) {
  const docker::JobSpec spec = terminalSpec("nc", testing::kTermImage);
  const std::string id = startJobContainer(spec);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ensure(id, spec));
  const int port = terminal_->ttydRelayPort(spec.job_id);
  ASSERT_GT(port, 0);

  ASSERT_EQ(
      shell(id, "rm -f /usr/local/bin/termpipe && ! [ -e /usr/local/bin/termpipe ]").exit_code, 0);
  EXPECT_TRUE(httpThrough(port));
  EXPECT_THAT(typeThrough(port, "echo via-$((40+2))-nc", "via-42-nc"), HasSubstr("via-42-nc"));
}

TEST_F(TerminalEngine, ImageWithoutAnyPipeToolFailsTheWarmProbe) {
  // No termpipe carried (so none is placed) and an image with bash alone.
  TerminalSettings bare = settings_;
  bare.termpipe = {};
  bare.timings.warm_probe_wait = 2s;
  auto terminal = makeTerminal(bare);
  const docker::JobSpec spec = terminalSpec("bare", testing::kBareImage);
  const std::string id = startJobContainer(spec, terminal.get());
  ASSERT_FALSE(id.empty());
  // ttyd itself runs and answers the in-container probe (bash's /dev/tcp).
  ASSERT_TRUE(run(terminal->provisioner().probeTtydInsideContainer(callCtx(), id)));

  LogCapture logs;
  RelayDeps deps;
  deps.client = client_;
  deps.register_port = executor_->registry().relayPortRegistrar();
  deps.settings = &terminal->settings();
  auto relay = run(TtydRelay::start(callCtx(), deps, id, spec.job_id, 0));
  ASSERT_FALSE(relay);
  EXPECT_THAT(relay.error().message(), StartsWith("ttyd exec relay warm probe: "));
  EXPECT_THAT(logs.text(),
              HasSubstr("msg=\"termpipe inject failed; will try python/socat fallback\""));

  // The whole budget fails the same way and leaves no relay behind.
  auto ensured = ensure(id, spec, false, terminal.get());
  ASSERT_FALSE(ensured);
  EXPECT_THAT(ensured.error().message(), StartsWith("ttyd relay: ttyd exec relay warm probe: "));
  EXPECT_EQ(terminal->ttydRelayPort(spec.job_id), 0);
}

TEST_F(TerminalEngine, HealMovesTheTerminalAndTheNewPortIsReported) {
  const docker::JobSpec spec = terminalSpec("heal", testing::kTermImage);
  const std::string id = startJobContainer(spec);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ensure(id, spec));
  const int old_port = terminal_->ttydRelayPort(spec.job_id);
  ASSERT_GT(old_port, 0);

  // The relay dies and its port is taken by someone else meanwhile: a relay miss.
  executor_->registry().stopTtydRelay(spec.job_id);
  PortHolder holder(old_port);
  ASSERT_TRUE(holder.held());
  const std::string old_text = std::to_string(old_port);
  EXPECT_EQ(terminal_->jobIdForLocalPort(old_text), spec.job_id);  // still published there

  auto healed = run(terminal_->healLocalPort(callCtx(), old_text));
  ASSERT_TRUE(healed) << healed.error().message();
  const int new_port = std::stoi(*healed);
  EXPECT_NE(new_port, old_port);
  EXPECT_EQ(terminal_->ttydRelayPort(spec.job_id), new_port);
  EXPECT_TRUE(httpThrough(new_port));
  // The job's terminal spec now prefers the port the platform asked for.
  auto entry = executor_->registry().find(spec.job_id);
  ASSERT_TRUE(entry && entry->ttyd_spec);
  EXPECT_EQ(preferredRelayPort(*entry->ttyd_spec), old_port);

  // The dialer reports the rewrite; the platform hears the new port.
  run(terminal_->persistRewrittenPort(old_text, *healed));
  const auto reports = reports_->all();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].job_id, spec.job_id);
  EXPECT_EQ(reports[0].status, "running");
  EXPECT_EQ(reports[0].phase_detail, "ttyd relay port remapped");
  EXPECT_EQ(reports[0].error_message, "");
  EXPECT_EQ(std::string(reports[0].connection_info.at("_local_port").as_string()), *healed);
  EXPECT_EQ(std::string(reports[0].connection_info.at("port_7681").as_string()), *healed);
}

TEST_F(TerminalEngine, TwoTerminalJobsNeverAnswerForEachOther) {
  // Neither relay gets 7681 itself (when another program holds it, neither can either).
  PortHolder terminal_port(7681);
  const docker::JobSpec a = terminalSpec("a", testing::kTermImage);
  const docker::JobSpec b = terminalSpec("b", testing::kTermImage);
  const std::string id_a = startJobContainer(a);
  const std::string id_b = startJobContainer(b);
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());
  ASSERT_TRUE(ensure(id_a, a));
  ASSERT_TRUE(ensure(id_b, b));
  const int port_a = terminal_->ttydRelayPort(a.job_id);
  const int port_b = terminal_->ttydRelayPort(b.job_id);
  ASSERT_GT(port_a, 0);
  ASSERT_GT(port_b, 0);
  ASSERT_NE(port_a, 7681);
  ASSERT_NE(port_b, 7681);

  // 7681 could be either terminal: it is neither remapped nor healed.
  EXPECT_EQ(terminal_->remapPublishedTtydPort("7681"), "");
  EXPECT_EQ(terminal_->jobIdForLocalPort("7681"), "");
  auto healed = run(terminal_->healLocalPort(callCtx(), "7681"));
  ASSERT_FALSE(healed);
  EXPECT_EQ(healed.error().message(), "no running job for host port 7681");

  // Each relay port belongs to its own job, and each job's shell answers on its own port.
  EXPECT_EQ(terminal_->jobIdForLocalPort(std::to_string(port_a)), a.job_id);
  EXPECT_EQ(terminal_->jobIdForLocalPort(std::to_string(port_b)), b.job_id);
  EXPECT_THAT(typeThrough(port_a, "echo me-$(hostname)", "me-" + id_a.substr(0, 12)),
              HasSubstr("me-" + id_a.substr(0, 12)));
  EXPECT_THAT(typeThrough(port_b, "echo me-$(hostname)", "me-" + id_b.substr(0, 12)),
              HasSubstr("me-" + id_b.substr(0, 12)));

  // Healing A's port rebuilds A alone.
  auto healed_a = run(terminal_->healLocalPort(callCtx(), std::to_string(port_a)));
  ASSERT_TRUE(healed_a) << healed_a.error().message();
  EXPECT_EQ(terminal_->ttydRelayPort(b.job_id), port_b);
  EXPECT_TRUE(httpThrough(port_b));
}

TEST_F(TerminalEngine, NonTerminalJobIsNeverHealedIntoATerminal) {
  // A service job with a published port and a bound spec that wants no terminal.
  docker::JobSpec spec;
  spec.job_id = jobId("svc");
  spec.exposed_ports = {{"8000/tcp", "18123"}};
  executor_->trackJob(spec.job_id, "c-svc", false, 0, {}, false);
  executor_->registry().setPublishedHostPorts(spec.job_id, {18123});
  executor_->registry().setTtydSpec(spec.job_id, spec);
  terminal_->bindJobTtydSpec(spec.job_id, spec);  // ignored: no terminal job

  for (const char* port : {"18123", "7681"}) {
    SCOPED_TRACE(port);
    auto healed = run(terminal_->healLocalPort(callCtx(), port));
    ASSERT_FALSE(healed);
    EXPECT_EQ(healed.error().message(), fmt::format("no running job for host port {}", port));
  }
  auto bad = run(terminal_->healLocalPort(callCtx(), " x1 "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid host port \" x1 \"");
  auto entry = executor_->registry().find(spec.job_id);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->ttyd_relay);
  EXPECT_FALSE(docker::wantsTtyd(*entry->ttyd_spec));
}

TEST_F(TerminalEngine, StoppedContainerWhoseCopyFailsIsNotStarted) {
  // No trusted ttyd anywhere: the copy cannot happen, and a created container is not running.
  TerminalSettings untrusted = settings_;
  untrusted.sha256 = std::string(64, '0');
  untrusted.upstream_url.clear();
  untrusted.cache_dir = scratch_.path() / "other-cache";
  auto terminal = makeTerminal(untrusted);
  const docker::JobSpec spec = terminalSpec("nocopy", testing::kTermImage);
  const core::Context ctx = callCtx();
  auto created = run(docker::createContainer(ctx, client_, spec, 0, executor_->containerSettings(),
                                             executor_->networkMode()));
  ASSERT_TRUE(created) << created.error().message();
  auto injected = run(terminal->inject(ctx, *created, spec.job_id));
  ASSERT_FALSE(injected);
  EXPECT_THAT(injected.error().message(), StartsWith("ttyd host cache miss before start: "));
  EXPECT_THAT(injected.error().message(), HasSubstr("sha256 mismatch"));
}

}  // namespace
}  // namespace agent::terminal
