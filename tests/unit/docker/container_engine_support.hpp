/*
 * Runs asynchronous engine client calls to completion from ordinary gtest bodies, under contexts
 * with a time limit. SetUp has to succeed first: it fills the client, the run ID and the label map
 * that the helpers read, and cleanup does nothing without it. Containers started by the helper get
 * the label map, which is how cleanup finds them again. Whatever a test creates directly must
 * carry the same labels, or, for a container, have its name put in the extra list; otherwise it
 * outlives the test.
 */
#pragma once

// A fixture for tests against the real Docker engine: connects to it (skipping, or failing
// under CI=true, when none answers or the test image is missing), marks every object it makes
// with a per-run label and removes everything carrying that label in TearDown.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/async.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::spec_test {

inline constexpr const char* kTestImage = "tb-busybox:1";
inline constexpr const char* kRunLabel = "orvane.test.spec-run";

// Only the exact text "true" counts; "1" or "TRUE" leaves a missing engine as a skip. The null
// check comes first because building a std::string from a null pointer is undefined.
inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// An exit code of -1 means none was obtained; the output then may hold an error text instead of
// what the command printed.
struct ExecOutput {
  int exit_code = -1;
  std::string output;
};

class EngineFixture : public ::testing::Test {
 protected:
  using Task = boost::asio::awaitable<void>;

  void SetUp() override {
    auto client = engine::Client::fromEnvironment();
    std::string reason;
    if (!client) {
      reason = "docker client: " + client.error().message();
    } else {
      client_ = *client;
      // One three-second budget covers both the ping and the image lookup.
      const core::Context ping_ctx = core::Context().withTimeout(std::chrono::seconds(3));
      auto ping = core::runBlocking(client_->ping(ping_ctx));
      if (!ping) {
        reason = "no Docker engine answers (start it with scripts/test-services.sh): " +
                 ping.error().message();
      } else {
        auto image = core::runBlocking(client_->imageInspect(ping_ctx, kTestImage));
        if (!image) {
          reason = std::string("test image ") + kTestImage +
                   " is missing (build it with scripts/test-images.sh): " + image.error().message();
        }
      }
    }
    // FAIL and GTEST_SKIP both return from SetUp, so ready_ stays false. gtest then leaves out the
    // test body but still calls TearDown.
    if (!reason.empty()) {
      if (underCi()) {
        FAIL() << reason;
      } else {
        GTEST_SKIP() << reason;
      }
    }
    auto token = core::randomToken();
    ASSERT_TRUE(token);
    run_id_ = token->substr(0, 10);
    labels_ = {{kRunLabel, run_id_}};
    // Set last, so that TearDown never runs with a null client or an empty run ID in its filter.
    ready_ = true;
  }

  void TearDown() override {
    if (!ready_) return;
    const core::Context ctx = core::Context().withTimeout(std::chrono::seconds(60));
    const std::string filter = std::string(kRunLabel) + "=" + run_id_;
    engine::ListContainersOptions opts;
    // Includes stopped containers, which the engine leaves out of a listing by default.
    opts.all = true;
    opts.filters = {{"label", {filter}}};
    auto containers = core::runBlocking(client_->containerList(ctx, opts));
    if (containers) {
      for (const auto& c : *containers) {
        auto removed = core::runBlocking(client_->containerRemove(ctx, c.id, true, true));
        // Not-found counts as success, since a container may vanish between the listing and its
        // removal.
        EXPECT_TRUE(removed || removed.error().code() == core::Errc::kNotFound)
            << removed.error().message();
      }
    }
    // These go by name because the label query may not return them. Results are dropped: a test
    // may have removed the container already, or never created it.
    for (const auto& name : extra_containers_) {
      (void)core::runBlocking(client_->containerRemove(ctx, name, true, true));
    }
    // Networks and volumes come after containers, as the engine refuses to remove a network with
    // attached containers or a volume still in use.
    engine::Filters net_filters{{"label", {filter}}};
    auto networks = core::runBlocking(client_->networkList(ctx, net_filters));
    if (networks) {
      for (const auto& n : *networks) {
        auto removed = core::runBlocking(client_->networkRemove(ctx, n.id));
        EXPECT_TRUE(removed || removed.error().code() == core::Errc::kNotFound)
            << removed.error().message();
      }
    }
    // Named volumes are made by the engine on first use; the client has no volume calls.
    auto listed =
        core::runProcess(ctx, {"docker", "volume", "ls", "-q", "--filter", "label=" + filter});
    if (listed && listed->exit_code == 0) {
      std::vector<std::string> argv = {"docker", "volume", "rm", "-f"};
      std::size_t start = 0;
      const std::string& out = listed->stdout_text;
      // Splits the output into one name per line. For "a\nb\n" start moves 0, 2, 4 and "a" and "b"
      // are added; empty lines are dropped, and a last line without a newline still counts.
      while (start < out.size()) {
        auto nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        if (nl > start) argv.push_back(out.substr(start, nl - start));
        start = nl + 1;
      }
      // Four entries are the bare command, which docker rejects without a volume name, so it runs
      // only when at least one was found.
      if (argv.size() > 4) (void)core::runProcess(ctx, argv);
    }
  }

  static core::Context callCtx(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return core::Context().withTimeout(timeout);
  }

  // The run ID keeps names from separate runs apart: suffix "a" in run 0123456789 gives
  // "it-0123456789-a".
  std::string jobId(const std::string& suffix) const { return "it-" + run_id_ + "-" + suffix; }

  // Creates and starts a plain busybox container on `network` running `cmd`; returns its ID.
  std::string startHelper(const std::string& network, const std::vector<std::string>& cmd) {
    engine::CreateContainerRequest req;
    boost::json::object config;
    config["Image"] = kTestImage;
    boost::json::array argv;
    for (const auto& a : cmd) argv.emplace_back(a);
    config["Cmd"] = std::move(argv);
    boost::json::object labels;
    // Without these labels TearDown's listing would miss the container.
    for (const auto& [k, v] : labels_) labels[k] = v;
    config["Labels"] = std::move(labels);
    req.config = std::move(config);
    req.host_config["NetworkMode"] = network;
    const core::Context ctx = callCtx();
    auto created = core::runBlocking(client_->containerCreate(ctx, std::move(req)));
    EXPECT_TRUE(created) << created.error().message();
    // Failures here are non-fatal, because gtest's ASSERT macros need a void function. A failed
    // create gives an empty ID, while a failed start still gives the real one, so callers can't
    // take a non-empty ID as proof that it runs.
    if (!created) return {};
    auto started = core::runBlocking(client_->containerStart(ctx, created->id));
    EXPECT_TRUE(started) << started.error().message();
    return created->id;
  }

  // Waits (at most `limit`) for the container to stop; its exit code, or -1.
  int waitExit(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(5)) {
    const core::Context ctx = callCtx(limit);
    // The "not-running" condition is also met by a container that has already exited, so a short
    // command can't finish too early to be noticed.
    auto waited = core::runBlocking(client_->containerWait(ctx, id, "not-running"));
    EXPECT_TRUE(waited) << waited.error().message();
    return waited ? static_cast<int>(waited->status_code) : -1;
  }

  std::string logs(const std::string& id) {
    const core::Context ctx = callCtx();
    engine::LogsOptions opts;
    // Matches containers from startHelper, whose config asks for no TTY; the engine then sends
    // stdout and stderr as framed chunks rather than raw text.
    opts.tty = false;
    auto text = core::runBlocking(client_->containerLogsText(ctx, id, opts));
    EXPECT_TRUE(text) << text.error().message();
    return text ? text->text : std::string();
  }

  // Polls the container's logs until they contain `marker` (deadline 5 s).
  std::string waitForLogs(const std::string& id, const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text;
    // The deadline is checked only between polls, and each poll has the separate limit set in
    // logs(). On timeout the last text read is returned with no failure recorded, so the caller
    // must check for the marker.
    while (std::chrono::steady_clock::now() < deadline) {
      text = logs(id);
      if (text.find(marker) != std::string::npos) return text;
      const core::Context pause;
      (void)core::runBlocking(pause.sleep(std::chrono::milliseconds(50)));
    }
    return text;
  }

  // Parameters are taken by value so that they live in the coroutine frame; references could
  // dangle once it suspends.
  static boost::asio::awaitable<ExecOutput> execTask(std::shared_ptr<engine::Client> client,
                                                     core::Context ctx, std::string container,
                                                     std::vector<std::string> cmd) {
    ExecOutput out;
    engine::ExecConfig cfg;
    cfg.cmd = std::move(cmd);
    auto exec_id = co_await client->execCreate(ctx, container, std::move(cfg));
    if (!exec_id) {
      out.output = "exec create: " + exec_id.error().message();
      co_return out;
    }
    auto stream = co_await client->execStartAttached(ctx, *exec_id, false);
    if (!stream) {
      out.output = "exec start: " + stream.error().message();
      co_return out;
    }
    // Reads until an empty frame marks the end of the stream. A read error is appended to the
    // output collected so far, and the exit code is still asked for.
    for (;;) {
      auto frame = co_await (*stream)->readFrame(ctx);
      if (!frame) {
        out.output += "\nread: " + frame.error().message();
        break;
      }
      if (!frame->has_value()) break;
      out.output += (*frame)->data;
    }
    // Asked only after the stream has ended, since a running command has no exit code yet. If the
    // inspect fails or reports none, -1 stays.
    auto info = co_await client->execInspect(ctx, *exec_id);
    if (info && info->exit_code) out.exit_code = *info->exit_code;
    co_return out;
  }

  // Runs a command in a running container and collects its output and exit code.
  ExecOutput exec(const std::string& container, const std::vector<std::string>& cmd,
                  std::chrono::seconds limit = std::chrono::seconds(5)) {
    // The limit spans the whole sequence of create, start, read and inspect, not each call.
    const core::Context ctx = callCtx(limit);
    return core::runBlocking(execTask(client_, ctx, container, cmd));
  }

  std::shared_ptr<engine::Client> client_;
  std::string run_id_;
  std::map<std::string, std::string> labels_;
  std::vector<std::string> extra_containers_;
  // True only once SetUp has completed; it guards all cleanup.
  bool ready_ = false;
};

}  // namespace agent::docker::spec_test
