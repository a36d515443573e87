// Whole runs of terminal jobs through the run lifecycle, the image pulled by digest from a
// local registry (127.0.0.1, started here): a development box and a read-only-root terminal
// job both reach "running" with the relay port in their connection info, and the shell
// answers through it.

#include <unistd.h>

#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "docker/run_lifecycle.hpp"
#include "unit/docker/engine_test_support.hpp"
#include "unit/terminal/terminal_engine_fixture.hpp"

namespace agent::terminal {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TerminalEngineFixture;

inline constexpr const char* kRegistryBinary = "/usr/bin/docker-registry";

class Updates {
 public:
  void add(client::JobStatusUpdate u) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(u));
  }
  std::vector<client::JobStatusUpdate> all() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  std::optional<client::JobStatusUpdate> last(const std::string& status) const {
    std::lock_guard lock(mu_);
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (it->status == status) return *it;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::JobStatusUpdate> list_;
};

asio::awaitable<void> recordUpdate(std::shared_ptr<Updates> updates, client::JobStatusUpdate u) {
  updates->add(std::move(u));
  co_return;
}

std::string connText(const boost::json::object& conn, const char* key) {
  const auto* v = conn.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

class TerminalRun : public TerminalEngineFixture {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kRegistryBinary)) {
      registry_error_ = std::string(kRegistryBinary) + " missing (Debian package docker-registry)";
      return;
    }
    std::string tmpl = "/tmp/orvane-termtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      registry_error_ = "mkdtemp failed";
      return;
    }
    work_dir_ = tmpl;
    registry_error_ =
        docker::engine::testing::startLocalRegistry(kRegistryBinary, work_dir_, registry_);
  }

  static void TearDownTestSuite() {
    if (!pushed_ref_.empty()) docker::engine::testing::cli({"docker", "rmi", pushed_ref_});
    pushed_ref_.clear();
    registry_.stop();
    std::error_code ec;
    if (!work_dir_.empty()) fs::remove_all(work_dir_, ec);
  }

  // The digest reference of tb-term:1 in the local registry (pushed on first use).
  std::string pinnedTermImage() {
    if (!registry_error_.empty()) {
      if (docker::spec_test::underCi()) ADD_FAILURE() << registry_error_;
      return {};
    }
    if (pushed_ref_.empty()) {
      const std::string repo = registry_.host() + "/orvane-termtest/term";
      const std::string tag = repo + ":1";
      auto tagged = docker::engine::testing::cli({"docker", "tag", testing::kTermImage, tag});
      EXPECT_EQ(tagged.exit_code, 0) << tagged.stdout_text;
      auto pushed = docker::engine::testing::cli({"docker", "push", tag});
      EXPECT_EQ(pushed.exit_code, 0) << pushed.stdout_text;
      const core::Context ctx = callCtx();
      auto inspected = core::runBlocking(client_->imageInspect(ctx, tag));
      docker::engine::testing::cli({"docker", "rmi", tag});
      if (!inspected) return {};
      for (const auto& d : inspected->repo_digests) {
        if (d.starts_with(repo + "@sha256:")) pushed_ref_ = d;
      }
    }
    return pushed_ref_;
  }

  docker::RunOptions runOptions() {
    docker::RunOptions o;
    o.readiness.probe_timeout = 1s;
    o.readiness.no_target_grace = 10ms;
    o.readiness.attempt_pause = 100ms;
    o.terminal = terminal_;
    return o;
  }

  // Runs the job until it reports "running" (or fails), checks what `check` wants, then stops
  // it and waits for the run to end.
  template <typename Check>
  void runUntilRunning(const docker::JobSpec& spec, Check check) {
    auto updates = std::make_shared<Updates>();
    docker::StatusReporter reporter = [updates](client::JobStatusUpdate u) {
      return recordUpdate(updates, std::move(u));
    };
    const core::Context stop_ctx = core::Context::background().withCancel();
    std::future<void> done = asio::co_spawn(
        io_, docker::runJob(stop_ctx, executor_, spec, reporter, runOptions()), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!updates->last("running") && !updates->last("failed") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    auto running = updates->last("running");
    if (auto failed = updates->last("failed")) ADD_FAILURE() << failed->error_message;
    if (running) check(*running);
    const core::Context ctx = callCtx(60s);
    auto stopped = run(docker::stopJob(ctx, *executor_, spec.job_id, reporter));
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  }

  inline static docker::engine::testing::LocalRegistryProcess registry_;
  inline static std::string registry_error_;
  inline static fs::path work_dir_;
  inline static std::string pushed_ref_;
};

TEST_F(TerminalRun, DevboxReachesRunningWithItsRelayPort) {
  const std::string image = pinnedTermImage();
  if (image.empty()) GTEST_SKIP() << registry_error_;
  docker::JobSpec spec;
  spec.job_id = jobId("devbox");
  spec.image = image;
  spec.env = {{"ORVANE_DEVBOX", "1"}};
  runUntilRunning(spec, [&](const client::JobStatusUpdate& running) {
    const int port = terminal_->ttydRelayPort(spec.job_id);
    ASSERT_GT(port, 0);
    EXPECT_EQ(connText(running.connection_info, "port_7681"), std::to_string(port));
    EXPECT_THAT(typeThrough(port, "echo run-$((6*7))", "run-42"), HasSubstr("run-42"));
    // The copy went in before the start: the container's own command is the terminal.
    auto inspected = run(client_->containerInspect(callCtx(), running.container_id));
    ASSERT_TRUE(inspected);
    ASSERT_TRUE(inspected->config);
    EXPECT_EQ(inspected->config->cmd, ttydCommand());
    EXPECT_FALSE(inspected->host_config->readonly_rootfs);
  });
}

TEST_F(TerminalRun, ReadOnlyRootTerminalGetsItsProgramsMounted) {
  const std::string image = pinnedTermImage();
  if (image.empty()) GTEST_SKIP() << registry_error_;
  docker::JobSpec spec;
  spec.job_id = jobId("rootro");
  spec.image = image;
  spec.env = {{"ORVANE_DEVBOX", "true"}};  // a terminal, but the root stays read-only
  runUntilRunning(spec, [&](const client::JobStatusUpdate& running) {
    const int port = terminal_->ttydRelayPort(spec.job_id);
    ASSERT_GT(port, 0);
    auto inspected = run(client_->containerInspect(callCtx(), running.container_id));
    ASSERT_TRUE(inspected);
    ASSERT_TRUE(inspected->host_config);
    EXPECT_TRUE(inspected->host_config->readonly_rootfs);
    std::map<std::string, std::string> mounts;
    for (const auto& m : inspected->mounts) {
      mounts[m.destination] = m.source;
      if (m.destination.starts_with("/usr/local/bin/")) {
        EXPECT_FALSE(m.rw) << m.destination;
      }
    }
    EXPECT_EQ(mounts["/usr/local/bin/ttyd"], (settings_.cache_dir / "ttyd.x86_64").string());
    EXPECT_EQ(mounts["/usr/local/bin/termpipe"], (settings_.cache_dir / "termpipe").string());
    // The root stays read-only for the tenant's shell.
    const std::string seen =
        typeThrough(port, "echo ro-$((6*7)); touch /x 2>/dev/null || echo ro-$((100+1))", "ro-101");
    EXPECT_THAT(seen, HasSubstr("ro-42"));
    EXPECT_THAT(seen, HasSubstr("ro-101"));
  });
}

}  // namespace
}  // namespace agent::terminal
