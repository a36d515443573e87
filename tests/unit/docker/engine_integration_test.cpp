// The engine client against the real Docker engine (scripts/test-services.sh start) and the
// tb-busybox:1 image (scripts/test-images.sh). Every object carries the per-run label
// orvane.test.engine=<run id> and is removed in teardown; leftovers of finished runs are
// removed at start.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/async.hpp"
#include "core/process.hpp"
#include "docker/engine/archive.hpp"
#include "docker/engine/engine.hpp"
#include "engine_test_support.hpp"

namespace agent::docker::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Loop;
namespace json = boost::json;

constexpr const char* kImage = "tb-busybox:1";
constexpr const char* kLabel = "orvane.test.engine";

// Unwraps a result or ends the test. ADD_FAILURE alone would let the code go on without a value,
// so it also throws, and the framework catches that at the test's edge. Unlike ASSERT macros, this
// works in helpers that return a value.
template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) {
    std::string text = fmt::format("{}: {}", what, r.error().message());
    ADD_FAILURE() << text;
    throw std::runtime_error(text);
  }
  return std::move(*r);
}
// The overload for calls without a value; a failure still ends the test, so the steps after it can
// rely on this one having worked.
inline void must(Result<void> r, std::string_view what) {
  if (!r) {
    std::string text = fmt::format("{}: {}", what, r.error().message());
    ADD_FAILURE() << text;
    throw std::runtime_error(text);
  }
}

// The client and what the setup found out are shared by the suite, while containers and networks
// belong to one test. Whatever a test creates must carry the label with run_id_, since that is how
// removeObjects finds it.
class EngineIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_id_ = testing::newRunId();
    auto c = Client::fromEnvironment();
    if (!c) {
      reason_ = c.error().message();
      return;
    }
    client_ = *c;
    Loop loop;
    auto ping = loop.run(client_->ping(Context::background().withTimeout(5s)));
    if (!ping) {
      reason_ = ping.error().message();
      return;
    }
    // Set as soon as the engine answers, before the image is looked up, so that cleanup also runs
    // when the image turns out to be absent.
    available_ = true;
    auto image = loop.run(client_->imageInspect(Context::background().withTimeout(10s), kImage));
    // An absent image isn't an absent engine: its text is kept apart in image_reason_, and SetUp
    // checks it second.
    if (!image) {
      image_reason_ = fmt::format("image {} missing ({}); run scripts/test-images.sh", kImage,
                                  image.error().message());
    } else {
      image_id_ = image->id;
    }
    // Another run may be using the same engine right now, so the start removes just the objects
    // whose owner counts as stale.
    removeObjects(loop, /*only_stale=*/true);
  }

  static void TearDownTestSuite() {
    // Without an engine there is nothing to remove, and client_ may be null if its creation
    // failed.
    if (available_) {
      Loop loop;
      removeObjects(loop, /*only_stale=*/false);
    }
    client_.reset();
  }

  // Removes labelled containers and networks: those of finished runs, or all of this run.
  static void removeObjects(Loop& loop, bool only_stale) {
    Context ctx = Context::background().withTimeout(60s);
    ListContainersOptions opts;
    // The filter names the key without a value, so it matches objects of every run. The owner is
    // then read from the label's value and compared below.
    opts.filters["label"] = {kLabel};
    auto list = loop.run(client_->containerList(ctx, opts));
    if (list) {
      for (const auto& c : *list) {
        auto it = c.labels.find(kLabel);
        std::string owner = it == c.labels.end() ? std::string() : it->second;
        // The condition says what to skip. With only_stale, an object whose run isn't stale is
        // left alone; otherwise each one whose owner differs from run_id_ is. An absent label
        // counts as an empty owner.
        if (only_stale ? !testing::runIdIsStale(owner) : owner != run_id_) continue;
        (void)loop.run(client_->containerRemove(ctx, c.id, true, true));
      }
    }
    // Networks come after containers, because the engine refuses to remove a network that still
    // has containers attached.
    Filters nf;
    nf["label"] = {kLabel};
    auto nets = loop.run(client_->networkList(ctx, nf));
    if (nets) {
      for (const auto& n : *nets) {
        auto it = n.labels.find(kLabel);
        std::string owner = it == n.labels.end() ? std::string() : it->second;
        if (only_stale ? !testing::runIdIsStale(owner) : owner != run_id_) continue;
        (void)loop.run(client_->networkRemove(ctx, n.id));
      }
    }
  }

  void SetUp() override {
    AGENT_REQUIRE_ENGINE(available_, reason_);
    AGENT_REQUIRE_ENGINE(image_reason_.empty(), image_reason_);
  }

  // Runs after each test, also one ended by an exception from must. Tests rely on it: the
  // lifecycle test expects exactly one container with this run's label in the list.
  void TearDown() override {
    if (available_) removeObjects(loop_, /*only_stale=*/false);
  }

  Context ctx() const { return Context::background().withTimeout(60s); }

  // The run id keeps names apart between runs on one engine. Within a run, a test may reuse a
  // suffix only after the earlier object has been removed.
  std::string name(std::string_view suffix) const {
    return fmt::format("orvane-enginetest-{}-{}", run_id_, suffix);
  }

  // Creates (not starts) a tb-busybox container with the run label.
  std::string create(std::string_view suffix, std::vector<std::string> cmd,
                     json::object host_config = {}, bool tty = false,
                     std::vector<std::string> exposed = {}) {
    ContainerConfig cfg;
    cfg.image = kImage;
    cfg.cmd = std::move(cmd);
    // The first value contains further equals signs, so splitting an entry anywhere but at the
    // first one would change it. The lifecycle test reads both entries back.
    cfg.env = {"ORVANE_TEST_ENV=value=with=equals", "SECOND=2"};
    cfg.labels = {{kLabel, run_id_}, {"orvane.test.role", std::string(suffix)}};
    cfg.tty = tty;
    cfg.exposed_ports = std::move(exposed);
    CreateContainerRequest req;
    req.name = name(suffix);
    req.config = containerConfigJson(cfg);
    req.host_config = std::move(host_config);
    // The request is moved in, and a failure throws, so a caller that gets an id has a container
    // that exists but doesn't run yet.
    return must(loop_.run(client_->containerCreate(ctx(), std::move(req))), "create container").id;
  }

  // Gives a test a live container for 30 seconds, which bounds how long its steps against the
  // running process may take. It needs no stop: TearDown removes it by its label.
  std::string startSleeper(std::string_view suffix) {
    std::string id = create(suffix, {"sleep", "30"});
    must(loop_.run(client_->containerStart(ctx(), id)), "start container");
    return id;
  }

  inline static std::shared_ptr<Client> client_;
  inline static bool available_ = false;
  inline static std::string reason_ = "engine not probed";
  inline static std::string image_reason_;
  inline static std::string image_id_;
  inline static std::string run_id_;
  Loop loop_;
};

TEST_F(EngineIntegration, NegotiatesVersionAndReportsEngineVersion) {
  auto negotiated = must(loop_.run(client_->negotiateApiVersion(ctx())), "negotiate");
  auto v = must(loop_.run(client_->version(ctx())), "version");
  EXPECT_FALSE(v.version.empty());
  // The lower of ours and the engine's.
  std::string expected = v.api_version < std::string(kClientApiVersion) &&
                                 v.api_version.size() == kClientApiVersion.size()
                             ? v.api_version
                             : std::string(kClientApiVersion);
  // Versions are compared as text, which orders them correctly when the lengths match: "1.41"
  // sorts before "1.47". With different lengths the client's own version is expected.
  EXPECT_EQ(negotiated, expected);
  // Negotiation also has a lasting effect: the client keeps the agreed version and reports it from
  // then on.
  EXPECT_EQ(client_->apiVersion(), negotiated);
}

TEST_F(EngineIntegration, ContainerLifecycleThroughInspectListPauseStopRemove) {
  json::object hc;
  // An empty HostPort asks the engine to choose a free port, so the test can't collide with a port
  // in use. The chosen number is read back after the start and compared with the list.
  hc["PortBindings"] = json::parse(R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]})");
  std::string id = create("life", {"sleep", "30"}, hc, false, {"8080/tcp"});

  auto created = must(loop_.run(client_->containerInspect(ctx(), id)), "inspect created");
  EXPECT_EQ(created.id, id);
  // The engine stores container names with a leading slash, in inspect as well as in the list.
  EXPECT_EQ(created.name, "/" + name("life"));
  EXPECT_EQ(created.image, image_id_);
  EXPECT_FALSE(created.created.empty());
  EXPECT_EQ(created.state.status, "created");
  EXPECT_FALSE(created.state.running);
  ASSERT_TRUE(created.config.has_value());
  EXPECT_THAT(created.config->env,
              ::testing::IsSupersetOf({"ORVANE_TEST_ENV=value=with=equals", "SECOND=2"}));
  EXPECT_EQ(created.config->labels.at(kLabel), run_id_);
  EXPECT_THAT(created.config->exposed_ports, ::testing::ElementsAre("8080/tcp"));
  ASSERT_TRUE(created.host_config.has_value());
  // Engines differ in how they report a container created without a network mode; both words mean
  // the default bridge network.
  EXPECT_THAT(created.host_config->network_mode, ::testing::AnyOf("default", "bridge"));
  ASSERT_EQ(created.host_config->port_bindings.size(), 1u);
  EXPECT_EQ(created.host_config->port_bindings[0].container_port, "8080/tcp");

  must(loop_.run(client_->containerStart(ctx(), id)), "start");
  // Starting a running container is not an error.
  must(loop_.run(client_->containerStart(ctx(), id)), "start again");
  // Looks the container up by name this time, since the engine accepts a name wherever it takes an
  // id.
  auto running = must(loop_.run(client_->containerInspect(ctx(), name("life"))), "inspect by name");
  EXPECT_TRUE(running.state.running);
  EXPECT_FALSE(running.state.paused);
  // A container that isn't running has pid 0, so a positive value shows a live process.
  EXPECT_GT(running.state.pid, 0);
  ASSERT_EQ(running.ports.size(), 1u);
  ASSERT_EQ(running.ports[0].bindings.size(), 1u);
  EXPECT_EQ(running.ports[0].bindings[0].host_ip, "127.0.0.1");
  std::string host_port = running.ports[0].bindings[0].host_port;
  EXPECT_FALSE(host_port.empty());
  ASSERT_FALSE(running.networks.empty());
  EXPECT_EQ(running.networks[0].network, "bridge");
  EXPECT_FALSE(running.networks[0].ip_address.empty());

  ListContainersOptions lo;
  // Key and value together restrict the list to this run, which makes the exact count of one below
  // possible even with other runs on the engine.
  lo.filters["label"] = {fmt::format("{}={}", kLabel, run_id_)};
  auto listed = must(loop_.run(client_->containerList(ctx(), lo)), "list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].state, "running");
  EXPECT_THAT(listed[0].names, ::testing::Contains("/" + name("life")));
  EXPECT_EQ(listed[0].labels.at("orvane.test.role"), "life");
  ASSERT_FALSE(listed[0].ports.empty());
  // Inspect gives the host port as text and the list gives it as a number, hence the conversion.
  // Both must name the same port.
  EXPECT_EQ(std::to_string(listed[0].ports[0].public_port), host_port);
  EXPECT_EQ(listed[0].ports[0].private_port, 8080);

  must(loop_.run(client_->containerPause(ctx(), id)), "pause");
  auto paused = must(loop_.run(client_->containerInspect(ctx(), id)), "inspect paused");
  EXPECT_TRUE(paused.state.paused);
  EXPECT_EQ(paused.state.status, "paused");
  listed = must(loop_.run(client_->containerList(ctx(), lo)), "list paused");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, "paused");
  EXPECT_THAT(listed[0].status, HasSubstr("(Paused)"));

  must(loop_.run(client_->containerUnpause(ctx(), id)), "unpause");
  // Unlike a second start, a second unpause is an error. It has a code of its own, so callers can
  // tell "is not paused" from other conflicts without reading the text.
  auto again = loop_.run(client_->containerUnpause(ctx(), id));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("is not paused"));
  EXPECT_EQ(again.error().code(), core::Errc::kNotPaused);
  EXPECT_NE(again.error().code(), core::Errc::kConflict);
  auto thawed = must(loop_.run(client_->containerInspect(ctx(), id)), "inspect thawed");
  EXPECT_TRUE(thawed.state.running);
  EXPECT_FALSE(thawed.state.paused);

  // sleep as PID 1 ignores SIGTERM: the grace time passes and it is killed.
  must(loop_.run(client_->containerStop(ctx(), id, 1)), "stop");
  auto stopped = must(loop_.run(client_->containerInspect(ctx(), id)), "inspect stopped");
  EXPECT_FALSE(stopped.state.running);
  EXPECT_EQ(stopped.state.status, "exited");
  // 137 is 128 + 9, the exit code for a process ended by SIGKILL. A process that had obeyed
  // SIGTERM would give another value.
  EXPECT_EQ(stopped.state.exit_code, 137);
  // Stopping is idempotent, like starting: the container has already exited, and the call still
  // succeeds.
  must(loop_.run(client_->containerStop(ctx(), id, 1)), "stop a stopped container");

  must(loop_.run(client_->containerRemove(ctx(), id, true, true)), "remove");
  auto gone = loop_.run(client_->containerInspect(ctx(), id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), core::Errc::kNotFound);
  // Removal isn't idempotent: even with both flags set, a second call reports that the container
  // is unknown.
  auto twice = loop_.run(client_->containerRemove(ctx(), id, true, true));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code(), core::Errc::kNotFound);
}

TEST_F(EngineIntegration, NameClashIsConflict) {
  // The returned id isn't needed; the container just has to exist and hold the name until the
  // second request arrives.
  create("clash", {"true"});
  ContainerConfig cfg;
  cfg.image = kImage;
  // The second container is labelled as well, so that teardown would find it if the engine did
  // accept the request.
  cfg.labels = {{kLabel, run_id_}};
  CreateContainerRequest req;
  req.name = name("clash");
  req.config = containerConfigJson(cfg);
  auto second = loop_.run(client_->containerCreate(ctx(), std::move(req)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), core::Errc::kConflict);
  EXPECT_THAT(second.error().message(), HasSubstr("is already in use"));
}

TEST_F(EngineIntegration, UnknownObjectsAreNotFound) {
  // The name contains the run id and is used for no create call, so it can't match a real object
  // by accident.
  std::string missing = name("does-not-exist");
  struct Case {
    const char* what;
    Result<void> result;
  };
  // Calls return different value types. This drops the value and keeps the error, so that all
  // outcomes fit into one table.
  auto asVoid = [](auto r) -> Result<void> {
    if (!r) return core::fail(r.error());
    return core::ok();
  };
  // Each call runs while the table is filled; the loop below merely checks stored results. One
  // unexpected success therefore doesn't keep the other calls from being made.
  std::vector<Case> cases;
  cases.push_back(
      {"container inspect", asVoid(loop_.run(client_->containerInspect(ctx(), missing)))});
  cases.push_back({"container start", loop_.run(client_->containerStart(ctx(), missing))});
  cases.push_back({"container stop", loop_.run(client_->containerStop(ctx(), missing, 1))});
  cases.push_back(
      {"container remove", loop_.run(client_->containerRemove(ctx(), missing, true, true))});
  cases.push_back({"container pause", loop_.run(client_->containerPause(ctx(), missing))});
  cases.push_back({"container wait", asVoid(loop_.run(client_->containerWait(ctx(), missing)))});
  cases.push_back(
      {"container stats", asVoid(loop_.run(client_->containerStatsOneShot(ctx(), missing)))});
  ExecConfig exec_cfg;
  exec_cfg.cmd = {"true"};
  cases.push_back(
      {"exec create", asVoid(loop_.run(client_->execCreate(ctx(), missing, exec_cfg)))});
  // Exec instances are addressed by an id of their own, not by a container, so this case needs a
  // made-up hex id.
  cases.push_back(
      {"exec inspect", asVoid(loop_.run(client_->execInspect(ctx(), "0123456789abcdef")))});
  cases.push_back({"network inspect", asVoid(loop_.run(client_->networkInspect(ctx(), missing)))});
  cases.push_back({"network remove", loop_.run(client_->networkRemove(ctx(), missing))});
  cases.push_back({"image inspect",
                   asVoid(loop_.run(client_->imageInspect(ctx(), "orvane-enginetest/none:1")))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().code(), core::Errc::kNotFound) << c.result.error().message();
    EXPECT_FALSE(c.result.error().message().empty());
  }
}

TEST_F(EngineIntegration, WaitDeliversExitCodeAndEndsWithTheContext) {
  // The process may have ended before the wait reaches the engine. The wait must then still
  // deliver its code, 7.
  std::string id = create("wait", {"sh", "-c", "exit 7"});
  must(loop_.run(client_->containerStart(ctx(), id)), "start");
  auto result = must(loop_.run(client_->containerWait(ctx(), id)), "wait");
  EXPECT_EQ(result.status_code, 7);
  EXPECT_TRUE(result.error.empty());

  std::string sleeper = startSleeper("wait-sleeper");
  // 300 ms is far less than the 30 seconds of the sleeper, so the deadline ends the wait, not the
  // exit of the process.
  auto short_ctx = Context::background().withTimeout(300ms);
  auto cut = loop_.run(client_->containerWait(short_ctx, sleeper));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code(), core::Errc::kDeadlineExceeded);
  // Cancelled before the call begins, which covers the case where there is nothing to interrupt.
  // The code must differ from that of an expired deadline.
  auto cancelled_ctx = Context::background().withCancel();
  cancelled_ctx.cancel();
  auto cancelled = loop_.run(client_->containerWait(cancelled_ctx, sleeper));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code(), core::Errc::kCancelled);
  // The container was left alone.
  auto still = must(loop_.run(client_->containerInspect(ctx(), sleeper)), "inspect sleeper");
  EXPECT_TRUE(still.state.running);
}

TEST_F(EngineIntegration, LogsTailAndStreamsAreSeparated) {
  std::string lines =
      create("logs-lines", {"sh", "-c", "for i in $(seq 1 20); do echo out$i; done"});
  std::string both = create("logs-both", {"sh", "-c", "echo to-out; echo to-err >&2"});
  std::string tty = create("logs-tty", {"sh", "-c", "echo tty-line"}, {}, /*tty=*/true);
  // Waiting for each exit first means that the logs are complete when read, and that the streams
  // end by themselves.
  for (const auto& id : {lines, both, tty}) {
    must(loop_.run(client_->containerStart(ctx(), id)), "start");
    must(loop_.run(client_->containerWait(ctx(), id)), "wait");
  }

  LogsOptions tail3;
  tail3.tail = 3;
  std::vector<StreamFrame> frames;
  // Copies each frame, because the sink receives a reference and the checks run after the call.
  // Returning ok lets the stream go on. The sink is shared, so frames is cleared before each
  // further use.
  FrameSink sink = [&frames](const StreamFrame& f) -> Result<void> {
    frames.push_back(f);
    return core::ok();
  };
  must(loop_.run(client_->containerLogs(ctx(), lines, tail3, sink)), "logs tail");
  std::string text;
  // Payloads are joined before comparing: how many frames the engine uses for the three lines
  // isn't part of the check.
  for (const auto& f : frames) {
    EXPECT_EQ(f.kind, StreamKind::kStdout);
    text += f.data;
  }
  EXPECT_EQ(text, "out18\nout19\nout20\n");

  frames.clear();
  LogsOptions everything;
  must(loop_.run(client_->containerLogs(ctx(), both, everything, sink)), "logs both");
  std::string out, err;
  for (const auto& f : frames) (f.kind == StreamKind::kStderr ? err : out) += f.data;
  EXPECT_EQ(out, "to-out\n");
  EXPECT_EQ(err, "to-err\n");

  // The limit of 1 MiB lies far above the output: nine lines of 5 bytes and eleven of 6 make 111
  // bytes, so nothing is cut.
  auto all = must(loop_.run(client_->containerLogsText(ctx(), lines, everything, 1 << 20)), "text");
  EXPECT_FALSE(all.truncated);
  EXPECT_THAT(all.text, ::testing::StartsWith("out1\nout2\n"));
  // The limit keeps the end of the log, not its start. Twelve bytes are exactly the last two lines
  // of six bytes each, "out19\n" and "out20\n".
  auto cut = must(loop_.run(client_->containerLogsText(ctx(), lines, everything, 12)), "cut");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, "out19\nout20\n");

  frames.clear();
  must(loop_.run(client_->containerLogs(ctx(), tty, everything, sink)), "logs tty");
  std::string raw;
  // With a terminal the engine sends bytes without frame headers and can't separate the two
  // outputs, so every piece is kRaw. The terminal also turns "\n" into "\r\n".
  for (const auto& f : frames) {
    EXPECT_EQ(f.kind, StreamKind::kRaw);
    raw += f.data;
  }
  EXPECT_EQ(raw, "tty-line\r\n");
}

// Gathers what one exec produced, so that the coroutine can return it whole and the test can check
// it outside.
struct ExecOutcome {
  std::string out;
  std::string err;
  std::vector<StreamKind> kinds;
  ExecInspect inspect;
};

// The parameters are taken by value because a coroutine suspends: its frame then owns the client
// pointer, context and name for as long as it runs. Errors travel back in the result, since ASSERT
// macros use a plain return, which a coroutine doesn't allow.
Task<Result<ExecOutcome>> execRoundTrip(std::shared_ptr<Client> client, Context ctx,
                                        std::string container) {
  ExecConfig cfg;
  cfg.cmd = {"sh", "-c", "cat; echo to-stderr >&2; exit 3"};
  cfg.attach_stdin = true;
  auto id = co_await client->execCreate(ctx, container, std::move(cfg));
  if (!id) co_return core::fail(id.error());
  // The last argument says whether the stream is a terminal and has to agree with cfg.tty, which
  // is unset here. It decides whether the bytes are read as frames.
  auto stream = co_await client->execStartAttached(ctx, *id, false);
  if (!stream) co_return core::fail(stream.error());
  auto wrote = co_await (*stream)->write(ctx, "hello from stdin\n");
  if (!wrote) co_return core::fail(wrote.error());
  // cat reads until the end of its input. Without this half close it would wait on, and neither
  // the stderr line nor the exit would follow. The reading side stays open.
  auto closed = (*stream)->closeWrite();
  if (!closed) co_return core::fail(closed.error());
  ExecOutcome outcome;
  for (;;) {
    // Three outcomes: an error, a frame, or an empty optional for the regular end of the stream.
    auto frame = co_await (*stream)->readFrame(ctx);
    if (!frame) co_return core::fail(frame.error());
    if (!*frame) break;
    outcome.kinds.push_back((*frame)->kind);
    ((*frame)->kind == StreamKind::kStderr ? outcome.err : outcome.out) += (*frame)->data;
  }
  // The stream ended with the process; its exit code is visible once the engine noticed.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Asks again every 20 ms. When the deadline passes, the last answer is returned with running
  // still true, so the test fails on its checks instead of hanging.
  for (;;) {
    auto inspected = co_await client->execInspect(ctx, *id);
    if (!inspected) co_return core::fail(inspected.error());
    outcome.inspect = *inspected;
    if (!inspected->running || std::chrono::steady_clock::now() > deadline) break;
    co_await ctx.sleep(20ms);
  }
  co_return outcome;
}

TEST_F(EngineIntegration, HijackedExecCarriesStdinStdoutStderrAndExitCode) {
  std::string id = startSleeper("exec");
  auto outcome = must(loop_.run(execRoundTrip(client_, ctx(), id)), "exec round trip");
  EXPECT_EQ(outcome.out, "hello from stdin\n");
  EXPECT_EQ(outcome.err, "to-stderr\n");
  // One entry per frame, not per change of kind, so this also expects each output in a single
  // frame. The order is certain because the shell writes to stderr after cat has finished.
  EXPECT_THAT(outcome.kinds, ::testing::ElementsAre(StreamKind::kStdout, StreamKind::kStderr));
  EXPECT_FALSE(outcome.inspect.running);
  ASSERT_TRUE(outcome.inspect.exit_code.has_value());
  EXPECT_EQ(*outcome.inspect.exit_code, 3);
  EXPECT_EQ(outcome.inspect.container_id, id);
}

// The same path as execRoundTrip with a terminal. Here `read line` returns at the newline, so the
// command ends without the input being closed.
Task<Result<std::string>> ttyExec(std::shared_ptr<Client> client, Context ctx,
                                  std::string container) {
  ExecConfig cfg;
  cfg.cmd = {"sh", "-c", "read line; echo got-$line"};
  cfg.attach_stdin = true;
  cfg.tty = true;
  auto id = co_await client->execCreate(ctx, container, std::move(cfg));
  if (!id) co_return core::fail(id.error());
  // True to match cfg.tty above; the check after it makes sure that the stream remembers this.
  auto stream = co_await client->execStartAttached(ctx, *id, true);
  if (!stream) co_return core::fail(stream.error());
  if (!(*stream)->tty()) co_return core::fail(core::Errc::kUnknown, "stream not marked tty");
  auto wrote = co_await (*stream)->write(ctx, "abc\n");
  if (!wrote) co_return core::fail(wrote.error());
  auto closed = (*stream)->closeWrite();  // a no-op for TTY streams: the attach goes on
  if (!closed) co_return core::fail(closed.error());
  std::string all;
  for (;;) {
    auto frame = co_await (*stream)->readFrame(ctx);
    if (!frame) co_return core::fail(frame.error());
    if (!*frame) break;
    // Any other kind would mean that the raw bytes were taken for frame headers.
    if ((*frame)->kind != StreamKind::kRaw) co_return core::fail(core::Errc::kUnknown, "framed");
    all += (*frame)->data;
  }
  co_return all;
}

TEST_F(EngineIntegration, TtyExecIsRawAndIgnoresHalfClose) {
  std::string id = startSleeper("exec-tty");
  auto all = must(loop_.run(ttyExec(client_, ctx(), id)), "tty exec");
  // The reply proves that the output still arrived after closeWrite. Its line end is "\r\n"
  // because it passed through the terminal.
  EXPECT_THAT(all, HasSubstr("got-abc\r\n"));
  EXPECT_THAT(all, HasSubstr("abc\r\n"));  // the terminal echoes the input
}

TEST_F(EngineIntegration, DetachedExecRunsOnAndArchiveReadsItsFile) {
  std::string id = startSleeper("exec-detach");
  ExecConfig cfg;
  cfg.cmd = {"sh", "-c", "echo detached-run > /tmp/marker"};
  // Nobody reads the output of a detached exec, so nothing is attached. Its effect is observed
  // through the file it writes.
  cfg.attach_stdout = false;
  cfg.attach_stderr = false;
  std::string exec_id = must(loop_.run(client_->execCreate(ctx(), id, cfg)), "exec create");
  must(loop_.run(client_->execStartDetached(ctx(), exec_id)), "exec start detached");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  ExecInspect inspected;
  // The start returns before the command is done, and an exec without an exit code may be reported
  // in between. So the loop goes on until it isn't running and has a code, or 5 seconds pass.
  do {
    inspected = must(loop_.run(client_->execInspect(ctx(), exec_id)), "exec inspect");
  } while ((inspected.running || !inspected.exit_code) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(inspected.running);
  // An empty optional compares unequal to 0, so this also fails when no exit code was reported.
  EXPECT_EQ(inspected.exit_code, 0);
  // Read after the exec has ended, so the file is complete. An archive of a single file names it
  // by its last path component, "marker".
  auto archive = must(loop_.run(client_->copyFromContainer(ctx(), id, "/tmp/marker")), "archive");
  EXPECT_EQ(archive.stat.name, "marker");
  auto entries = must(readTar(archive.tar), "read tar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "marker");
  EXPECT_EQ(entries[0].data, "detached-run\n");
}

TEST_F(EngineIntegration, ArchiveRoundTripInMemoryAndStreamed) {
  // The archive calls work on the container's file system and need no running process.
  std::string id = create("archive", {"true"});  // created, never started
  std::vector<TarEntry> in(3);
  in[0].name = "tool";
  in[0].data = "#!/bin/sh\necho tool\n";
  in[0].mode = 0755;
  in[1].name = "conf/";
  in[1].type = TarEntryType::kDirectory;
  in[1].mode = 0755;
  in[2].name = "conf/a.txt";
  // The length is given because the text holds a zero byte, where a plain literal would end: 6 + 1
  // + 4 + 1 = 12 bytes. The last byte, 0xff, isn't valid UTF-8, so the content must pass through
  // as raw bytes.
  in[2].data = std::string("binary\0data\xff", 12);
  std::string tar = must(buildTar(in), "build tar");
  must(loop_.run(client_->copyToContainer(ctx(), id, "/usr/local/bin", tar)), "copy to");

  auto tool = must(loop_.run(client_->copyFromContainer(ctx(), id, "/usr/local/bin/tool")), "tool");
  EXPECT_EQ(tool.stat.name, "tool");
  EXPECT_EQ(tool.stat.size, static_cast<std::int64_t>(in[0].data.size()));
  auto tool_entries = must(readTar(tool.tar), "read tool");
  ASSERT_EQ(tool_entries.size(), 1u);
  EXPECT_EQ(tool_entries[0].data, in[0].data);
  // The mask limits the check to the permission bits, whatever else the mode field carries.
  EXPECT_EQ(tool_entries[0].mode & 0777, 0755u);

  auto conf = must(loop_.run(client_->copyFromContainer(ctx(), id, "/usr/local/bin/conf")), "conf");
  auto conf_entries = must(readTar(conf.tar), "read conf");
  // Directories are filtered out and files keyed by name, so neither the order of entries nor the
  // entry for "conf/" matters. Names start at the requested directory: "conf/a.txt", without
  // "/usr/local/bin".
  std::map<std::string, std::string> files;
  for (const auto& e : conf_entries) {
    if (e.type == TarEntryType::kFile) files[e.name] = e.data;
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"conf/a.txt", in[2].data}}));

  // Streamed: a host directory with a 3 MiB file goes up chunked and comes back piece by piece.
  char tmpl[] = "/tmp/orvane-enginetest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::filesystem::create_directories(dir / "payload" / "sub");
  // The 17 extra bytes make the size no multiple of the 512-byte tar block, so the padding after
  // the content has to be right. The fixed seed gives the same bytes in each run.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(42);
  for (auto& ch : big) ch = static_cast<char>(rng());
  {
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before they are archived.
    std::ofstream(dir / "payload" / "big.bin", std::ios::binary) << big;
    std::ofstream(dir / "payload" / "sub" / "small.txt") << "small\n";
  }
  // The first part is the path on the host, the second the name inside the archive. The temporary
  // directory's own name thus doesn't appear in the container.
  auto source = must(tarHostPaths({HostTarItem{(dir / "payload").string(), "payload"}}), "source");
  must(loop_.run(client_->copyToContainerStream(ctx(), id, "/tmp", source)), "copy stream");
  std::string back;
  std::size_t pieces = 0;
  // Receives the archive as views that are copied at once. The count shows that the data didn't
  // arrive as a single block.
  std::function<Result<void>(std::string_view)> collect =
      [&](std::string_view piece) -> Result<void> {
    back.append(piece);
    ++pieces;
    return core::ok();
  };
  auto stat = must(loop_.run(client_->copyFromContainerStream(ctx(), id, "/tmp/payload", collect)),
                   "from stream");
  EXPECT_EQ(stat.name, "payload");
  EXPECT_GT(pieces, 1u);
  // Explicit limits for reading back: 64 << 20 is 67,108,864 bytes, well above this archive of a
  // little over 3 MiB.
  auto back_entries = must(readTar(back, ReadTarLimits{1000, 64ull << 20}), "read back");
  files.clear();
  for (const auto& e : back_entries) {
    if (e.type == TarEntryType::kFile) files[e.name] = e.data;
  }
  ASSERT_EQ(files.size(), 2u);
  // Compared with == inside EXPECT_TRUE so that a difference doesn't print megabytes of binary
  // data.
  EXPECT_TRUE(files["payload/big.bin"] == big) << "big file differs";
  EXPECT_EQ(files["payload/sub/small.txt"], "small\n");
  std::filesystem::remove_all(dir);

  // The container exists and just the path doesn't; this gives the same code as an unknown
  // container.
  auto missing = loop_.run(client_->copyFromContainer(ctx(), id, "/no/such/path"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), core::Errc::kNotFound);

  json::object ro;
  // With a read-only root file system the engine refuses the copy. The archive is the one accepted
  // earlier, so the cause lies in the container and not in the data.
  ro["ReadonlyRootfs"] = true;
  std::string readonly = create("archive-ro", {"true"}, ro);
  auto refused = loop_.run(client_->copyToContainer(ctx(), readonly, "/usr/local/bin", tar));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("container rootfs is marked read-only"));
}

TEST_F(EngineIntegration, OneShotStatsHaveMemoryUsage) {
  std::string id = startSleeper("stats");
  // The call returns the engine's JSON as text. The container has to be running, as a stopped one
  // has no memory usage to report.
  std::string body = must(loop_.run(client_->containerStatsOneShot(ctx(), id)), "stats");
  auto v = json::parse(body);
  ASSERT_TRUE(v.is_object());
  // at throws if memory_stats is absent, while if_contains gives a null pointer, which lets the
  // next check print the whole body.
  const auto* usage = v.as_object().at("memory_stats").as_object().if_contains("usage");
  ASSERT_NE(usage, nullptr) << body;
  EXPECT_TRUE(usage->is_number());
  // JSON may hold the number as a signed, unsigned or floating value; to_number converts each of
  // them.
  EXPECT_GT(usage->to_number<double>(), 0.0);
}

TEST_F(EngineIntegration, NetworkCreateInspectListRemove) {
  NetworkCreateOptions opts;
  opts.name = name("net");
  opts.internal = true;
  opts.labels = {{kLabel, run_id_}, {"orvane.network", "job"}};
  std::string id = must(loop_.run(client_->networkCreate(ctx(), opts)), "create network");
  // A copy with a longer name that contains the first one whole: "...-net" is part of
  // "...-net-old". The name filter below depends on this overlap.
  NetworkCreateOptions longer = opts;
  longer.name = name("net-old");
  longer.internal = false;
  std::string longer_id = must(loop_.run(client_->networkCreate(ctx(), longer)), "create longer");

  auto n = must(loop_.run(client_->networkInspect(ctx(), id)), "inspect network");
  EXPECT_EQ(n.id, id);
  EXPECT_EQ(n.name, opts.name);
  EXPECT_EQ(n.driver, "bridge");
  EXPECT_TRUE(n.internal);
  EXPECT_FALSE(n.enable_ipv6);
  EXPECT_EQ(n.labels.at("orvane.network"), "job");
  EXPECT_FALSE(
      must(loop_.run(client_->networkInspect(ctx(), longer_id)), "inspect longer").internal);

  // The engine's name filter matches parts of names: both come back.
  Filters by_name;
  by_name["name"] = {opts.name};
  auto listed = must(loop_.run(client_->networkList(ctx(), by_name)), "list");
  // A set, because the order in which the engine lists networks isn't fixed. The run id inside the
  // names keeps out networks of others.
  std::set<std::string> names;
  for (const auto& e : listed) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{opts.name, longer.name}));

  // The same options again: the name is taken, and the engine must refuse rather than create a
  // second network with it.
  auto dup = loop_.run(client_->networkCreate(ctx(), opts));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().code(), core::Errc::kConflict);

  must(loop_.run(client_->networkRemove(ctx(), opts.name)), "remove by name");
  must(loop_.run(client_->networkRemove(ctx(), longer_id)), "remove by id");
  // The first network was removed by name, so its id must be unknown now as well.
  auto gone = loop_.run(client_->networkRemove(ctx(), id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), core::Errc::kNotFound);
}

// A forwarder from a unix socket of its own to the engine's that counts the connections a
// client opens through it: how many it accepted and how many are still open.
class CountingForwarder {
 public:
  // Stores just the paths. Nothing is opened until start, which can report a failure as text where
  // a constructor couldn't.
  CountingForwarder(std::string listen_path, std::string engine_path)
      : listen_path_(std::move(listen_path)), engine_path_(std::move(engine_path)) {}
  // The order matters. One byte in the pipe wakes all threads: nobody reads it, so it stays
  // visible to every poll. The acceptor is joined first because it adds to relays_; then the
  // relays; and the descriptors are closed when no thread uses them any more.
  ~CountingForwarder() {
    if (stop_[1] >= 0) {
      const char c = 'x';
      (void)!::write(stop_[1], &c, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : relays_) t.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(listen_path_.c_str());
  }

  // Listens and starts accepting; an empty text on success, else what failed.
  std::string start() {
    // Descriptors go straight into members, so the destructor closes those already opened when a
    // later step fails. The thread starts last, once the socket listens.
    if (::pipe(stop_) != 0) return "pipe failed";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unixAddress(listen_path_);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      return fmt::format("cannot listen on {}: {}", listen_path_, std::strerror(errno));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  // The counters are atomic because the test reads them while the acceptor and relay threads
  // change them.
  int accepted() const { return accepted_.load(); }
  int open() const { return open_.load(); }

 private:
  static sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that exceeds the fixed array and still ends it with a zero byte.
    // Callers need a short path, such as one directly below /tmp.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }

  void acceptLoop() {
    for (;;) {
      // Waits without a timeout for a new client or for the stop byte. A blocking accept alone
      // couldn't be woken by the destructor.
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      // Counted before the relay starts. A client that has received an answer through the
      // forwarder is therefore already included in both numbers.
      ++accepted_;
      ++open_;
      // The descriptor is captured by value, since the local variable is gone by the time the
      // thread runs. From here on the relay owns it and closes it.
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  // write may take less than it was given: if 60 of 100 bytes are accepted, the pointer moves by
  // 60 and the other 40 go out in the next round. A call interrupted by a signal is repeated.
  static bool writeAll(int fd, const char* data, ssize_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, static_cast<std::size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= w;
    }
    return true;
  }

  // Copies both ways until either side ends, then closes both.
  void relay(int client) {
    // Each accepted client gets an engine connection of its own, so the counts match those a
    // direct client would cause. If connecting fails, the loop is skipped and the client is closed
    // at once.
    const int engine = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unixAddress(engine_path_);
    if (engine >= 0 && ::connect(engine, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::vector<char> buf(64 * 1024);
      bool done = false;
      while (!done) {
        pollfd fds[3] = {{client, POLLIN, 0}, {engine, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2 && !done; ++i) {
          // Any event leads to a read, also a hangup, where read returns 0 or an error and so ends
          // the relay.
          if (fds[i].revents == 0) continue;
          const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
          // 1 - i is the other side: data from the client (0) goes to the engine (1) and back. A
          // half close isn't passed on; the end of one direction ends both.
          done = n <= 0 || !writeAll(fds[1 - i].fd, buf.data(), n);
        }
      }
    }
    if (engine >= 0) ::close(engine);
    ::close(client);
    // Lowered after both descriptors are closed, so open() reaching 0 means that the relayed
    // connections are really gone.
    --open_;
  }

  std::string listen_path_;
  std::string engine_path_;
  int listen_fd_ = -1;
  // Index 0 is the end the threads poll, index 1 the end the destructor writes to. -1 marks a
  // descriptor that was not opened.
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor thread only, joined after it
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

// Polls `done` until it holds or 5 s pass.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns true at once. The
  // steady clock isn't affected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(EngineIntegration, ConnectionsAreReusedAndClosedAtShutdown) {
  // A client of its own that reaches the engine through a forwarder counting its connections.
  const std::string id = startSleeper("pool");
  ClientOptions opts = must(optionsFromEnvironment(), "engine address");
  // The forwarder connects through unix sockets, so an engine at another kind of address can't be
  // tested this way. The prefix is seven characters long, hence substr(7) for the path.
  if (!opts.host.starts_with("unix://")) GTEST_SKIP() << "the engine is not on a unix socket";
  const std::string engine_path = opts.host.substr(7);
  char tmpl[] = "/tmp/engine-pool-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // An optional, so that the forwarder can be stopped by reset before its directory is removed. It
  // is built in place because its atomic counters make it impossible to move.
  std::optional<CountingForwarder> forwarder;
  forwarder.emplace((dir / "engine.sock").string(), engine_path);
  const std::string started = forwarder->start();
  ASSERT_EQ(started, "") << started;
  opts.host = "unix://" + (dir / "engine.sock").string();
  auto client = must(Client::create(opts), "client through the forwarder");

  // The loop is a parameter because the pool under test belongs to an io_context: the same calls
  // on another loop must behave differently.
  const auto inspectRunning = [&](Loop& loop, int times) {
    for (int i = 0; i < times; ++i) {
      auto c = must(loop.run(client->containerInspect(ctx(), id)), "inspect");
      EXPECT_TRUE(c.state.running);
    }
  };

  // Calls one after the other on one io_context share one pooled connection.
  inspectRunning(loop_, 10);
  // Ten requests and one accepted connection: without reuse the count would be 10. It is still
  // open because the client keeps it for the next call.
  EXPECT_EQ(forwarder->accepted(), 1);
  EXPECT_EQ(forwarder->open(), 1);

  // Dropping the idle connections closes them; the next call opens a fresh one, which is then
  // reused in turn.
  client->closeIdleConnections();
  // The close reaches the relay thread a moment later, so the count is polled instead of read
  // once.
  EXPECT_TRUE(eventually([&] { return forwarder->open() == 0; }))
      << forwarder->open() << " connection(s) still open";
  inspectRunning(loop_, 5);
  // One connection from the first round plus one new one. Five more requests didn't raise it
  // further.
  EXPECT_EQ(forwarder->accepted(), 2);

  // Another io_context has a pool of its own, closed when that io_context goes away at
  // shutdown; the first one's idle connection stays.
  {
    // The inner scope decides when this loop, and its io_context with it, is destroyed. The checks
    // inside see both pools alive: three connections accepted so far, two of them open.
    Loop other;
    inspectRunning(other, 5);
    EXPECT_EQ(forwarder->accepted(), 3);
    EXPECT_EQ(forwarder->open(), 2);
  }
  // Falls from 2 to 1, not to 0: destroying one io_context must not touch the connection that
  // belongs to loop_.
  EXPECT_TRUE(eventually([&] { return forwarder->open() == 1; }))
      << forwarder->open() << " connection(s) open after the io_context went away";
  client->closeIdleConnections();
  EXPECT_TRUE(eventually([&] { return forwarder->open() == 0; }));

  // Joins the forwarder's threads and unlinks its socket before the directory around it goes. The
  // error_code form below keeps a failed removal from failing the test.
  forwarder.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace agent::docker::engine
