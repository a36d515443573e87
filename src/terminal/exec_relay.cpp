/*
 * Makes a terminal inside a container reachable on a loopback port by carrying each accepted TCP
 * connection through its own exec of a pipe script. TtydRelay::start tries to place a helper
 * binary in the container, opens and registers the port, starts a thread for the relay's
 * io_context and probes the whole path before handing the relay out. On that thread the accept
 * loop starts a task per connection, and each task runs two copy coroutines, one per direction.
 * These tasks share one State, whose context is the parent of every connection's context. close()
 * cancels that context, closes the listener, gives the port back and joins the thread.
 */
#include "terminal/exec_relay.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/task_group.hpp"
#include "terminal/container_exec.hpp"
#include "terminal/host_cache.hpp"
#include "terminal/local_http.hpp"
#include "terminal/provision.hpp"
#include "terminal/scripts.hpp"

namespace agent::terminal {

namespace asio = boost::asio;
namespace engine = docker::engine;
namespace keys = core::log::keys;
using asio::ip::tcp;
using boost::system::error_code;
using core::Errc;

// Shared by the relay object and its tasks. The acceptor is bound to the relay's io_context, so
// the last reference must go before that io_context does.
struct TtydRelay::State {
  // Members are initialised in declaration order, so bridges gets its logger before log is moved
  // into logger.
  State(asio::io_context& io, core::log::Logger log)
      : acceptor(io),
        bridges(io.get_executor(), "ttyd relay", kMaxRelayConnections, log),
        logger(std::move(log)) {}

  tcp::acceptor acceptor;
  // The relay's own context: cancelled only by close().
  core::Context ctx = core::Context::background().withCancel();
  core::TaskGroup bridges;
  core::log::Logger logger;
  std::shared_ptr<engine::Client> client;
  std::string container_id;
  // Not owned: the settings must outlive the relay, since bridge reads the timeouts from them for
  // each connection.
  const TerminalSettings* settings = nullptr;
  // Releases the port registration; cleared once called.
  netpolicy::RelayPortRelease release;
};

namespace {

using State = TtydRelay::State;

constexpr std::size_t kCopyBuffer = 64 * 1024;

// The two copy directions of one bridge and how they ended.
struct Pipe {
  explicit Pipe(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  // Serves as a signal rather than a clock: it never expires, and cancelling it wakes the waiting
  // bridge.
  asio::steady_timer wake;
  // bridge may return only when this reaches 2, because both directions use the socket and stream
  // it holds.
  int finished = 0;
  std::optional<core::Error> upstream_error;
  std::optional<core::Error> downstream_error;

  void done() {
    // Counted before the wake-up, so the waiter sees the new value. A cancel with nobody waiting
    // leaves no trace, which is why the waiter checks the count before each wait.
    ++finished;
    wake.cancel();
  }
};

core::Error ioError(const core::Context& ctx, std::string_view what, const error_code& ec) {
  // Once the context has ended, the socket error is usually just its side effect, so the context's
  // own reason is reported instead.
  if (ctx.done()) return ctx.errOrCancelled();
  return core::Error(Errc::kIo, fmt::format("{}: {}", what, ec.message()));
}

// Host -> container. The end of the host's input half-closes the exec's standard input so the
// pipe in the container sees it, and the answer keeps flowing the other way; an error ends
// the bridge.
asio::awaitable<void> copyUp(tcp::socket& sock, engine::ExecStream& stream, core::Context exec_ctx,
                             std::shared_ptr<Pipe> pipe) {
  // Links the context to the socket operations through the slot, so cancelling exec_ctx also ends
  // a read that waits on an idle host.
  core::CancelBridge cancel(exec_ctx, co_await asio::this_coro::executor);
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(
        asio::buffer(buf),
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    // Received bytes are forwarded before the error code is looked at. The write is awaited before
    // the next read, so the buffer can be reused and a slow container slows the host's sender
    // down.
    if (n > 0) {
      auto written = co_await stream.write(exec_ctx, std::string_view(buf.data(), n));
      if (!written) {
        pipe->upstream_error = written.error();
        break;
      }
    }
    if (ec == asio::error::eof) {
      auto closed = stream.closeWrite();
      if (!closed) pipe->upstream_error = closed.error();
      break;
    }
    if (ec) {
      pipe->upstream_error = ioError(exec_ctx, "read host connection", ec);
      break;
    }
  }
  // Cancelling wakes copyDown, which may be waiting for a frame. After a plain end of input it
  // must not happen, as it would cut off the answer still on its way.
  if (pipe->upstream_error) exec_ctx.cancel();
  pipe->done();
}

// Container -> host: standard output goes to the host, standard error is dropped. Its end
// (either way) ends the bridge.
asio::awaitable<void> copyDown(tcp::socket& sock, engine::ExecStream& stream,
                               core::Context exec_ctx, std::shared_ptr<Pipe> pipe) {
  core::CancelBridge cancel(exec_ctx, co_await asio::this_coro::executor);
  for (;;) {
    auto frame = co_await stream.readFrame(exec_ctx);
    if (!frame) {
      pipe->downstream_error = frame.error();
      break;
    }
    if (!frame->has_value()) break;
    // The exec runs without a tty, so error output arrives as separate frames and can be kept out
    // of the terminal's byte stream.
    if ((*frame)->kind == engine::StreamKind::kStderr) continue;
    const std::string& data = (*frame)->data;
    // async_write completes only when the whole frame is sent or an error occurs; data refers into
    // frame, which stays alive until then.
    auto [ec, n] = co_await asio::async_write(
        sock, asio::buffer(data),
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    (void)n;
    if (ec) {
      pipe->downstream_error = ioError(exec_ctx, "write host connection", ec);
      break;
    }
  }
  // Done on a normal end too: with no more output to come, copyUp would otherwise wait for host
  // input for as long as the connection stays open.
  exec_ctx.cancel();
  pipe->done();
}

// One connection carried through one exec of the pipe script.
asio::awaitable<core::Result<void>> bridge(std::shared_ptr<State> st, tcp::socket& sock) {
  // A child context per connection: close() reaches it through the relay's context, while
  // cancelling it leaves other connections alone.
  const core::Context exec_ctx = st->ctx.withCancel();
  engine::ExecConfig cfg;
  cfg.cmd = {"/bin/bash", "-lc", relayPipeScript()};
  cfg.attach_stdin = true;
  cfg.attach_stdout = true;
  cfg.attach_stderr = true;
  cfg.tty = false;
  auto created = co_await st->client->execCreate(exec_ctx, st->container_id, std::move(cfg));
  if (!created) {
    exec_ctx.cancel();
    co_return core::fail(created.error().wrap("exec create"));
  }
  // The timeout covers opening the stream only. Copying uses exec_ctx, so a session may last
  // longer than attach_timeout.
  const core::Context attach_ctx = exec_ctx.withTimeout(st->settings->timings.attach_timeout);
  auto opened = co_await st->client->execStartAttached(attach_ctx, *created, false);
  if (!opened) {
    exec_ctx.cancel();
    co_return core::fail(opened.error().wrap("exec attach"));
  }
  std::unique_ptr<engine::ExecStream> stream = std::move(*opened);

  auto ex = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<Pipe>(ex);
  // Each direction counts as finished however it ends, so the wait below always returns.
  const auto on_end = [pipe](std::exception_ptr e) {
    // A normal end has already called done() itself. Counting it here again would bring the count
    // to 2 while the other direction is still running.
    if (e) pipe->done();
  };
  // Both coroutines take sock and *stream by reference, which holds only because this function
  // waits for both below.
  asio::co_spawn(ex, copyUp(sock, *stream, exec_ctx, pipe), on_end);
  asio::co_spawn(ex, copyDown(sock, *stream, exec_ctx, pipe), on_end);
  while (pipe->finished < 2) {
    auto [ec] = co_await pipe->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  stream->close();
  exec_ctx.cancel();
  // If both directions failed, the host-side error is the one reported; serveConnection logs it at
  // debug level and goes on to close the socket.
  if (pipe->upstream_error) co_return core::fail(*pipe->upstream_error);
  if (pipe->downstream_error) co_return core::fail(*pipe->downstream_error);
  co_return core::ok();
}

// Owns the socket for the whole bridge, which works on a reference to it. The slot is given back
// last, so a connection counts against the limit until its socket is closed.
asio::awaitable<void> serveConnection(std::shared_ptr<State> st, tcp::socket sock,
                                      core::TaskGroup::Slot slot) {
  // Keystrokes and echoes are small writes: without this, one that follows an unacknowledged
  // write waits out the client's delayed acknowledgement (about 40 ms).
  error_code nodelay;
  sock.set_option(tcp::no_delay(true), nodelay);
  auto bridged = co_await bridge(st, sock);
  if (!bridged) st->logger.debug("ttyd relay bridge closed", {{keys::kError, bridged.error()}});
  error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  slot.release();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // close() cancels the context before it closes the listener, so an accept that fails because
      // of shutdown is not logged.
      if (!st->ctx.done())
        st->logger.warn("ttyd relay accept failed", {{keys::kError, ec.message()}});
      co_return;
    }
    // Does not wait for a free slot: a connection over the limit is closed at once and the loop
    // goes on accepting.
    core::TaskGroup::Slot slot = st->bridges.trySlot();
    if (!slot) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    st->bridges.spawn("bridge", serveConnection(st, std::move(sock), std::move(slot)));
  }
}

// Opens the listener on 127.0.0.1:port; false with the error when that fails.
error_code listenOn(tcp::acceptor& acceptor, int port) {
  error_code ec;
  // start may call this twice on the same acceptor, so each attempt begins with a closed one.
  if (acceptor.is_open()) acceptor.close(ec);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  // Lets a preferred port be bound again while old connections to it still linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error that is returned.
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

TtydRelay::TtydRelay(RelayDeps deps, std::string container_id, std::string job_id)
    : deps_(std::move(deps)),
      container_id_(std::move(container_id)),
      job_id_(std::move(job_id)),
      io_(std::make_unique<asio::io_context>(1)) {}

TtydRelay::~TtydRelay() {
  close();
  // The tasks have ended; the listener goes before the io_context it belongs to.
  state_.reset();
  io_.reset();
}

// Before start has set the state there is nothing to count, so the result is 0.
int TtydRelay::inflight() const {
  return state_ ? static_cast<int>(state_->bridges.slotsTaken()) : 0;
}

void TtydRelay::close() {
  // Held through the join, so a second caller returns only after the first has finished shutting
  // down.
  std::lock_guard lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  if (!state_) return;
  // The relay's thread cannot join itself, so close() must be called from another thread.
  AGENT_CHECK(thread_.get_id() != std::this_thread::get_id());
  // Comes before the listener is closed, so the accept loop sees a wanted shutdown, and the
  // bridges start to end. run() returns only when no work is left, and the join below depends on
  // that.
  state_->ctx.cancel();
  if (thread_.joinable()) {
    // The listener belongs to the relay's thread: closed there, which ends the accept task.
    State* raw = state_.get();
    asio::post(*io_, [raw] {
      error_code ignored;
      raw->acceptor.close(ignored);
    });
  } else {
    error_code ignored;
    state_->acceptor.close(ignored);
  }
  // Taking the function out of the state first means the registration is released at most once.
  if (auto release = std::exchange(state_->release, nullptr)) release();
  if (thread_.joinable()) thread_.join();
}

// Sends a real request to the relay's own port, so a positive answer covers a fresh exec and the
// terminal behind it, not just the listener. A relay without a port is unhealthy at once.
asio::awaitable<bool> TtydRelay::healthy(core::Context ctx) const {
  if (port_ < 1) co_return false;
  const auto& t = deps_.settings->timings;
  std::string address = fmt::format("127.0.0.1:{}/", port_);
  auto answered = co_await waitLocalHttp(ctx, std::move(address), t.healthy_wait,
                                         LocalHttpTimings{t.http_attempt, t.http_interval});
  co_return answered.has_value();
}

asio::awaitable<core::Result<std::shared_ptr<TtydRelay>>> TtydRelay::start(core::Context parent,
                                                                           RelayDeps deps,
                                                                           std::string container_id,
                                                                           std::string job_id,
                                                                           int preferred_port) {
  if (!deps.client) co_return core::fail(Errc::kInvalidArgument, "nil docker client");
  if (!deps.register_port) {
    deps.register_port = [](std::int64_t port) { return netpolicy::registerRelayLocalPort(port); };
  }
  const core::log::Logger component = deps.logger.with(keys::kComponent, "ttyd-relay");
  // injectTermpipeBinary gets the logger without the job id because it adds that field to its own
  // message.
  deps.logger = component.with(keys::kJobId, job_id);
  // Refers to the settings object itself, so it stays valid when deps is moved into the relay
  // below.
  const TerminalSettings& settings = *deps.settings;

  auto injected =
      co_await injectTermpipeBinary(parent, deps.client, container_id, job_id, settings, component);
  if (!injected) {
    deps.logger.warn("termpipe inject failed; will try python/socat fallback",
                     {{keys::kError, injected.error()}});
  }

  std::shared_ptr<TtydRelay> relay(new TtydRelay(std::move(deps), container_id, job_id));
  auto st = std::make_shared<State>(*relay->io_, relay->deps_.logger);
  error_code ec;
  if (preferred_port > 0) ec = listenOn(st->acceptor, preferred_port);
  // Port 0 lets the system choose. If the preferred port 40000 is taken, the first attempt fails
  // and this one picks another, so the actual port has to be read back from the listener.
  if (preferred_port <= 0 || ec) ec = listenOn(st->acceptor, 0);
  if (ec) co_return core::failf(Errc::kIo, "listen: {}", ec.message());
  relay->port_ = st->acceptor.local_endpoint(ec).port();
  if (ec) co_return core::failf(Errc::kIo, "listen: {}", ec.message());

  auto release = relay->deps_.register_port(relay->port_);
  if (!release) co_return core::fail(release.error());  // the listener closes with `st`
  // From here on close() gives the registration back, once state_ is set.
  st->release = std::move(*release);
  st->logger =
      relay->deps_.logger.with(keys::kPort, std::to_string(relay->port_)).with("mode", "exec-pool");
  st->client = relay->deps_.client;
  st->container_id = relay->container_id_;
  st->settings = &settings;
  // All fields the tasks read are filled in before the thread starts, so they need no lock; from
  // here close() can find the state.
  relay->state_ = st;

  // Spawned before the thread starts, since run() would return at once on a context without work.
  asio::co_spawn(*relay->io_, acceptLoop(st), [log = st->logger](std::exception_ptr e) {
    if (e) log.error("ttyd relay accept task failed", {});
  });
  asio::io_context* io = relay->io_.get();
  // The thread holds only the io_context and no reference to the relay, so it does not keep the
  // relay alive.
  relay->thread_ = std::thread([io] { io->run(); });

  // The probe travels through the relay into the container: listener, exec, pipe and the
  // terminal at once.
  const auto& t = settings.timings;
  const core::Context probe_ctx = parent.withTimeout(t.warm_probe_limit);
  std::string address = fmt::format("127.0.0.1:{}/", relay->port_);
  auto warm = co_await waitLocalHttp(probe_ctx, std::move(address), t.warm_probe_wait,
                                     LocalHttpTimings{t.http_attempt, t.http_interval});
  if (!warm) {
    // Stops the thread and releases the port before the error goes back, so a failed start leaves
    // no registration behind.
    relay->close();
    co_return core::fail(warm.error().wrap("ttyd exec relay warm probe"));
  }
  // The relay's logger carries its port.
  st->logger.info("ttyd exec relay ready", {{"preferred", preferred_port}});
  co_return relay;
}

asio::awaitable<core::Result<void>> injectTermpipeBinary(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    std::string job_id, const TerminalSettings& settings, core::log::Logger logger) {
  auto inspected = co_await client->containerInspect(ctx, container_id);
  // With a read-only root filesystem and a mount at the target path, the mount supplies the binary
  // and nothing is copied. A failed inspection is not an error here; the copy is simply tried.
  if (inspected && inspected->host_config && inspected->host_config->readonly_rootfs &&
      hasMountAt(*inspected, kTermpipePath)) {
    co_return core::ok();
  }
  auto host = ensureCachedTermpipeBinary(settings);
  if (!host) co_return core::fail(host.error());
  std::string host_path = host->string();
  std::string target(kTermpipePath);
  auto copied = co_await copyFileToContainer(ctx, client, container_id, std::move(host_path),
                                             std::move(target));
  if (!copied) co_return core::fail(copied.error());
  // Limits the chmod only. Its outcome is ignored because the copied archive entry already carries
  // mode 0755.
  const core::Context limited = ctx.withTimeout(settings.timings.termpipe_chmod_timeout);
  std::vector<std::string> cmd = {"/bin/chmod", "+x", std::string(kTermpipePath)};
  auto chmod = co_await execDetached(limited, client, std::move(container_id), std::move(cmd));
  (void)chmod;
  logger.info("termpipe injected", {{keys::kJobId, job_id}});
  co_return core::ok();
}

}  // namespace agent::terminal
