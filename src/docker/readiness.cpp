/*
 * Waits until the service in a job's container answers over HTTP, and builds the JSON connection
 * object that tells where to probe. buildConnectionInfo fills that object from an engine
 * inspection, and probeTargetsFromConn turns it into URLs. The probe loop asks its source for a
 * new object every round and ends on the first acceptable status. When a container watch is given,
 * it runs alongside the loop on a shared cancellable context: a finished loop stops the watch, and
 * a reported container exit stops the loop, so the wait need not last until the deadline.
 */
#include "docker/readiness.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/duration.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "docker/engine/engine.hpp"
#include "docker/executor.hpp"
#include "docker/job_ports.hpp"
#include "docker/run_lifecycle_wait.hpp"

namespace agent::docker {

namespace json = boost::json;
namespace log = core::log;
using namespace std::chrono_literals;

namespace {

// These keys have the form buildConnectionInfo produces: "port_" followed by the engine's
// container port, such as "8000/tcp".
constexpr std::string_view kPort8000 = "port_8000/tcp";
constexpr std::string_view kPort11434 = "port_11434/tcp";
constexpr std::string_view kPortTtyd = "port_7681/tcp";
constexpr std::string_view kPortTtydBare = "port_7681";

// "8000/tcp" becomes "8000", while "8000/udp" stays whole and so never matches an inference port.
// The result is a view into the caller's string.
std::string_view stripTcp(std::string_view key) {
  constexpr std::string_view kTcp = "/tcp";
  if (key.size() >= kTcp.size() && key.substr(key.size() - kTcp.size()) == kTcp) {
    key.remove_suffix(kTcp.size());
  }
  return key;
}

bool isInferencePort(std::string_view port) { return port == "8000" || port == "11434"; }

// At most nine digits are accepted, so v cannot overflow an int. out is written only on success.
bool parsesAsPort(const std::string& text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Brings a value of any JSON type to trimmed text. Missing, null and blank all give an empty
// string, which is why callers test for empty to mean "not set".
std::string connString(const json::object& conn, std::string_view key) {
  const json::value* v = conn.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(core::trimSpace(v->get_string()));
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) {
    double d = v->get_double();
    // A whole number stored as a double prints without a fraction, so 8000.0 gives "8000" and
    // compares equal to a port string. The magnitude bound keeps the cast within the range of long
    // long, outside which it would be undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return std::to_string(static_cast<long long>(d));
    }
    return std::string(core::trimSpace(fmt::format("{}", d)));
  }
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  return std::string(core::trimSpace(core::json::serialize(*v)));
}

std::string connString(const json::object* conn, std::string_view key) {
  return conn ? connString(*conn, key) : std::string();
}

// True when an inference port shows up in any form: as service port, published or unpublished. The
// probe loop relies on this to keep trying while such a connection has no probe target yet,
// instead of declaring it ready.
bool requiresModelReady(const json::object& conn) {
  if (isInferencePort(connString(conn, kConnServicePort))) return true;
  return !connString(conn, kPort8000).empty() || !connString(conn, kPort11434).empty() ||
         !connString(conn, kConnUnpublishedInference).empty();
}

bool isHostNetwork(const json::object& conn) {
  std::string mode = core::toLowerAscii(connString(conn, kConnNetworkMode));
  constexpr std::string_view kSuffix = ":host";
  return mode == "host" ||
         (mode.size() >= kSuffix.size() && mode.substr(mode.size() - kSuffix.size()) == kSuffix);
}

// One good answer is enough for the probe loop, so the order only decides which path is asked
// first. Both targets are strict: nothing but status 200 counts.
std::vector<ProbeTarget> inferenceProbes(std::string_view host, std::string_view port) {
  std::vector<ProbeTarget> out;
  if (host.empty() || port.empty()) return out;
  if (port == "11434") out.push_back({fmt::format("http://{}:{}/api/tags", host, port), true});
  out.push_back({fmt::format("http://{}:{}/v1/models", host, port), true});
  return out;
}

// Addresses the container directly, so it uses container-side ports, never the mapped host port. A
// known service port wins, then 11434 if it is mapped or noted as unpublished, then 8000.
std::vector<ProbeTarget> inferenceProbesOnContainer(const json::object& conn,
                                                    std::string_view service_port,
                                                    std::string_view /*mapped_8000*/,
                                                    std::string_view mapped_11434) {
  std::string port;
  if (isInferencePort(service_port)) {
    port = std::string(service_port);
  } else if (!mapped_11434.empty() || connString(conn, kConnUnpublishedInference) == "11434") {
    port = "11434";
  } else {
    port = "8000";
  }
  // On the host's network the container has no address of its own, and its ports are reachable on
  // loopback.
  if (isHostNetwork(conn)) return inferenceProbes("127.0.0.1", port);
  std::string ip = connString(conn, kConnContainerIp);
  if (!ip.empty()) return inferenceProbes(ip, port);
  // Without an address there is nothing to probe yet. Every connection that gets here also
  // satisfies requiresModelReady, so the probe loop tries again with the next snapshot.
  return {};
}

// Tries three ways in order: the published inference port on loopback, the container's own
// address, and last the web terminal's port. An empty list means nothing can be probed at present.
std::vector<ProbeTarget> probeTargetsFromConn(const json::object* conn) {
  if (conn == nullptr) return {};
  const std::string mapped_8000 = connString(*conn, kPort8000);
  const std::string mapped_11434 = connString(*conn, kPort11434);
  std::string service_port = connString(*conn, kConnServicePort);
  // The connection names no service port, so it is derived from the mappings; 8000 takes
  // precedence when both are mapped.
  if (service_port.empty()) {
    if (!mapped_8000.empty()) {
      service_port = "8000";
    } else if (!mapped_11434.empty()) {
      service_port = "11434";
    }
  }
  const std::string host_port = !mapped_8000.empty() ? mapped_8000 : mapped_11434;
  const bool inference =
      isInferencePort(service_port) || !mapped_8000.empty() || !mapped_11434.empty();
  const bool ollama = service_port == "11434" || !mapped_11434.empty();

  if (inference && !host_port.empty()) {
    // Catches a host port that equals the service port but belongs to the other container port.
    // With port_11434/tcp = "8000" and service port "8000", host_port is "8000" although 8000
    // itself is not mapped, so the probes go to the container's address instead.
    const bool unmapped_default =
        (host_port == "8000" && service_port == "8000" && mapped_8000.empty()) ||
        (host_port == "11434" && ollama && mapped_11434.empty());
    if (!unmapped_default) {
      std::vector<ProbeTarget> out;
      if (ollama) out.push_back({fmt::format("http://127.0.0.1:{}/api/tags", host_port), true});
      out.push_back({fmt::format("http://127.0.0.1:{}/v1/models", host_port), true});
      return out;
    }
  }
  if (inference || !connString(*conn, kConnUnpublishedInference).empty()) {
    return inferenceProbesOnContainer(*conn, service_port, mapped_8000, mapped_11434);
  }
  const std::string ttyd = connString(*conn, kPortTtyd);
  // Not strict: any status from 200 to 499 shows that the terminal's server is answering.
  if (!ttyd.empty()) return {{fmt::format("http://127.0.0.1:{}/", ttyd), false}};
  return {};
}

// The service port is set only while empty, so the first match stays, whereas the unpublished port
// is overwritten by each match. For "8000/tcp" then "11434/tcp" on an empty object, the service
// port is "8000" and the unpublished one "11434".
void annotateInferenceConn(json::object& conn, const std::vector<std::string>& unpublished,
                           const JobSpec& spec) {
  for (const auto& key : unpublished) {
    std::string_view port = stripTcp(key);
    if (!isInferencePort(port)) continue;
    if (connString(conn, kConnServicePort).empty()) conn[kConnServicePort] = port;
    conn[kConnUnpublishedInference] = port;
  }
  // The job's own exposed ports matter only when neither the connection nor the unpublished list
  // gave a service port.
  for (const auto& [key, host] : spec.exposed_ports) {
    (void)host;
    std::string_view port = stripTcp(key);
    if (isInferencePort(port) && connString(conn, kConnServicePort).empty()) {
      conn[kConnServicePort] = port;
    }
  }
}

// Works without the engine, so it carries neither mapped ports nor an address. With an inference
// port exposed, the probe loop keeps retrying on such an object; otherwise it settles for the
// grace pause.
json::object fallbackConnectionInfo(const JobSpec& spec) {
  json::object conn;
  conn[kConnJobId] = spec.job_id;
  conn[kConnAccessMode] = kAccessModePlatformProxy;
  annotateInferenceConn(conn, {}, spec);
  return conn;
}

// More than a read: after a successful inspection it also records the relay ports with the
// executor and its registry. A failed inspection returns nullopt before anything is recorded. The
// executor is held by reference and must outlive the coroutine.
boost::asio::awaitable<std::optional<json::object>> buildConnectionInfo(
    core::Context ctx, Executor& executor, std::string container_id,
    std::optional<WorkspaceSyncInfo> sync, JobSpec spec) {
  auto inspected = co_await executor.client()->containerInspect(ctx, container_id);
  if (!inspected) co_return std::nullopt;
  const auto& info = *inspected;

  json::object conn;
  conn[kConnJobId] = spec.job_id;
  conn[kConnAccessMode] = kAccessModePlatformProxy;

  std::vector<int> relay_ports;
  std::vector<std::string> unpublished;
  for (const auto& mapping : info.ports) {
    // Exposed but not bound to a host port. Such ports get no "port_" key; they feed the warning
    // and annotateInferenceConn below.
    if (mapping.bindings.empty()) {
      unpublished.push_back(mapping.container_port);
      continue;
    }
    // Only the first binding is used when a port has several, for instance one for IPv4 and one
    // for IPv6.
    const std::string& host_port = mapping.bindings.front().host_port;
    conn[fmt::format("port_{}", mapping.container_port)] = host_port;
    int port = 0;
    if (parsesAsPort(host_port, port)) relay_ports.push_back(port);
  }

  const bool terminal = wantsTtyd(spec);
  if (terminal) {
    const int relay_port = executor.registry().ttydRelayPort(spec.job_id);
    // A terminal job is reached through its relay, so the relay's port replaces the engine's
    // mapping under both keys. Without a relay the keys are erased, so that the direct host port
    // is not handed out in its place.
    if (relay_port < 1) {
      conn.erase(kPortTtyd);
      conn.erase(kPortTtydBare);
    } else {
      conn[kPortTtyd] = std::to_string(relay_port);
      conn[kPortTtydBare] = std::to_string(relay_port);
      relay_ports.insert(relay_ports.begin(), relay_port);
    }
  }
  if (!unpublished.empty() && !terminal) {
    std::string ports;
    for (const auto& p : unpublished) {
      if (!ports.empty()) ports += ",";
      ports += p;
    }
    executor.logger().warn(
        "container ports exposed but not published to host (web terminal/proxy will fail)",
        {{log::keys::kJobId, spec.job_id},
         {log::keys::kContainerId, container_id},
         {"ports", ports}});
  }

  executor.registerJobRelayPorts(spec.job_id, relay_ports);
  std::optional<JobSpec> bound;
  // The spec is kept with the connection for terminal jobs only; others record an empty optional.
  if (terminal) bound = spec;
  executor.registry().recordConnection(spec.job_id, relay_ports, std::move(bound));

  if (!spec.checkpoint_uri.empty()) conn[kConnRestoredFrom] = spec.checkpoint_uri;
  if (sync) {
    conn[kConnSyncPort] = sync->port;
    conn[kConnSyncToken] = sync->token;
  }
  // Takes the first network that has an address; entries without one are skipped.
  for (const auto& net : info.networks) {
    if (!net.ip_address.empty()) {
      conn[kConnContainerIp] = net.ip_address;
      break;
    }
  }
  if (info.host_config) conn[kConnNetworkMode] = info.host_config->network_mode;
  annotateInferenceConn(conn, unpublished, spec);
  co_return conn;
}

// Whole minutes, rounded down: 119 seconds show as 1.
std::string readinessProgressText(std::chrono::nanoseconds elapsed) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
  return fmt::format("等待服务就绪（已等待 {} 分钟），此阶段按准备费率计费", minutes);
}

namespace {

core::HttpClientOptions probeClientOptions(const ReadinessTimings& timings) {
  core::HttpClientOptions opts;
  opts.timeout = timings.probe_timeout;
  opts.connect_timeout = timings.probe_timeout;
  // A redirect is judged by its own status: a 302 fails a strict target but satisfies the
  // terminal's.
  opts.redirects = core::RedirectPolicy::kNone;
  // Only the status matters; a large model list is cut rather than refused.
  opts.max_body_bytes = 64 * 1024;
  opts.truncate_body = true;
  opts.decode_gzip = false;
  // Probes go to loopback or to the container's own address on the engine's bridge.
  opts.use_env_proxy = false;
  return opts;
}

// Pause before the engine watch asks again after the engine failed to answer.
constexpr std::chrono::seconds kWatchRetryPause{1};
// Bound of the ping that confirms an end the engine told, and its delay (EngineRetry).
constexpr std::chrono::seconds kEngineCheckTimeout{5};
constexpr std::chrono::seconds kEndConfirmDelay{1};

// Gives the exit code once an end is confirmed, or nullopt when the container no longer exists or
// the context has ended. Other engine errors never end the watch; it pauses and inspects again, so
// an engine restart does not look like a container exit.
boost::asio::awaitable<std::optional<std::int64_t>> watchEngineContainer(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id) {
  while (!ctx.done()) {
    core::Error failed;
    auto inspected = co_await client->containerInspect(ctx, container_id);
    if (inspected) {
      const engine::ContainerState& state = inspected->state;
      std::optional<std::int64_t> ended;
      // The engine counts a container in its restart back-off as running, with the exit code
      // of the run that just ended.
      if (!state.running || state.restarting) {
        ended = state.exit_code;
      } else {
        // The engine answers this wait at once if the container is already stopped, so an end
        // between the inspection and this call is not missed.
        auto waited = co_await client->containerWait(ctx, container_id, "not-running");
        if (waited) {
          ended = waited->status_code;
        } else {
          failed = waited.error();
        }
      }
      if (ended) {
        // An engine that is shutting down stops the container itself: not an end until the
        // engine, back again, says so.
        bool slept = co_await ctx.sleep(kEndConfirmDelay);
        if (!slept) break;
        auto taking = co_await engineTakesConnections(ctx, *client, kEngineCheckTimeout);
        if (taking) co_return ended;
        // The end could not be confirmed, so its exit code is discarded; the next round inspects
        // the container anew.
        failed = taking.error();
      }
    } else if (inspected.error().code() == core::Errc::kNotFound) {
      // A removed container has no exit code to report. watchThenEndRace takes nullopt as a reason
      // to leave the probe loop running.
      co_return std::nullopt;
    } else {
      failed = inspected.error();
    }
    if (ctx.done()) break;
    log::debug("readiness: container watch failed; retrying",
               {{log::keys::kContainerId, container_id}, {log::keys::kError, failed}});
    bool slept = co_await ctx.sleep(kWatchRetryPause);
    if (!slept) break;
  }
  co_return std::nullopt;
}

// The probe loop of the readiness wait.
boost::asio::awaitable<core::Result<void>> probeUntilReady(
    core::Context ctx, ConnectionSource source, ReadinessProgress progress,
    std::chrono::steady_clock::time_point deadline, ReadinessTimings timings) {
  const core::HttpClient client(probeClientOptions(timings));
  const auto start = std::chrono::steady_clock::now();
  int attempts = 0;
  // The deadline is compared only between rounds. A round already under way finishes its probes,
  // each bounded by probe_timeout, so the wait can end a little late.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    // Read anew each round because mappings and addresses may appear only after the container has
    // started. conn_ptr points into this round's object and must not be kept beyond it.
    std::optional<json::object> conn = co_await source();
    const json::object* conn_ptr = conn ? &*conn : nullptr;
    const std::vector<ProbeTarget> targets = probeTargetsFromConn(conn_ptr);
    if (!targets.empty()) {
      for (const auto& target : targets) {
        core::HttpRequest req;
        req.url = target.url;
        auto resp = co_await client.request(ctx, std::move(req));
        // A refused connection or a timeout just means "not yet", so the next target is tried. If
        // the context has ended, the pause below reports it.
        if (!resp) continue;
        const int status = resp->status;
        // A 404 is enough for the terminal's root page, but on a model endpoint it means the model
        // is not being served yet.
        if (status == 200 || (!target.strict200 && status >= 200 && status <= 499)) {
          co_return core::ok();
        }
      }
    } else if (!(conn_ptr && requiresModelReady(*conn_ptr))) {
      // No target and no model expected, which includes a source that returned no connection:
      // there is nothing to check, so one grace pause stands in for a probe.
      bool slept = co_await ctx.sleep(timings.no_target_grace);
      if (!slept) co_return core::fail(ctx.errOrCancelled());
      co_return core::ok();
    }
    ++attempts;
    // Counts unsuccessful rounds; with progress_every at 10 the text goes out after rounds 10, 20
    // and so on. Zero turns it off and also avoids a division by zero.
    if (progress && timings.progress_every > 0 && attempts % timings.progress_every == 0) {
      co_await progress(readinessProgressText(std::chrono::steady_clock::now() - start));
    }
    bool slept = co_await ctx.sleep(timings.attempt_pause);
    if (!slept) co_return core::fail(ctx.errOrCancelled());
  }
  co_return core::failf(core::Errc::kDeadlineExceeded, "service ready timeout after {}",
                        core::formatDuration(timings.total));
}

// The probe loop on the race's context; its end ends the watch.
boost::asio::awaitable<core::Result<void>> probeThenEndRace(
    core::Context race, ConnectionSource source, ReadinessProgress progress,
    std::chrono::steady_clock::time_point deadline, ReadinessTimings timings) {
  auto r =
      co_await probeUntilReady(race, std::move(source), std::move(progress), deadline, timings);
  // Needed on success and on failure alike: the caller waits for both sides, and the watch would
  // otherwise go on until the container stops.
  race.cancel();
  co_return r;
}

// The watch on the race's context; a stopped container ends the probe loop.
boost::asio::awaitable<void> watchThenEndRace(core::Context race, ContainerWatch watch,
                                              std::shared_ptr<std::optional<std::int64_t>> out) {
  std::optional<std::int64_t> exit_code = co_await watch(race);
  // The code is stored before the cancel, so it is in place by the time the probe loop returns
  // with its cancellation error. Without a code the loop carries on alone.
  if (exit_code) {
    *out = exit_code;
    race.cancel();
  }
}

}  // namespace

ContainerWatch engineContainerWatch(std::shared_ptr<engine::Client> client,
                                    std::string container_id) {
  // A plain lambda calling a coroutine that takes its arguments by value, so the coroutine's frame
  // owns the client and the ID. Captures of a coroutine lambda would be lost if the closure died
  // first.
  return [client = std::move(client), id = std::move(container_id)](core::Context ctx) {
    return watchEngineContainer(std::move(ctx), client, id);
  };
}

// Used for every exit code, zero included: a container that ends before its service is ready has
// failed the wait however it ended.
ReadinessError ReadinessError::containerExited(std::int64_t exit_code) {
  ReadinessError e(
      core::Error(core::Errc::kUnknown, fmt::format("container exited with code {}", exit_code)));
  e.exit_code_ = exit_code;
  return e;
}

boost::asio::awaitable<ReadinessResult> waitForServiceReadyRefreshUntil(
    core::Context ctx, ConnectionSource source, ReadinessProgress progress,
    std::chrono::steady_clock::time_point deadline, ReadinessTimings timings,
    ContainerWatch watch) {
  // Calling an empty source would throw, so it is turned into an error up front.
  if (!source) {
    co_return tl::unexpected(ReadinessError(
        core::Error(core::Errc::kInvalidArgument, "service ready: missing connection snapshot")));
  }
  if (!watch) {
    auto r = co_await probeUntilReady(std::move(ctx), std::move(source), std::move(progress),
                                      deadline, timings);
    if (!r) co_return tl::unexpected(ReadinessError(r.error()));
    co_return ReadinessResult{};
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // Both sides end the race's context when they finish, so neither outlives the other.
  const core::Context race = ctx.withCancel();
  auto exited = std::make_shared<std::optional<std::int64_t>>();
  auto probing = probeThenEndRace(race, std::move(source), std::move(progress), deadline, timings);
  auto watching = watchThenEndRace(race, std::move(watch), exited);
  // Runs both sides at once and resumes when both have finished. The watch yields nothing, so the
  // result is the probe loop's alone.
  core::Result<void> r = co_await (std::move(probing) && std::move(watching));
  // Order matters: a successful probe wins even if the container stopped at the same moment. Next
  // comes the exit code, because the loop's own error is then usually just the cancellation that
  // the exit caused.
  if (r) co_return ReadinessResult{};
  if (*exited) co_return tl::unexpected(ReadinessError::containerExited(**exited));
  co_return tl::unexpected(ReadinessError(r.error()));
}

boost::asio::awaitable<ReadinessResult> waitForServiceReadyRefresh(core::Context ctx,
                                                                   ConnectionSource source,
                                                                   ReadinessProgress progress,
                                                                   ReadinessTimings timings,
                                                                   ContainerWatch watch) {
  // Fixed before the first probe, so every round and pause draws on the same total.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings.total);
  auto r = co_await waitForServiceReadyRefreshUntil(
      std::move(ctx), std::move(source), std::move(progress), deadline, timings, std::move(watch));
  co_return r;
}

}  // namespace agent::docker
