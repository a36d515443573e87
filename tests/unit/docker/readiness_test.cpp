// Connection info and the service-readiness wait: probe targets of connection maps, value
// reading, the inference annotation, the progress text, the wait itself against real HTTP
// servers on 127.0.0.1, and the connection info of a real container on the Docker engine
// (skipped, or failed under CI=true, when no engine answers or the test image is missing).

#include "docker/readiness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/http_server.hpp"
#include "core/log.hpp"
#include "docker/container_create.hpp"
#include "docker/executor.hpp"
#include "docker/networks.hpp"
#include "unit/docker/container_engine_support.hpp"
#include "unit/docker/executor_engine_fixture.hpp"
#include "unit/io_threads.hpp"

namespace agent::docker {
namespace {

using agent::testing::IoThreads;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Follows a connection map from its making to its use: ports of a job or container become map
// entries, entries become probe targets, and the wait probes those targets until one answers as
// required. Table tests cover the pure steps. The wait tests put scripted HTTP servers behind the
// targets and count requests, source calls and progress texts, which shows the order of steps
// without depending on exact timing. The engine tests build the map from real containers and run
// the same wait on it. This helper turns literal JSON into such a map and throws if the text is
// not an object.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// Makes a failed comparison readable: one line per target with its mode, or "(none)" so that an
// empty list does not print as nothing.
std::string describe(const std::vector<ProbeTarget>& targets) {
  std::string out;
  for (const auto& t : targets) {
    out += t.url;
    out += t.strict200 ? " (strict)\n" : " (lenient)\n";
  }
  return out.empty() ? "(none)" : out;
}

// --- connection values ---------------------------------------------------------------------

TEST(ReadinessConnString, ReadsEveryValueKindAsText) {
  // The big number is 2^64 - 1, which does not fit a signed 64-bit integer, so the unsigned kind
  // is covered as well. The whole double must lose its fraction to be usable as a port.
  const json::object conn = obj(R"({
    "null": null, "text": "  8000 \t", "blank": "   ", "int": 49153, "neg": -7,
    "big": 18446744073709551615, "whole": 8000.0, "frac": 1.5, "yes": true, "no": false,
    "list": [1, "a"], "map": {"k": 2}})");
  struct Case {
    const char* key;
    const char* want;
  };
  // An absent key, null and blank text all read as "", so callers can test for emptiness alone.
  // Lists and maps come back as compact JSON.
  const std::vector<Case> cases = {
      {"absent", ""},
      {"null", ""},
      {"text", "8000"},
      {"blank", ""},
      {"int", "49153"},
      {"neg", "-7"},
      {"big", "18446744073709551615"},
      {"whole", "8000"},
      {"frac", "1.5"},
      {"yes", "true"},
      {"no", "false"},
      {"list", R"([1,"a"])"},
      {"map", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(connString(conn, c.key), c.want);
    EXPECT_EQ(connString(&conn, c.key), c.want);
  }
  // A null map reads like a map without the key.
  const json::object* none = nullptr;
  EXPECT_EQ(connString(none, "text"), "");
}

TEST(ReadinessConn, RequiresModelReadyOnlyForInferencePorts) {
  struct Case {
    const char* conn;
    bool want;
  };
  // A job counts as serving a model when its service port is 8000 or 11434, when one of those
  // ports has a non-empty host mapping, or when it is marked as unpublished. The service port may
  // be a number or padded text. An empty mapping does not count.
  const std::vector<Case> cases = {
      {R"({"service_port": "8000"})", true},
      {R"({"service_port": "11434"})", true},
      {R"({"service_port": 8000})", true},
      {R"({"service_port": " 11434 "})", true},
      {R"({"service_port": "8080"})", false},
      {R"({"port_8000/tcp": "49153"})", true},
      {R"({"port_11434/tcp": "49154"})", true},
      {R"({"port_8000/tcp": ""})", false},
      {R"({"_unpublished_inference": "8000"})", true},
      {R"({"port_7681/tcp": "40001", "port_7681": "40001"})", false},
      {R"({"port_8080/tcp": "40002"})", false},
      {R"({"job_id": "j", "access_mode": "platform_proxy"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    EXPECT_EQ(requiresModelReady(obj(c.conn)), c.want);
  }
}

TEST(ReadinessConn, HostNetworkIsHostOrEndsWithColonHost) {
  struct Case {
    const char* mode;
    bool want;
  };
  // The value is trimmed and compared without regard to case. "myhost" fails because "host" must
  // be the whole value or follow a colon, and "host:x" because the colon comes after it.
  const std::vector<Case> cases = {
      {"host", true},         {"HOST", true},
      {" Host ", true},       {"container:host", true},
      {"Service:HOST", true}, {"container:abc", false},
      {"bridge", false},      {"myhost", false},
      {"host:x", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    json::object conn;
    conn["_network_mode"] = c.mode;
    EXPECT_EQ(isHostNetwork(conn), c.want);
  }
  // A map without the key counts as not host-networked.
  EXPECT_FALSE(isHostNetwork(json::object{}));
}

TEST(ReadinessProbeTargets, InferenceProbesListTagsFirstForOllama) {
  // The order matters: the targets are tried in sequence, and the first good answer ends the
  // attempt.
  EXPECT_EQ(inferenceProbes("10.1.2.3", "11434"),
            (std::vector<ProbeTarget>{{"http://10.1.2.3:11434/api/tags", true},
                                      {"http://10.1.2.3:11434/v1/models", true}}));
  EXPECT_EQ(inferenceProbes("10.1.2.3", "8000"),
            (std::vector<ProbeTarget>{{"http://10.1.2.3:8000/v1/models", true}}));
  // A port other than 11434 gets the /v1/models probe alone, even when it is not one of the two
  // known inference ports.
  EXPECT_EQ(inferenceProbes("10.1.2.3", "9000"),
            (std::vector<ProbeTarget>{{"http://10.1.2.3:9000/v1/models", true}}));
  // A missing host or port gives no target rather than a malformed URL.
  EXPECT_THAT(inferenceProbes("", "8000"), IsEmpty());
  EXPECT_THAT(inferenceProbes("10.1.2.3", ""), IsEmpty());
}

TEST(ReadinessProbeTargets, TargetsFollowTheJobsPorts) {
  struct Case {
    const char* name;
    const char* conn;
    std::vector<ProbeTarget> want;
  };
  // Two choices meet in these rows. The address is loopback with the host port for a published
  // port, the container IP for an unpublished one, and loopback with the container port under host
  // networking. The paths follow the service port: an 11434 service reached through the 8000
  // mapping on host port 49170 is still asked for /api/tags there. An unpublished port with no
  // usable address gives no target.
  const std::vector<Case> cases = {
      {"vLLM-style port with an engine-chosen host port",
       R"({"port_8000/tcp": "49153", "service_port": "8000", "_container_ip": "172.18.0.2"})",
       {{"http://127.0.0.1:49153/v1/models", true}}},
      {"mapping alone makes an inference job",
       R"({"port_8000/tcp": "49153"})",
       {{"http://127.0.0.1:49153/v1/models", true}}},
      {"numeric host port",
       R"({"port_8000/tcp": 49153})",
       {{"http://127.0.0.1:49153/v1/models", true}}},
      {"Ollama port",
       R"({"port_11434/tcp": "49160", "service_port": "11434"})",
       {{"http://127.0.0.1:49160/api/tags", true}, {"http://127.0.0.1:49160/v1/models", true}}},
      {"Ollama service reached through the 8000 mapping",
       R"({"service_port": "11434", "port_8000/tcp": "49170"})",
       {{"http://127.0.0.1:49170/api/tags", true}, {"http://127.0.0.1:49170/v1/models", true}}},
      {"unpublished 8000 on the container IP",
       R"({"service_port": "8000", "_unpublished_inference": "8000",
           "_container_ip": "172.18.0.2", "_network_mode": "orvane-job-abc"})",
       {{"http://172.18.0.2:8000/v1/models", true}}},
      {"unpublished 11434 on the container IP",
       R"({"service_port": "11434", "_unpublished_inference": "11434",
           "_container_ip": "172.18.0.3"})",
       {{"http://172.18.0.3:11434/api/tags", true}, {"http://172.18.0.3:11434/v1/models", true}}},
      {"unpublished inference without a service port",
       R"({"_unpublished_inference": "11434", "_container_ip": "172.18.0.4"})",
       {{"http://172.18.0.4:11434/api/tags", true}, {"http://172.18.0.4:11434/v1/models", true}}},
      {"unpublished inference with host networking",
       R"({"service_port": "8000", "_unpublished_inference": "8000", "_network_mode": "host",
           "_container_ip": "172.18.0.2"})",
       {{"http://127.0.0.1:8000/v1/models", true}}},
      {"unpublished inference sharing a host-networked container",
       R"({"service_port": "11434", "_unpublished_inference": "11434",
           "_network_mode": "container:host"})",
       {{"http://127.0.0.1:11434/api/tags", true}, {"http://127.0.0.1:11434/v1/models", true}}},
      {"unpublished inference without an address",
       R"({"service_port": "8000", "_unpublished_inference": "8000",
           "_network_mode": "orvane-job-abc"})",
       {}},
      {"host port 8000 without a port_8000/tcp mapping",
       R"({"service_port": "8000", "port_11434/tcp": "8000", "_container_ip": "10.0.0.5"})",
       {{"http://10.0.0.5:8000/v1/models", true}}},
      {"host port 11434 of an Ollama job without a port_11434/tcp mapping",
       R"({"service_port": "11434", "port_8000/tcp": "11434", "_container_ip": "10.0.0.6"})",
       {{"http://10.0.0.6:11434/api/tags", true}, {"http://10.0.0.6:11434/v1/models", true}}},
      {"web terminal relay port",
       R"({"port_7681/tcp": "40001", "port_7681": "40001", "_container_ip": "172.18.0.2"})",
       {{"http://127.0.0.1:40001/", false}}},
      {"inference wins over the web terminal",
       R"({"port_8000/tcp": "49153", "port_7681/tcp": "40001"})",
       {{"http://127.0.0.1:49153/v1/models", true}}},
      {"other service port", R"({"service_port": "8080", "port_8080/tcp": "40003"})", {}},
      {"nothing to probe", R"({"job_id": "j", "access_mode": "platform_proxy"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object conn = obj(c.conn);
    // The pointer overload is used so that a missing map can be passed too, as the last check
    // does.
    const auto got = probeTargetsFromConn(&conn);
    EXPECT_EQ(got, c.want) << describe(got);
  }
  EXPECT_THAT(probeTargetsFromConn(nullptr), IsEmpty());
}

TEST(ReadinessProbeTargets, ContainerProbesChooseThePort) {
  // Only the address is in this map, so the ports in the expected URLs come from the other
  // arguments.
  const json::object ip = obj(R"({"_container_ip": "10.9.8.7"})");
  // A service port of 8000 wins although the last argument is set.
  EXPECT_EQ(inferenceProbesOnContainer(ip, "8000", "", "49000"),
            (std::vector<ProbeTarget>{{"http://10.9.8.7:8000/v1/models", true}}));
  // Without a service port a non-empty last argument selects 11434. Its value 49000 is a host port
  // and must not appear in a URL that addresses the container.
  EXPECT_EQ(inferenceProbesOnContainer(ip, "", "", "49000"),
            (std::vector<ProbeTarget>{{"http://10.9.8.7:11434/api/tags", true},
                                      {"http://10.9.8.7:11434/v1/models", true}}));
  // 8080 is no inference port, so it is passed over and the non-empty third argument selects 8000.
  EXPECT_EQ(inferenceProbesOnContainer(ip, "8080", "49001", ""),
            (std::vector<ProbeTarget>{{"http://10.9.8.7:8000/v1/models", true}}));
  // With all three arguments empty the port comes from the mark in the map.
  const json::object unpublished =
      obj(R"({"_container_ip": "10.9.8.7", "_unpublished_inference": "11434"})");
  EXPECT_EQ(inferenceProbesOnContainer(unpublished, "", "", ""),
            (std::vector<ProbeTarget>{{"http://10.9.8.7:11434/api/tags", true},
                                      {"http://10.9.8.7:11434/v1/models", true}}));
  // Without a container address there is nothing to probe, whatever the port.
  EXPECT_THAT(inferenceProbesOnContainer(json::object{}, "8000", "", ""), IsEmpty());
}

TEST(ReadinessAnnotate, InferencePortsBecomeServicePort) {
  struct Case {
    const char* name;
    const char* conn;
    std::vector<std::string> unpublished;
    ExposedPortMap exposed;
    const char* want;
  };
  // Ports are accepted with or without "/tcp". The unpublished list is looked at before the
  // exposed ports, and a service port that is already set is never replaced; the unpublished mark
  // is still added then, so in that row the two keys name different ports. Ports other than 8000
  // and 11434 leave the map as it was.
  const std::vector<Case> cases = {
      {"unpublished 8000",
       R"({})",
       {"8000/tcp"},
       {{"8000/tcp", ""}},
       R"({"service_port": "8000", "_unpublished_inference": "8000"})"},
      {"unpublished 11434 without /tcp",
       R"({})",
       {"11434"},
       {},
       R"({"service_port": "11434", "_unpublished_inference": "11434"})"},
      {"unpublished other port", R"({})", {"9000/tcp"}, {}, R"({})"},
      {"exposed inference port, published",
       R"({"port_8000/tcp": "49153"})",
       {},
       {{"8000/tcp", ""}},
       R"({"port_8000/tcp": "49153", "service_port": "8000"})"},
      {"exposed key without protocol",
       R"({})",
       {},
       {{"11434", "11434"}},
       R"({"service_port": "11434"})"},
      {"exposed other ports", R"({})", {}, {{"7681/tcp", ""}, {"8080", ""}}, R"({})"},
      {"a set service port stays",
       R"({"service_port": "8000"})",
       {"11434/tcp"},
       {{"11434/tcp", ""}},
       R"({"service_port": "8000", "_unpublished_inference": "11434"})"},
      {"unpublished wins over exposed",
       R"({})",
       {"11434/tcp"},
       {{"8000/tcp", ""}},
       R"({"service_port": "11434", "_unpublished_inference": "11434"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object conn = obj(c.conn);
    JobSpec spec;
    spec.exposed_ports = c.exposed;
    // Changes the map in place. The comparison below does not depend on the order in which keys
    // were added.
    annotateInferenceConn(conn, c.unpublished, spec);
    EXPECT_EQ(conn, obj(c.want)) << json::serialize(conn);
  }
}

TEST(ReadinessAnnotate, FallbackNamesTheJobAndItsInferencePort) {
  JobSpec spec;
  spec.job_id = "job-fallback";
  spec.exposed_ports = {{"8000/tcp", ""}};
  EXPECT_EQ(fallbackConnectionInfo(spec),
            obj(R"({"job_id": "job-fallback", "access_mode": "platform_proxy",
                    "service_port": "8000"})"));
  // The same spec with a port that serves no model: the service port key must be missing, not
  // empty.
  spec.exposed_ports = {{"7681", ""}};
  EXPECT_EQ(fallbackConnectionInfo(spec),
            obj(R"({"job_id": "job-fallback", "access_mode": "platform_proxy"})"));
}

TEST(ReadinessProgressText, CountsWholeMinutes) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    int minutes;
  };
  // Minutes are rounded down: 59999 ms is still 0, 119 s is 1, and 2 h 59 s stays at 120.
  const std::vector<Case> cases = {
      {0ns, 0}, {59999ms, 0}, {60s, 1}, {119s, 1}, {120s, 2}, {2h, 120}, {2h + 59s, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(
        readinessProgressText(c.elapsed),
        "等待服务就绪（已等待 " + std::to_string(c.minutes) + " 分钟），此阶段按准备费率计费");
  }
}

// --- the wait against real servers ----------------------------------------------------------

// A route that answers the listed statuses in order (the last one repeats) and records what
// it was asked. 3xx answers point at /moved.
class Script {
 public:
  // At least one status is required, because next() always reads an element of the list.
  explicit Script(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  // Records the request and picks the answer by its position: with {404, 200} the first call gets
  // 404 and the second and all later ones get 200.
  int next(std::string seen) {
    // Requests arrive on the server's threads while the test reads the record from its own.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    // The request was just added, so size() - 1 is its zero-based index and cannot wrap below
    // zero.
    const std::size_t i = std::min(seen_.size() - 1, statuses_.size() - 1);
    return statuses_[i];
  }
  // Returns a copy made under the lock, so a test can compare it even while requests are still
  // coming in.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::string> seen_;
};

// Takes both arguments by value: they then live in the coroutine frame and stay valid after the
// route's lambda has returned.
asio::awaitable<core::ServerResponse> scripted(core::ServerRequest req,
                                               std::shared_ptr<Script> script) {
  const int status = script->next(req.method + " " + req.path);
  core::ServerResponse resp{status, {}, R"({"data": []})"};
  // The target of the redirect is a route that tests can serve and then find unvisited, which
  // proves that the probe did not follow it.
  if (status >= 300 && status < 400) resp.headers.emplace_back("Location", "/moved");
  co_return resp;
}

// A connection source handing out a fixed map (or none) and counting its calls. Used from the
// waiting coroutine's thread only.
struct SourceState {
  // nullopt stands for a source that has no connection map to give.
  std::optional<json::object> conn;
  int calls = 0;
};

// Counts when the coroutine runs, not when it is created, so the number equals the maps actually
// awaited. The shared pointer in the frame keeps the state alive meanwhile.
asio::awaitable<std::optional<json::object>> snapshot(std::shared_ptr<SourceState> state) {
  ++state->calls;
  co_return state->conn;
}

// The lambda shares the state with the test, which can therefore read the call count after the
// wait has ended.
ConnectionSource sourceOf(const std::shared_ptr<SourceState>& state) {
  return [state]() { return snapshot(state); };
}

// Collects what the progress callback sees. The call count of the source, stored beside each text,
// tells after which attempt the text was sent.
struct ProgressState {
  std::vector<std::string> texts;
  std::vector<int> source_calls;  // the source's call count at each progress call
  std::shared_ptr<SourceState> source;
  // Cancelled once this many progress texts arrived (0: never).
  std::size_t cancel_after = 0;
  // A copy of the context the wait runs under; cancelling the copy must reach the original.
  core::Context to_cancel;
};

asio::awaitable<void> recordProgress(std::shared_ptr<ProgressState> state, std::string text) {
  state->texts.push_back(std::move(text));
  // -1 marks a progress call for which no source was attached.
  state->source_calls.push_back(state->source ? state->source->calls : -1);
  if (state->cancel_after > 0 && state->texts.size() >= state->cancel_after) {
    // Cancels from inside the callback, so the wait finds its context ended as soon as the
    // callback returns and starts no further attempt.
    state->to_cancel.cancel();
  }
  // Without a co_ keyword in the body this would not be a coroutine and could not return an
  // awaitable.
  co_return;
}

ReadinessProgress progressOf(const std::shared_ptr<ProgressState>& state) {
  return [state](std::string text) { return recordProgress(state, std::move(text)); };
}

// Keeps the pauses to milliseconds so that many attempts fit into a test, but leaves the probe
// time-out at 2 s so that a slow machine does not turn a good answer into a failure.
ReadinessTimings fastTimings() {
  ReadinessTimings t;
  t.probe_timeout = 2s;
  t.no_target_grace = 10ms;
  t.attempt_pause = 1ms;
  return t;
}

// The waits that use this text are limited to 5 s, so the minute count in it stays 0.
const std::string kZeroMinutes = "等待服务就绪（已等待 0 分钟），此阶段按准备费率计费";

// Runs the wait on the test thread while the scripted server answers on the threads of io_. A test
// registers its routes, builds a map that names the server's port, and afterwards compares the
// requests seen with the calls of the source. The port key chosen in the map decides which paths
// are probed and how strictly.
class ReadinessWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. It is kept
    // as text because that is how most maps here hold ports.
    auto port = server_.listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = std::to_string(*port);
  }

  // The script is shared between the route and the caller. The method is a wildcard so that an
  // unexpected one would be recorded and show up in the comparison instead of being turned away by
  // the router.
  std::shared_ptr<Script> serve(core::HttpServer& server, const std::string& path,
                                std::vector<int> statuses) {
    auto script = std::make_shared<Script>(std::move(statuses));
    server.route("*", path,
                 [script](core::ServerRequest r) { return scripted(std::move(r), script); });
    return script;
  }
  std::shared_ptr<Script> serve(const std::string& path, std::vector<int> statuses) {
    return serve(server_, path, std::move(statuses));
  }

  static std::shared_ptr<SourceState> source(std::optional<json::object> conn) {
    auto s = std::make_shared<SourceState>();
    s->conn = std::move(conn);
    return s;
  }

  // Translates null pointers into empty callbacks, which lets a test leave out the source or the
  // progress. The context and the deadline are separate limits: the context ends the wait with its
  // own error, the deadline with the readiness time-out.
  ReadinessResult wait(const std::shared_ptr<SourceState>& src,
                       const std::shared_ptr<ProgressState>& progress, core::Context ctx,
                       std::chrono::steady_clock::time_point deadline,
                       ReadinessTimings timings = fastTimings(), ContainerWatch watch = {}) {
    ConnectionSource s = src ? sourceOf(src) : ConnectionSource{};
    ReadinessProgress p = progress ? progressOf(progress) : ReadinessProgress{};
    return core::runBlocking(waitForServiceReadyRefreshUntil(
        std::move(ctx), std::move(s), std::move(p), deadline, timings, std::move(watch)));
  }

  // For tests that expect success: both limits are 5 s, which only bounds a failing run.
  ReadinessResult wait(const std::shared_ptr<SourceState>& src,
                       const std::shared_ptr<ProgressState>& progress = nullptr) {
    const core::Context ctx = core::Context().withTimeout(5s);
    return wait(src, progress, ctx, std::chrono::steady_clock::now() + 5s);
  }

  // The order of these members matters: the server is built from the executor of io_, and it must
  // be destroyed before the threads it runs on.
  IoThreads io_;
  core::HttpServer server_{io_.executor()};
  std::string port_;
};

TEST_F(ReadinessWait, StrictTargetIsReadyOnlyOnStatus200) {
  // 404, redirects and server errors all keep the job warming; the redirect is not followed.
  auto models = serve("/v1/models", {404, 302, 500, 404, 301, 404, 404, 200});
  auto moved = serve("/moved", {200});
  json::object conn;
  conn["port_8000/tcp"] = port_;
  auto src = source(conn);
  auto progress = std::make_shared<ProgressState>();
  // Links the progress record to the source so that the call count at the time of the text can be
  // stored.
  progress->source = src;

  auto ready = wait(src, progress);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(models->seen().size(), 8u);
  EXPECT_THAT(models->seen(), Each(std::string("GET /v1/models")));
  EXPECT_THAT(moved->seen(), IsEmpty());
  // The connection info is taken afresh before every attempt.
  EXPECT_EQ(src->calls, 8);
  // Seven failed attempts: one progress text, after the sixth.
  EXPECT_THAT(progress->texts, ElementsAre(kZeroMinutes));
  // Recorded as 6, not 7: the text is sent before the source is asked for the seventh attempt.
  EXPECT_THAT(progress->source_calls, ElementsAre(6));
}

TEST_F(ReadinessWait, OllamaIsReadyWhenEitherEndpointAnswers200) {
  auto tags = serve("/api/tags", {500});
  // The first round gets 500 and 404 and fails. In the second /api/tags still gives 500, but
  // /v1/models gives 200, which is enough.
  auto models = serve("/v1/models", {404, 200});
  json::object conn;
  conn["port_11434/tcp"] = port_;
  auto ready = wait(source(conn));
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_THAT(tags->seen(), ElementsAre("GET /api/tags", "GET /api/tags"));
  EXPECT_THAT(models->seen(), ElementsAre("GET /v1/models", "GET /v1/models"));

  // /api/tags answering 200 ends the wait before /v1/models is asked.
  core::HttpServer other(io_.executor());
  auto other_port = other.listen("127.0.0.1", 0);
  ASSERT_TRUE(other_port) << other_port.error().message();
  auto tags_ok = serve(other, "/api/tags", {200});
  auto models_unused = serve(other, "/v1/models", {200});
  conn["port_11434/tcp"] = std::to_string(*other_port);
  auto again = wait(source(conn));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(tags_ok->seen().size(), 1u);
  EXPECT_THAT(models_unused->seen(), IsEmpty());
}

TEST_F(ReadinessWait, LenientTargetAcceptsRedirectsAndClientErrors) {
  // A server error keeps waiting; a redirect is the answer and is not followed.
  auto root = serve("/", {503, 302});
  auto moved = serve("/moved", {200});
  json::object conn;
  conn["port_7681/tcp"] = port_;
  conn["port_7681"] = port_;
  auto src = source(conn);
  auto ready = wait(src);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(root->seen().size(), 2u);
  EXPECT_THAT(moved->seen(), IsEmpty());

  // A server that knows no route answers 404, which is enough for a web terminal.
  core::HttpServer bare(io_.executor());
  auto bare_port = bare.listen("127.0.0.1", 0);
  ASSERT_TRUE(bare_port) << bare_port.error().message();
  json::object bare_conn;
  bare_conn["port_7681/tcp"] = std::to_string(*bare_port);
  auto bare_src = source(bare_conn);
  auto bare_ready = wait(bare_src);
  ASSERT_TRUE(bare_ready) << bare_ready.error().message();
  // A single source call shows that the 404 was accepted on the first attempt.
  EXPECT_EQ(bare_src->calls, 1);

  // The same 404 never satisfies a strict target.
  json::object strict;
  strict["port_8000/tcp"] = std::to_string(*bare_port);
  const core::Context ctx = core::Context().withTimeout(5s);
  // The deadline of 200 ms lies well inside the 5 s of the context, so the wait ends with the
  // readiness time-out and not with the context's error.
  auto refused = wait(source(strict), nullptr, ctx, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(refused);
  // The text names the two-hour limit even though this test passed a much shorter deadline.
  EXPECT_EQ(refused.error().message(), "service ready timeout after 2h0m0s");
}

TEST_F(ReadinessWait, JobsWithoutTargetsAreReadyAfterTheGrace) {
  struct Case {
    const char* name;
    std::optional<json::object> conn;
  };
  // None of these maps yields a target or points to an inference port, which is the condition for
  // being declared ready without a probe.
  const std::vector<Case> cases = {
      {"no map", std::nullopt},
      {"plain job", obj(R"({"job_id": "j", "access_mode": "platform_proxy"})")},
      {"other published port", obj(R"({"port_8080/tcp": "40003"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source(c.conn);
    auto ready = wait(src);
    EXPECT_TRUE(ready) << ready.error().message();
    // The map is not fetched a second time after the grace; the job counts as ready from the first
    // one.
    EXPECT_EQ(src->calls, 1);
  }

  // The grace is really waited for: a context that ends inside it ends the wait with its error.
  ReadinessTimings long_grace = fastTimings();
  // With a grace of an hour only the 100 ms context can end this wait, so an immediate success
  // would be noticed.
  long_grace.no_target_grace = 1h;
  const core::Context ctx = core::Context().withTimeout(100ms);
  auto ended =
      wait(source(std::nullopt), nullptr, ctx, std::chrono::steady_clock::now() + 5s, long_grace);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), core::Errc::kDeadlineExceeded);
  EXPECT_EQ(ended.error().message(), "context deadline exceeded");
}

TEST_F(ReadinessWait, InferenceJobWithoutTargetsWaitsUntilTheDeadline) {
  // An unpublished inference port without a container address gives no target, but the job
  // serves a model: it is never declared ready by the grace.
  auto src = source(obj(R"({"service_port": "8000", "_unpublished_inference": "8000"})"));
  // The long context leaves the 150 ms deadline as the only limit that can be reached.
  const core::Context ctx = core::Context().withTimeout(5s);
  auto r = wait(src, nullptr, ctx, std::chrono::steady_clock::now() + 150ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::Errc::kDeadlineExceeded);
  EXPECT_EQ(r.error().message(), "service ready timeout after 2h0m0s");
  // The source was asked again and again: a later map might contain the address that is missing so
  // far.
  EXPECT_GT(src->calls, 1);
}

TEST_F(ReadinessWait, PassedDeadlineTimesOutWithoutAnyAttempt) {
  auto models = serve("/v1/models", {200});
  json::object conn;
  conn["port_8000/tcp"] = port_;
  auto src = source(conn);
  const core::Context ctx = core::Context().withTimeout(5s);
  // The deadline is already one second past. It has to be checked before the first attempt, since
  // the server would answer 200 at once.
  auto r = wait(src, nullptr, ctx, std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service ready timeout after 2h0m0s");
  EXPECT_EQ(src->calls, 0);
  EXPECT_THAT(models->seen(), IsEmpty());
}

TEST_F(ReadinessWait, ProgressFollowsEverySixthFailedAttempt) {
  auto models = serve("/v1/models", {404});
  json::object conn;
  conn["port_8000/tcp"] = port_;
  auto src = source(conn);
  // withCancel makes the context cancellable from the progress callback; the time-out beneath it
  // bounds the test should the cancellation fail to arrive.
  const core::Context ctx = core::Context().withTimeout(5s).withCancel();
  auto progress = std::make_shared<ProgressState>();
  progress->source = src;
  // Three texts at one per six failed attempts means 3 * 6 = 18 attempts before the end.
  progress->cancel_after = 3;
  progress->to_cancel = ctx;

  auto r = wait(src, progress, ctx, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(r);
  // The cancellation from the third progress call ends the wait with the context's error.
  EXPECT_EQ(r.error().code(), core::Errc::kCancelled);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_THAT(progress->texts, ElementsAre(kZeroMinutes, kZeroMinutes, kZeroMinutes));
  EXPECT_THAT(progress->source_calls, ElementsAre(6, 12, 18));
  // Still 18, like the last recorded count: no attempt began after the cancellation.
  EXPECT_EQ(src->calls, 18);
  EXPECT_EQ(models->seen().size(), 18u);
}

TEST_F(ReadinessWait, EndedContextReturnsItsError) {
  json::object conn;
  conn["port_8000/tcp"] = port_;
  // The service would answer 200, so a single attempt would make the wait succeed and the test
  // fail.
  auto models = serve("/v1/models", {200});
  const core::Context cancelled = core::Context().withCancel();
  cancelled.cancel();
  auto src = source(conn);
  auto r = wait(src, nullptr, cancelled, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), core::Errc::kCancelled);
  EXPECT_EQ(src->calls, 0);
  EXPECT_THAT(models->seen(), IsEmpty());

  // A deadline that passes while the target keeps failing.
  auto failing = serve("/v1/models", {404});
  const core::Context short_ctx = core::Context().withTimeout(100ms);
  auto timed_out = wait(source(conn), nullptr, short_ctx, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code(), core::Errc::kDeadlineExceeded);
  EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");
  EXPECT_FALSE(failing->seen().empty());
}

TEST_F(ReadinessWait, MissingSourceIsRefused) {
  const core::Context ctx = core::Context().withTimeout(5s);
  // The null source becomes an empty callback, which must be refused with an error before it is
  // called.
  auto r = wait(nullptr, nullptr, ctx, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service ready: missing connection snapshot");
}

TEST_F(ReadinessWait, RefreshWaitUsesTheTwoHourDeadline) {
  auto models = serve("/v1/models", {404, 200});
  json::object conn;
  conn["port_8000/tcp"] = port_;
  auto src = source(conn);
  const core::Context ctx = core::Context().withTimeout(5s);
  // This entry point takes no deadline argument. The 5 s context bounds the test; the first
  // attempt fails on 404 and the second succeeds.
  auto r = core::runBlocking(
      waitForServiceReadyRefresh(ctx, sourceOf(src), ReadinessProgress{}, fastTimings()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(models->seen().size(), 2u);
  EXPECT_EQ(src->calls, 2);
}

// --- the container watched during the wait -------------------------------------------------

// A container watch as a test double: reports `result` after `delay`, unless its context ends
// first. Records whether it was called and how it ended.
struct FakeWatchState {
  std::chrono::milliseconds delay{0};
  // nullopt means that the watch cannot tell how the container ended.
  std::optional<std::int64_t> result;
  // Atomic because the watch may run on another thread than the test that reads these fields.
  std::atomic<int> calls{0};
  std::atomic<bool> ended_by_context{false};
};

asio::awaitable<std::optional<std::int64_t>> fakeWatch(core::Context ctx,
                                                       std::shared_ptr<FakeWatchState> state) {
  ++state->calls;
  // sleep returns false when the context ended first. That is the sign that the wait cancelled its
  // watch, and it is noted before returning.
  bool slept = co_await ctx.sleep(state->delay);
  if (!slept) {
    state->ended_by_context = true;
    co_return std::nullopt;
  }
  co_return state->result;
}

ContainerWatch watchOf(const std::shared_ptr<FakeWatchState>& state) {
  return [state](core::Context ctx) { return fakeWatch(std::move(ctx), state); };
}

TEST_F(ReadinessWait, ContainerThatStopsEndsTheWaitWithItsExitCode) {
  // A port that accepts connections but never answers: a probe there lasts its whole
  // time-out, so only the race with the watch can end the wait early.
  asio::io_context silent_io;
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  // Both routes sit on the same server, so the port key alone decides the outcome: port_8000/tcp
  // leads only to the failing path, port_11434/tcp starts with the answering one.
  auto failing = serve("/v1/models", {404});
  auto answering = serve("/api/tags", {200});

  ReadinessTimings long_pause = fastTimings();
  // After the first failed probe the wait would rest for an hour, so an end within the 5 s context
  // can only come from the watch.
  long_pause.attempt_pause = 1h;
  ReadinessTimings long_probe = fastTimings();
  long_probe.probe_timeout = 1h;
  struct Case {
    const char* name;
    std::string conn_key;
    std::string port;
    ReadinessTimings timings;
    std::chrono::milliseconds watch_delay;
    std::optional<std::int64_t> watch_result;
    std::optional<std::int64_t> want_exit;  // nullopt: the job becomes ready
    bool watch_cancelled;
  };
  // An exit code of 0 is an error here as well: a container that has stopped cannot become ready.
  // In the last row the service answers while the watch would still sleep for an hour, so the
  // result 3 must never surface.
  const std::vector<Case> cases = {
      {"stops during the pause between failed probes", "port_8000/tcp", port_, long_pause, 100ms, 3,
       3, false},
      {"stops while a probe waits for an answer", "port_8000/tcp", silent_port, long_probe, 100ms,
       137, 137, false},
      {"had already stopped", "port_8000/tcp", port_, long_pause, 0ms, 0, 0, false},
      {"the service answers first", "port_11434/tcp", port_, fastTimings(), 1h, 3, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object conn;
    conn[c.conn_key] = c.port;
    auto src = source(conn);
    auto watch = std::make_shared<FakeWatchState>();
    watch->delay = c.watch_delay;
    watch->result = c.watch_result;
    // If the race were lost, this context would end the wait with an error that carries no exit
    // code, and the checks below would tell the difference.
    const core::Context ctx = core::Context().withTimeout(5s);
    auto r =
        wait(src, nullptr, ctx, std::chrono::steady_clock::now() + 5s, c.timings, watchOf(watch));
    // One watch covers the whole wait; it is not started again for each attempt.
    EXPECT_EQ(watch->calls.load(), 1);
    // Read right after the wait returned, so a cancelled watch must have finished by then and not
    // merely been told to stop.
    EXPECT_EQ(watch->ended_by_context.load(), c.watch_cancelled);
    if (!c.want_exit) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    // The code is looked at only once it is known to exist, because reading an empty optional is
    // undefined.
    ASSERT_TRUE(r.error().exitCode().has_value()) << r.error().message();
    EXPECT_EQ(*r.error().exitCode(), *c.want_exit);
    EXPECT_EQ(r.error().message(), "container exited with code " + std::to_string(*c.want_exit));
    EXPECT_GE(src->calls, 1);
  }
  EXPECT_FALSE(failing->seen().empty());
  // Only the last row probes /api/tags, and its first answer ended that wait.
  EXPECT_EQ(answering->seen().size(), 1u);
}

TEST_F(ReadinessWait, WatchThatCannotTellLeavesTheWaitToTheProbes) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::chrono::milliseconds wait_deadline;
    std::optional<core::Errc> want_error;
  };
  // The first row needs three attempts after the watch has given up; the second has a service that
  // never answers 200, so the deadline must still apply.
  const std::vector<Case> cases = {
      {"the service answers later", {404, 404, 200}, 5000ms, std::nullopt},
      {"the deadline passes", {404}, 150ms, core::Errc::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each row, so that the request count belongs to this script alone.
    core::HttpServer server(io_.executor());
    auto port = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    auto models = serve(server, "/v1/models", c.statuses);
    json::object conn;
    conn["port_8000/tcp"] = std::to_string(*port);
    auto watch = std::make_shared<FakeWatchState>();  // nullopt at once: "cannot tell"
    const core::Context ctx = core::Context().withTimeout(5s);
    auto r = wait(source(conn), nullptr, ctx, std::chrono::steady_clock::now() + c.wait_deadline,
                  fastTimings(), watchOf(watch));
    EXPECT_EQ(watch->calls.load(), 1);
    if (!c.want_error) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(models->seen().size(), c.statuses.size());
      continue;
    }
    ASSERT_FALSE(r);
    // A watch without a result must not be turned into an exit code.
    EXPECT_FALSE(r.error().exitCode().has_value());
    EXPECT_EQ(r.error().code(), *c.want_error);
    EXPECT_EQ(r.error().message(), "service ready timeout after 2h0m0s");
  }
}

TEST_F(ReadinessWait, EndedContextEndsTheWatchToo) {
  auto models = serve("/v1/models", {404});
  json::object conn;
  conn["port_8000/tcp"] = port_;
  struct Case {
    const char* name;
    core::Context ctx;
    core::Errc want;
  };
  const core::Context cancelled = core::Context().withCancel();
  cancelled.cancel();
  // In the second row the context has ended before the wait begins. The watch is expected to be
  // called even then, because the flag checked below is set only inside it.
  const std::vector<Case> cases = {
      {"deadline of the context", core::Context().withTimeout(150ms),
       core::Errc::kDeadlineExceeded},
      {"cancelled before the wait", cancelled, core::Errc::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch = std::make_shared<FakeWatchState>();
    // The watch would report 3 only after an hour, so an exit code in the error would mean that
    // its result was used wrongly.
    watch->delay = 1h;
    watch->result = 3;
    auto r = wait(source(conn), nullptr, c.ctx, std::chrono::steady_clock::now() + 5s,
                  fastTimings(), watchOf(watch));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().exitCode().has_value());
    EXPECT_EQ(r.error().code(), c.want);
    // The wait returned only after its watch had ended.
    EXPECT_TRUE(watch->ended_by_context.load());
  }
}

// --- connection info of a real container ----------------------------------------------------

asio::awaitable<std::optional<json::object>> rebuildConnection(core::Context ctx,
                                                               std::shared_ptr<Executor> executor,
                                                               std::string container_id,
                                                               JobSpec spec) {
  // Passes no workspace sync data. The parameters are held by value because buildConnectionInfo
  // receives the executor by reference and suspends; the shared pointer in this frame keeps it
  // alive until then.
  std::optional<WorkspaceSyncInfo> no_sync;
  auto built = co_await buildConnectionInfo(ctx, *executor, container_id, no_sync, spec);
  co_return built;
}

// Collects the log lines written while alive.
class LogCapture {
 public:
  // Replaces the sink of the whole process and captures `this`, so only one instance may be alive
  // at a time. Lines can arrive from several threads, hence the lock.
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink away before the mutex and the lines are destroyed, since a later log call would
  // otherwise write into a dead object.
  ~LogCapture() { core::log::setSink({}); }
  // Counts lines that contain the text anywhere, so prefixes and added fields do not matter.
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [text](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr std::string_view kUnpublishedWarning =
    "container ports exposed but not published to host (web terminal/proxy will fail)";

// A web terminal's relay as the registry holds it.
class FakeRelay final : public TerminalRelayHandle {
 public:
  // Opens no socket: the port is only a number for the registry and the map to carry, and close()
  // leaves a mark that a test can read.
  explicit FakeRelay(int port) : port_(port) {}
  void close() override { closed_ = true; }
  int port() const override { return port_; }
  bool closed() const { return closed_; }

 private:
  int port_;
  std::atomic<bool> closed_{false};
};

class EngineIntegrationReadiness : public spec_test::ExecutorEngineFixture {
 protected:
  std::string networkTag() const override { return "rd"; }
};

TEST_F(EngineIntegrationReadiness, PublishedInferencePortIsRegisteredAndProbedOnLoopback) {
  JobSpec spec;
  spec.job_id = jobId("ready");
  spec.image = spec_test::kTestImage;
  spec.exposed_ports = {{"8000/tcp", ""}};
  // httpd serves the file under the path of the strict probe. `exec` puts it in the place of the
  // shell and -f keeps it in the foreground, so the container lives as long as the server.
  spec.command = {"sh", "-c",
                  "mkdir -p /tmp/www/v1 && echo {} > /tmp/www/v1/models && "
                  "exec httpd -f -p 8000 -h /tmp/www"};
  const core::Context ctx = callCtx();
  auto created = core::runBlocking(createContainer(
      ctx, client_, spec, 0, executor_->containerSettings(), executor_->networkMode()));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = *created;
  auto started = core::runBlocking(client_->containerStart(ctx, id));
  ASSERT_TRUE(started) << started.error().message();
  // The job has to be registered before the map is built, because building it stores the published
  // ports in the job's record.
  executor_->trackJob(spec.job_id, id, false, 0, {}, false);

  std::optional<WorkspaceSyncInfo> sync = WorkspaceSyncInfo{4242, "sync-token"};
  // Called directly, not through the helper above, because this is the one build that carries sync
  // data.
  auto built = core::runBlocking(buildConnectionInfo(ctx, *executor_, id, std::move(sync), spec));
  ASSERT_TRUE(built.has_value());
  const json::object& conn = *built;
  SCOPED_TRACE(json::serialize(conn));

  EXPECT_EQ(connString(conn, "job_id"), spec.job_id);
  EXPECT_EQ(connString(conn, "access_mode"), "platform_proxy");
  const std::string host_port = connString(conn, "port_8000/tcp");
  // Has to stop the test here, since std::stoi throws on an empty string.
  ASSERT_FALSE(host_port.empty());
  const int port = std::stoi(host_port);
  EXPECT_GT(port, 0);
  EXPECT_NE(port, 8000);  // chosen by the engine
  auto inspected = core::runBlocking(client_->containerInspect(ctx, id));
  ASSERT_TRUE(inspected) << inspected.error().message();
  // Compares the map with what the engine itself reports: the same host port, bound to loopback
  // only.
  for (const auto& mapping : inspected->ports) {
    SCOPED_TRACE(mapping.container_port);
    ASSERT_EQ(mapping.container_port, "8000/tcp");
    ASSERT_FALSE(mapping.bindings.empty());
    EXPECT_EQ(mapping.bindings.front().host_ip, "127.0.0.1");
    EXPECT_EQ(mapping.bindings.front().host_port, host_port);
  }
  EXPECT_EQ(connString(conn, "service_port"), "8000");
  EXPECT_FALSE(conn.contains("_unpublished_inference"));
  EXPECT_FALSE(connString(conn, "_container_ip").empty());
  EXPECT_EQ(connString(conn, "_network_mode"), tenantJobNetworkName(spec.job_id));
  ASSERT_TRUE(conn.contains("workspace_sync_port"));
  // The sync port is stored as a JSON integer, whereas the port mappings are text.
  EXPECT_TRUE(conn.at("workspace_sync_port").is_int64());
  EXPECT_EQ(conn.at("workspace_sync_port").as_int64(), 4242);
  EXPECT_EQ(connString(conn, "workspace_sync_token"), "sync-token");
  EXPECT_FALSE(conn.contains("restored_from"));

  // The relay may forward to the published port, and the registry knows it belongs to the job.
  EXPECT_EQ(relay_ports_.registrations(port), 1u);
  EXPECT_THAT(executor_->publishedHostPorts(), Contains(host_port));
  auto record = executor_->registry().find(spec.job_id);
  ASSERT_TRUE(record);
  EXPECT_THAT(record->published_host_ports, ElementsAre(port));
  // No terminal port is exposed by this job, so no spec is kept for one.
  EXPECT_FALSE(record->ttyd_spec.has_value());

  EXPECT_EQ(probeTargetsFromConn(&conn),
            (std::vector<ProbeTarget>{{"http://127.0.0.1:" + host_port + "/v1/models", true}}));

  // Rebuilding keeps one registration per port.
  auto again = core::runBlocking(rebuildConnection(ctx, executor_, id, spec));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(relay_ports_.registrations(port), 1u);

  // The served model list makes the job ready; the source rebuilds the map on every attempt.
  ConnectionSource source = [ctx, exec = executor_, id, spec]() {
    return rebuildConnection(ctx, exec, id, spec);
  };
  ReadinessTimings timings;
  timings.probe_timeout = 2s;
  timings.attempt_pause = 50ms;
  // Bounds the real wait to 8 s; the entry point used here has no deadline parameter.
  const core::Context wait_ctx = callCtx(std::chrono::seconds(8));
  auto ready = core::runBlocking(
      waitForServiceReadyRefresh(wait_ctx, std::move(source), ReadinessProgress{}, timings));
  EXPECT_TRUE(ready) << ready.error().message();

  // Unregistering the job withdraws its relay port.
  executor_->untrackJob(spec.job_id);
  EXPECT_EQ(relay_ports_.registrations(port), 0u);
}

TEST_F(EngineIntegrationReadiness, UnpublishedInferencePortIsProbedOnTheContainerAddress) {
  // Exposed but without a host binding: only the container's own address reaches it.
  const std::string job_id = jobId("unpub");
  engine::ContainerConfig cfg;
  cfg.image = spec_test::kTestImage;
  cfg.cmd = {"sh", "-c",
             "mkdir -p /tmp/www/v1 && echo {} > /tmp/www/v1/models && "
             "exec httpd -f -p 8000 -h /tmp/www"};
  // Exposed in the image configuration only. The container is created through the client because
  // the request must carry no port binding.
  cfg.exposed_ports = {"8000/tcp"};
  cfg.labels = labels_;
  cfg.labels[std::string(kLabelJobId)] = job_id;
  engine::CreateContainerRequest req;
  req.config = engine::containerConfigJson(cfg);
  req.host_config["NetworkMode"] = "bridge";
  const core::Context ctx = callCtx();
  auto created = core::runBlocking(client_->containerCreate(ctx, std::move(req)));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = created->id;
  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, id)));
  executor_->trackJob(job_id, id, false, 0, {}, false);

  // The spec lists no exposed ports on purpose: the inference port must be discovered from the
  // container itself.
  JobSpec spec;
  spec.job_id = job_id;
  // Installed only now, so that log lines from creating and starting the container are not
  // counted.
  LogCapture logs;
  auto built = core::runBlocking(rebuildConnection(ctx, executor_, id, spec));
  ASSERT_TRUE(built.has_value());
  const json::object& conn = *built;
  SCOPED_TRACE(json::serialize(conn));
  EXPECT_EQ(logs.count(kUnpublishedWarning), 1);
  EXPECT_FALSE(conn.contains("port_8000/tcp"));
  EXPECT_EQ(connString(conn, "service_port"), "8000");
  EXPECT_EQ(connString(conn, "_unpublished_inference"), "8000");
  EXPECT_EQ(connString(conn, "_network_mode"), "bridge");
  const std::string ip = connString(conn, "_container_ip");
  // An empty address would make the expected URL below meaningless, so the test stops here.
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(probeTargetsFromConn(&conn),
            (std::vector<ProbeTarget>{{"http://" + ip + ":8000/v1/models", true}}));
  auto record = executor_->registry().find(job_id);
  ASSERT_TRUE(record);
  // A port without a host binding must not be recorded as published.
  EXPECT_THAT(record->published_host_ports, IsEmpty());

  ConnectionSource source = [ctx, exec = executor_, id, spec]() {
    return rebuildConnection(ctx, exec, id, spec);
  };
  ReadinessTimings timings;
  timings.probe_timeout = 2s;
  timings.attempt_pause = 50ms;
  const core::Context wait_ctx = callCtx(std::chrono::seconds(8));
  auto ready = core::runBlocking(
      waitForServiceReadyRefresh(wait_ctx, std::move(source), ReadinessProgress{}, timings));
  EXPECT_TRUE(ready) << ready.error().message();
  executor_->untrackJob(job_id);
}

TEST_F(EngineIntegrationReadiness, WebTerminalPortIsTheRelayPortOrAbsent) {
  JobSpec spec;
  spec.job_id = jobId("term");
  spec.image = spec_test::kTestImage;
  spec.env = {{"ORVANE_DEVBOX", "1"}};
  spec.exposed_ports = {{"8000/tcp", ""}, {"7681/tcp", ""}};
  // A shell running as the first process of a container ignores TERM unless it sets a handler. The
  // sleep runs in the background because a trap is handled at once during `wait`, but only after a
  // foreground command has finished.
  spec.command = {"sh", "-c", "trap 'exit 143' TERM; sleep 100 & wait"};
  const core::Context ctx = callCtx();
  auto created = core::runBlocking(createContainer(
      ctx, client_, spec, 0, executor_->containerSettings(), executor_->networkMode()));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = *created;
  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, id)));
  executor_->trackJob(spec.job_id, id, false, 0, {}, false);

  // No relay yet: neither terminal key, and the unpublished terminal port is no warning.
  LogCapture logs;
  auto before = core::runBlocking(rebuildConnection(ctx, executor_, id, spec));
  ASSERT_TRUE(before.has_value());
  SCOPED_TRACE(json::serialize(*before));
  EXPECT_FALSE(before->contains("port_7681/tcp"));
  EXPECT_FALSE(before->contains("port_7681"));
  EXPECT_EQ(logs.count(kUnpublishedWarning), 0);
  const std::string host_port = connString(*before, "port_8000/tcp");
  ASSERT_FALSE(host_port.empty());
  const int inference_port = std::stoi(host_port);
  auto record = executor_->registry().find(spec.job_id);
  ASSERT_TRUE(record);
  // The terminal port is exposed but has no host port yet, so the inference port is the only one
  // recorded.
  EXPECT_THAT(record->published_host_ports, ElementsAre(inference_port));
  ASSERT_TRUE(record->ttyd_spec.has_value());
  // The whole spec is kept in the job's record while no relay exists.
  EXPECT_EQ(*record->ttyd_spec, spec);

  // With a relay: both keys name its port, which is registered first and becomes the job's
  // only published port.
  auto relay = std::make_shared<FakeRelay>(45678);
  // Attaching the relay changes only the registry; the map shows it after the next rebuild.
  ASSERT_TRUE(executor_->registry().setTtydRelay(spec.job_id, relay));
  auto after = core::runBlocking(rebuildConnection(ctx, executor_, id, spec));
  ASSERT_TRUE(after.has_value());
  SCOPED_TRACE(json::serialize(*after));
  EXPECT_EQ(connString(*after, "port_7681/tcp"), "45678");
  EXPECT_EQ(connString(*after, "port_7681"), "45678");
  EXPECT_EQ(connString(*after, "port_8000/tcp"), host_port);
  EXPECT_EQ(relay_ports_.registrations(45678), 1u);
  // Both ports stay registered with the relay list, although the job's record checked below names
  // 45678 alone.
  EXPECT_EQ(relay_ports_.registrations(inference_port), 1u);
  record = executor_->registry().find(spec.job_id);
  ASSERT_TRUE(record);
  EXPECT_THAT(record->published_host_ports, ElementsAre(45678));
  // The inference server still decides readiness.
  EXPECT_EQ(probeTargetsFromConn(&*after),
            (std::vector<ProbeTarget>{{"http://127.0.0.1:" + host_port + "/v1/models", true}}));

  executor_->untrackJob(spec.job_id);
  // Removing the job closes its relay and withdraws both ports, including the inference port that
  // the record no longer listed.
  EXPECT_TRUE(relay->closed());
  EXPECT_EQ(relay_ports_.registrations(45678), 0u);
  EXPECT_EQ(relay_ports_.registrations(inference_port), 0u);
}

// A busybox container with the run's labels, no network and the given restart policy, started.
std::string startWatched(engine::Client& client, const std::map<std::string, std::string>& labels,
                         const std::string& restart, const std::vector<std::string>& cmd) {
  engine::ContainerConfig cfg;
  cfg.image = spec_test::kTestImage;
  cfg.cmd = cmd;
  cfg.labels = labels;
  engine::CreateContainerRequest req;
  req.config = engine::containerConfigJson(cfg);
  // The watched scripts need no network; only their exit matters.
  req.host_config["NetworkMode"] = "none";
  req.host_config["RestartPolicy"] = json::object{{"Name", restart}};
  const core::Context ctx = core::Context().withTimeout(30s);
  auto created = core::runBlocking(client.containerCreate(ctx, std::move(req)));
  // EXPECT is used because ASSERT works only in functions returning void. A failed creation is
  // therefore reported here and passed on as an empty id, which callers must check.
  EXPECT_TRUE(created) << created.error().message();
  if (!created) return {};
  auto started = core::runBlocking(client.containerStart(ctx, created->id));
  EXPECT_TRUE(started) << started.error().message();
  // Returned even when the start failed; that failure has already been recorded.
  return created->id;
}

TEST_F(EngineIntegrationReadiness, EngineWatchReportsTheExitCodeOfTheRunThatEnded) {
  // The engine restarts an "unless-stopped" container at once: its state reads "running"
  // again, yet the run that ended is over and is reported.
  struct Case {
    const char* name;
    std::string restart;
    std::string script;
    bool wait_for_exit_first;
    std::int64_t want;
  };
  // The half-second sleep gives the watch time to attach before the run ends. The second row is
  // the opposite case: the exit lies in the past and its code must still be found. In the
  // restarted row the repeated runs all exit with 4, so the expected code does not depend on which
  // one is seen.
  const std::vector<Case> cases = {
      {"stops while watched", "no", "sleep 0.5; exit 3", false, 3},
      {"stopped before the watch", "no", "exit 5", true, 5},
      {"restarted by the engine", "unless-stopped", "sleep 0.5; exit 4", false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = startWatched(*client_, labels_, c.restart, {"sh", "-c", c.script});
    ASSERT_FALSE(id.empty());
    if (c.wait_for_exit_first) {
      // Waits until the container has really stopped, so that the watch below starts after the
      // exit.
      ASSERT_EQ(waitExit(id), c.want);
    }
    ContainerWatch watch = engineContainerWatch(client_, id);
    // 10 s is ample for half a second of sleep; a watch that missed the exit would return nothing
    // and fail the next check.
    auto code = core::runBlocking(watch(callCtx(std::chrono::seconds(10))));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.want);
  }
}

TEST_F(EngineIntegrationReadiness, EngineWatchOfARunningOrMissingContainerGivesNothing) {
  const std::string id =
      startWatched(*client_, labels_, "no", {"sh", "-c", "trap 'exit 143' TERM; sleep 100 & wait"});
  ASSERT_FALSE(id.empty());
  // The watch ends with its context and leaves the container alone.
  const core::Context short_ctx = core::Context().withTimeout(300ms);
  // The container sleeps for 100 s, so the 300 ms context ends first and the watch has nothing to
  // report.
  auto running = core::runBlocking(engineContainerWatch(client_, id)(short_ctx));
  EXPECT_FALSE(running.has_value());
  // Needs a new context, because the short one has already ended.
  auto inspected = core::runBlocking(client_->containerInspect(callCtx(), id));
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_TRUE(inspected->state.running);

  // An unknown container also gives nothing rather than an invented exit code, which leaves the
  // decision to the probes.
  auto missing = core::runBlocking(
      engineContainerWatch(client_, "orvane-no-such-container-" + run_id_)(callCtx()));
  EXPECT_FALSE(missing.has_value());
}

TEST_F(EngineIntegrationReadiness, ContainerThatCannotBeInspectedHasNoConnectionInfo) {
  JobSpec spec;
  spec.job_id = jobId("gone");
  const core::Context ctx = callCtx();
  // The run id keeps the name from matching a container of another run. A failed inspection must
  // give no map at all instead of a partly filled one.
  auto built = core::runBlocking(
      rebuildConnection(ctx, executor_, "orvane-no-such-container-" + run_id_, spec));
  EXPECT_FALSE(built.has_value());
}

}  // namespace
}  // namespace agent::docker
