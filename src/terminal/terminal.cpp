/*
 * Keeps a container's web terminal reachable from the host through two halves: ttyd running inside
 * the container, and an exec relay listening on a host port. First provisioning, the periodic
 * re-check and port healing all meet in ensureDevboxTtydWithBudget, which tries the present relay,
 * then ttyd inside, then builds a relay. Relays and JobSpecs are kept in the executor's registry
 * under the job id, so tasks working on one job see each other's changes and must look again after
 * a wait. The hooks hold a shared pointer to the Terminal, which therefore has to be owned by one.
 */
#include "terminal/terminal.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "core/text.hpp"
#include "docker/job_ports.hpp"
#include "docker/job_switches.hpp"
#include "terminal/host_cache.hpp"
#include "terminal/local_http.hpp"
#include "terminal/port_match.hpp"

namespace agent::terminal {

namespace asio = boost::asio;
namespace keys = core::log::keys;
using core::Errc;

// The provisioner keeps a pointer to settings_ and is built from executor_, so both must stay
// declared before it. tasks_ is declared last and is thus destroyed first, ahead of the members
// its tasks use.
Terminal::Terminal(TerminalDeps deps)
    : executor_(std::move(deps.executor)),
      settings_(std::move(deps.settings)),
      report_(std::move(deps.report)),
      logger_(std::move(deps.logger)),
      provisioner_(executor_->client(), &settings_, logger_),
      tasks_(deps.io, "terminal", 0, logger_) {}

Terminal::~Terminal() = default;

// The settings pointer leads into this object, so a relay may use it only while the Terminal
// lives.
RelayDeps Terminal::relayDeps() const {
  RelayDeps deps;
  deps.client = executor_->client();
  deps.register_port = executor_->registry().relayPortRegistrar();
  deps.settings = &settings_;
  deps.logger = core::log::defaultLogger();
  return deps;
}

// --- docker::TerminalSupport

asio::awaitable<core::Result<std::vector<docker::Mount>>> Terminal::mounts(core::Context ctx,
                                                                           docker::JobSpec spec) {
  std::vector<docker::Mount> out;
  // A container with a writable root gets its copy through inject instead. Mounts have to be
  // decided here because the engine cannot add one to a container that already exists.
  if (!docker::wantsTtyd(spec) || !docker::containerReadonlyRootfs(spec.env)) co_return out;
  auto ttyd = co_await ensureCachedTtydBinary(ctx, settings_);
  if (!ttyd) co_return core::fail(ttyd.error());
  out.push_back(docker::Mount{"bind", ttyd->string(), std::string(kTtydPath), {}, true});
  auto termpipe = ensureCachedTermpipeBinary(settings_);
  if (termpipe) {
    out.push_back(docker::Mount{"bind", termpipe->string(), std::string(kTermpipePath), {}, true});
  } else {
    logger_.warn("termpipe inject failed; will try python/socat fallback",
                 {{keys::kJobId, spec.job_id}, {keys::kError, termpipe.error()}});
  }
  co_return out;
}

asio::awaitable<core::Result<void>> Terminal::inject(core::Context ctx, std::string container_id,
                                                     std::string job_id) {
  co_return co_await provisioner_.injectTtydBinary(ctx, std::move(container_id), std::move(job_id));
}

asio::awaitable<core::Result<void>> Terminal::ensure(core::Context ctx, std::string container_id,
                                                     docker::JobSpec spec) {
  co_return co_await ensureDevboxTtydWithBudget(ctx, std::move(container_id), false,
                                                std::move(spec));
}

void Terminal::startSetup(core::Context job_ctx, std::string container_id, docker::JobSpec spec) {
  // Bound in the caller and not in the task, so the JobSpec is stored when this returns, however
  // long the set-up takes.
  bindJobTtydSpec(spec.job_id, spec);
  tasks_.spawn("devbox setup", provisioner_.runDevboxBackgroundSetup(
                                   std::move(job_ctx), std::move(container_id), spec.job_id));
}

void Terminal::startRecheck(core::Context job_ctx, std::string container_id, docker::JobSpec spec) {
  if (!docker::wantsTtyd(spec)) return;
  tasks_.spawn("ttyd re-ensure", reensureDevboxTtydLoop(std::move(job_ctx), std::move(container_id),
                                                        std::move(spec)));
}

// --- provisioning budget

asio::awaitable<core::Result<void>> Terminal::ensureDevboxTtydWithBudget(core::Context ctx,
                                                                         std::string container_id,
                                                                         bool quick,
                                                                         docker::JobSpec spec) {
  if (!docker::wantsTtyd(spec)) co_return core::ok();
  const std::string job_id = spec.job_id;
  const auto& t = settings_.timings;
  if (const int port = ttydRelayPort(job_id); port > 0) {
    std::string address = fmt::format("127.0.0.1:{}/", port);
    // The request travels through the relay into the container, so an answer proves both halves
    // and the rest can be skipped.
    auto answered = co_await waitLocalHttp(ctx, std::move(address), t.relay_check,
                                           LocalHttpTimings{t.http_attempt, t.http_interval});
    if (answered) co_return core::ok();
    // The check also fails when the context ends. Without this test a cancelled caller would tear
    // down a relay that may be working.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    logger_.warn("ttyd relay present but HTTP dead; rebuilding",
                 {{keys::kJobId, job_id}, {keys::kPort, port}});
    // Removing the dead relay first also gives up its host port, which the new relay may prefer.
    stopTtydRelay(job_id);
  }
  // ttyd has to answer inside before a relay is built, since the relay only carries bytes to it.
  auto inside = co_await provisioner_.ensureTtydInsideContainer(ctx, container_id, quick, job_id);
  if (!inside) co_return core::fail(inside.error());
  auto relay = co_await ensureJobTtydRelay(ctx, container_id, spec);
  if (!relay) {
    logger_.error("ttyd relay failed", {{keys::kJobId, job_id}, {keys::kError, relay.error()}});
    co_return core::fail(relay.error().wrap("ttyd relay"));
  }
  logger_.info("ttyd ready via agent relay", {{keys::kJobId, job_id}, {"quick", quick}});
  co_return core::ok();
}

asio::awaitable<void> Terminal::reensureDevboxTtydLoop(core::Context ctx, std::string container_id,
                                                       docker::JobSpec spec) {
  if (!docker::wantsTtyd(spec)) co_return;
  for (;;) {
    // The pause counts from the end of the last check: with 30 s, a check that takes 5 s is
    // followed by the next one 35 s after it began. Sleeping at the top also spaces out retries
    // after a failure.
    const bool slept = co_await ctx.sleep(settings_.timings.recheck_interval);
    if (!slept) co_return;
    auto ensured = co_await ensureDevboxTtydWithBudget(ctx, container_id, false, spec);
    // A failure does not end the loop; the next turn tries again. An error caused by the job's end
    // is not worth a warning.
    if (!ensured && !ctx.done()) {
      logger_.warn("ttyd re-ensure failed",
                   {{keys::kJobId, spec.job_id}, {keys::kError, ensured.error()}});
    }
  }
}

// --- relay binding

void Terminal::bindJobTtydSpec(const std::string& job_id, const docker::JobSpec& spec) {
  if (docker::wantsTtyd(spec)) executor_->registry().setTtydSpec(job_id, spec);
}

int Terminal::ttydRelayPort(const std::string& job_id) const {
  return executor_->registry().ttydRelayPort(job_id);
}

void Terminal::stopTtydRelay(const std::string& job_id) {
  executor_->registry().stopTtydRelay(job_id);
}

asio::awaitable<core::Result<int>> Terminal::ensureJobTtydRelay(core::Context ctx,
                                                                std::string container_id,
                                                                docker::JobSpec spec) {
  if (!docker::wantsTtyd(spec)) co_return 0;
  const std::string job_id = spec.job_id;
  const int preferred = preferredRelayPort(spec);

  std::shared_ptr<TtydRelay> current;
  // The shared pointer keeps the relay alive across the waits below, even if another task takes it
  // out of the entry. An entry holding some other relay type casts to null and is treated as
  // having none.
  if (auto entry = executor_->registry().find(job_id); entry && entry->ttyd_relay) {
    current = std::dynamic_pointer_cast<TtydRelay>(entry->ttyd_relay);
  }
  if (current) {
    const bool healthy = co_await current->healthy(ctx);
    if (healthy) co_return current->port();
  }

  // The old relay is still open at this point, so a failed start leaves something to fall back on.
  auto started = co_await TtydRelay::start(ctx, relayDeps(), container_id, job_id, preferred);
  if (!started) {
    if (current) {
      // A second look, because the old relay may have recovered while the start was being awaited.
      const bool healthy = co_await current->healthy(ctx);
      if (healthy) co_return current->port();
    }
    co_return core::fail(started.error());
  }
  std::shared_ptr<TtydRelay> relay = std::move(*started);
  // The comparison keeps the new relay from being closed should start hand back the current one.
  if (current && current != relay) current->close();

  auto& registry = executor_->registry();
  // The entry takes the relay (closing one it held meanwhile) and publishes its port alone.
  if (!registry.setTtydRelay(job_id, relay)) {
    // The job left the registry during the waits. No entry will ever close this relay, so it is
    // closed here.
    relay->close();
    co_return core::failf(Errc::kNotFound, "job {} not tracked for ttyd relay", job_id);
  }
  registry.recordConnection(job_id, {relay->port()}, spec);
  // The relay's own port is returned, not the preferred one, as the two may differ.
  co_return relay->port();
}

// --- hooks

std::string Terminal::remapPublishedTtydPort(const std::string& port_text) const {
  return remapPort(executor_->registry().snapshot(), port_text);
}

std::string Terminal::jobIdForLocalPort(const std::string& port_text) const {
  return jobIdForPort(executor_->registry().snapshot(), port_text);
}

asio::awaitable<core::Result<std::string>> Terminal::healLocalPort(core::Context ctx,
                                                                   std::string port_text) {
  const auto port = parseHostPort(port_text);
  if (!port) {
    co_return core::failf(Errc::kInvalidArgument, "invalid host port {}", core::quote(port_text));
  }
  std::optional<docker::RunningJob> job;
  {
    // The match points into the snapshot, which ends with this block, so the job is copied out
    // first.
    const auto jobs = executor_->registry().snapshot();
    if (const auto* found = matchJobForPort(jobs, *port); found != nullptr) job = *found;
  }
  // Only a terminal job is rebuilt: any other job's service is not ours to replace.
  if (!job || job->container_id.empty() || !isTerminalJob(*job)) {
    co_return core::failf(Errc::kNotFound, "no running job for host port {}", *port);
  }
  // Relies on isTerminalJob being false for a job without a stored JobSpec.
  docker::JobSpec spec = *job->ttyd_spec;
  // The registry calls below look the job up by spec.job_id, so it must not stay empty.
  if (spec.job_id.empty()) spec.job_id = job->job_id;
  // The rebuilt relay prefers the port the platform asked for.
  const std::string wanted = std::to_string(*port);
  if (!spec.exposed_ports.empty()) {
    // Both spellings are overwritten so that no older host port survives under either: for a
    // request on 30123, both read "30123".
    spec.exposed_ports["7681"] = wanted;
    spec.exposed_ports["7681/tcp"] = wanted;
  } else {
    spec.exposed_ports = {{"7681", wanted}};
  }
  logger_.info("healing ttyd after relay miss",
               {{keys::kJobId, spec.job_id}, {keys::kPort, *port}});
  // Stopped without a check, since the caller already found the port dead. With no relay left, the
  // call below skips its HTTP check and goes straight to the container.
  stopTtydRelay(spec.job_id);
  auto ensured = co_await ensureDevboxTtydWithBudget(ctx, job->container_id, true, spec);
  if (!ensured) co_return core::fail(ensured.error());
  // Read again from the registry because the new relay may sit on another port than the one asked
  // for. It is 0 if another task has stopped the relay meanwhile.
  const int relay_port = ttydRelayPort(spec.job_id);
  if (relay_port < 1) {
    co_return core::failf(Errc::kUnknown, "ttyd relay not ready after heal for port {}", *port);
  }
  co_return std::to_string(relay_port);
}

asio::awaitable<void> Terminal::persistRewrittenPort(std::string from, std::string to) {
  // Once a new relay is installed its entry publishes the new port alone, so the old one may match
  // no job; the new port is then tried.
  std::string job_id = jobIdForLocalPort(from);
  if (job_id.empty()) job_id = jobIdForLocalPort(to);
  if (job_id.empty() || !report_) co_return;
  client::JobStatusUpdate update;
  update.job_id = job_id;
  update.status = client::status::kRunning;
  update.phase_detail = std::string(kPhasePortRemapped);
  update.connection_info["_local_port"] = to;
  update.connection_info["port_7681"] = to;
  // The hook passes no context, so the report gets one of its own, limited only by the timeout.
  const core::Context ctx =
      core::Context::background().withTimeout(settings_.timings.rewrite_report_timeout);
  const bool sent = co_await report_(ctx, std::move(update));
  if (sent) {
    logger_.info("persisted remapped ttyd port",
                 {{keys::kJobId, job_id}, {"from", from}, {"to", to}});
  }
}

relay::HealLocalPortFn Terminal::healHook() {
  // The captured pointer keeps the Terminal alive as long as the hook exists. shared_from_this
  // throws when no shared pointer owns the object.
  std::shared_ptr<Terminal> self = shared_from_this();
  return [self](core::Context ctx, std::string port) {
    return self->healLocalPort(std::move(ctx), std::move(port));
  };
}

relay::RemapLocalPortFn Terminal::remapHook() {
  std::shared_ptr<Terminal> self = shared_from_this();
  return [self](const std::string& port) { return self->remapPublishedTtydPort(port); };
}

relay::PortRewrittenFn Terminal::portRewrittenHook() {
  std::shared_ptr<Terminal> self = shared_from_this();
  return [self](const std::string& from, const std::string& to) {
    // The coroutine takes both strings by value, so the task does not depend on the caller's
    // references after the hook returns.
    self->tasks_.spawn("persist remapped ttyd port", self->persistRewrittenPort(from, to));
  };
}

}  // namespace agent::terminal
