#pragma once

// Engine tests of the web terminal: an executor of its own (private managed network and relay
// port registry, run labels on everything), the stand-in terminal server served by a loopback
// mirror with its SHA-256 in the settings, a Terminal whose background tasks run on an io
// thread of the fixture, and helpers to start terminal containers and talk to them through
// their relays. Skipped (failed under CI=true) when the engine, the test images tb-term:1 and
// tb-bare:1 or the stand-in are missing.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/crypto.hpp"
#include "core/file.hpp"
#include "docker/container_create.hpp"
#include "relay/ws_conn.hpp"
#include "terminal/container_exec.hpp"
#include "terminal/local_http.hpp"
#include "terminal/terminal.hpp"
#include "termpipe/embedded.hpp"
#include "unit/docker/executor_engine_fixture.hpp"
#include "unit/terminal/test_support.hpp"

namespace agent::terminal::testing {

inline constexpr const char* kTermImage = "tb-term:1";
inline constexpr const char* kBareImage = "tb-bare:1";
inline constexpr const char* kMirrorPath = "/downloads/ttyd/1.7.7/ttyd.x86_64";

// Reports the terminal sends, recorded.
class Reports {
 public:
  void add(client::JobStatusUpdate u) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(u));
  }
  std::vector<client::JobStatusUpdate> all() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::JobStatusUpdate> list_;
};

inline boost::asio::awaitable<bool> recordReport(std::shared_ptr<Reports> reports,
                                                 client::JobStatusUpdate u) {
  reports->add(std::move(u));
  co_return true;
}

class TerminalEngineFixture : public docker::spec_test::ExecutorEngineFixture {
 protected:
  std::string networkTag() const override { return "term"; }

  void SetUp() override {
    ExecutorEngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing;
    for (const char* image : {kTermImage, kBareImage}) {
      const core::Context ctx = callCtx();
      auto inspected = core::runBlocking(client_->imageInspect(ctx, image));
      if (!inspected)
        missing = fmt::format("test image {} is missing (scripts/test-images.sh)", image);
    }
#ifdef AGENT_TEST_TTYD
    auto ttyd = core::readFile(AGENT_TEST_TTYD);
    if (!ttyd) missing = "the stand-in terminal server is missing (ninja test_ttyd)";
#else
    core::Result<std::string> ttyd = core::fail(core::Errc::kNotFound, "no stand-in");
    missing = "this build has no stand-in terminal server";
#endif
    if (!missing.empty()) {
      if (docker::spec_test::underCi()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    ttyd_bytes_ = *ttyd;
    mirror_.serve(kMirrorPath, 200, ttyd_bytes_, &mirror_hits_);
    ASSERT_NE(mirror_.start(), 0);
    ASSERT_FALSE(scratch_.path().empty());
    settings_.mirror_url = mirror_.url(kMirrorPath);
    settings_.upstream_url = mirror_.url("/upstream-missing");
    settings_.sha256 = core::sha256Hex(ttyd_bytes_);
    settings_.cache_dir = scratch_.path() / "cache";
    settings_.termpipe = termpipe::embeddedTermpipe();
    settings_.timings = fastTimings();

    io_thread_ = std::thread([this] { io_.run(); });
    terminal_ = makeTerminal(settings_);
  }

  void TearDown() override {
    for (const auto& ctx : job_ctxs_) ctx.cancel();
    if (executor_) {
      for (const auto& id : executor_->registry().jobIds()) executor_->untrackJob(id);
    }
    for (const auto& t : terminals_) {
      EXPECT_TRUE(t->tasks().waitIdleBlocking(std::chrono::seconds(20)));
    }
    terminals_.clear();
    terminal_.reset();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
    ExecutorEngineFixture::TearDown();
  }

  std::shared_ptr<Terminal> makeTerminal(TerminalSettings settings) {
    TerminalDeps deps;
    deps.executor = executor_;
    deps.settings = std::move(settings);
    deps.io = io_.get_executor();
    std::shared_ptr<Reports> reports = reports_;
    deps.report = [reports](core::Context, client::JobStatusUpdate u) {
      return recordReport(reports, std::move(u));
    };
    auto t = std::make_shared<Terminal>(std::move(deps));
    terminals_.push_back(t);
    return t;
  }

  // Runs the coroutine on the fixture's io thread and waits for it.
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future).get();
  }

  // A job context ended in TearDown.
  core::Context jobContext() {
    core::Context ctx = core::Context::background().withCancel();
    job_ctxs_.push_back(ctx);
    return ctx;
  }

  docker::JobSpec terminalSpec(const std::string& suffix, const std::string& image,
                               std::vector<std::string> command = ttydCommand()) const {
    docker::JobSpec spec;
    spec.job_id = jobId(suffix);
    spec.image = image;
    spec.command = std::move(command);
    spec.env = {{"ORVANE_DEVBOX", "1"}};
    return spec;
  }

  // Creates the job's container as the run lifecycle does (own network, run labels), registers
  // the job, copies ttyd in before the start and starts it; the container ID.
  std::string startJobContainer(const docker::JobSpec& spec, Terminal* terminal = nullptr) {
    if (terminal == nullptr) terminal = terminal_.get();
    const core::Context ctx = callCtx(std::chrono::seconds(60));
    auto created = run(docker::createContainer(
        ctx, client_, spec, 0, executor_->containerSettings(), executor_->networkMode()));
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return {};
    executor_->trackJob(spec.job_id, *created, false, 0, {}, false);
    auto injected = run(terminal->inject(ctx, *created, spec.job_id));
    EXPECT_TRUE(injected) << injected.error().message();
    auto started = run(client_->containerStart(ctx, *created));
    EXPECT_TRUE(started) << started.error().message();
    return *created;
  }

  core::Result<void> ensure(const std::string& container_id, const docker::JobSpec& spec,
                            bool quick = false, Terminal* terminal = nullptr) {
    if (terminal == nullptr) terminal = terminal_.get();
    const core::Context ctx = callCtx(std::chrono::seconds(90));
    return run(terminal->ensureDevboxTtydWithBudget(ctx, container_id, quick, spec));
  }

  // A shell script in the container: its exit code and output.
  ScriptResult shell(const std::string& container_id, std::string script) {
    const core::Context ctx = callCtx();
    auto r = run(runBashScript(ctx, client_, container_id, std::move(script)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ScriptResult{};
  }

  // An HTTP GET through the relay on `port` answers (within `wait`).
  core::Result<void> httpThrough(int port,
                                 std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const core::Context ctx = callCtx();
    return run(waitLocalHttp(ctx, fmt::format("127.0.0.1:{}/", port), wait));
  }

  // Types a command into the terminal's shell over a WebSocket through `port` and returns
  // everything the shell printed until `want` appeared (or the deadline passed).
  std::string typeThrough(int port, const std::string& command, const std::string& want) {
    return run(typeCommand(port, command, want));
  }

  static boost::asio::awaitable<std::string> typeCommand(int port, std::string command,
                                                         std::string want) {
    const core::Context ctx = core::Context().withTimeout(std::chrono::seconds(15));
    relay::WsDialOptions opts;
    opts.subprotocol = "tty";
    relay::WsDialResult dialed =
        co_await relay::WsConn::dial(ctx, fmt::format("ws://127.0.0.1:{}/ws", port), opts);
    if (!dialed.conn) co_return "dial failed: " + dialed.error->message();
    auto conn = dialed.conn;
    conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    const std::string input = "0" + command + "\n";
    auto written = co_await conn->write(false, input);
    if (!written) co_return "write failed: " + written.error().message();
    std::string seen;
    while (seen.find(want) == std::string::npos) {
      auto msg = co_await conn->read();
      if (!msg) co_return seen + "\n[read failed: " + msg.error().message() + "]";
      if (!msg->data.empty() && msg->data[0] == '0') seen += msg->data.substr(1);
    }
    conn->close();
    co_return seen;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread io_thread_;
  LocalServer mirror_;
  std::atomic<int> mirror_hits_{0};
  TempDir scratch_;
  std::string ttyd_bytes_;
  TerminalSettings settings_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::shared_ptr<Terminal> terminal_;
  std::vector<std::shared_ptr<Terminal>> terminals_;
  std::vector<core::Context> job_ctxs_;
};

}  // namespace agent::terminal::testing
