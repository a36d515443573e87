#pragma once

// The exec relay of a terminal job: a TCP listener on the host's loopback whose every
// connection is carried into the container through an exec of a small byte pipe (termpipe,
// else python3, socat or nc found in the image) that connects to the terminal on
// 127.0.0.1:7681 inside the container. The container needs no published port and may sit on
// an isolated network. The listener's port is registered as an allowed relay port for the
// relay's life.
//
// Threads: a relay runs its listener and bridges on an io_context and thread of its own, so
// close() may block until every task has ended from any other thread, including an agent
// io thread (the registry closes replaced relays synchronously). Each connection costs one
// exec; at most 16 are bridged at once, more are closed at once. The relay's context does
// not descend from any caller's: a relay ends only through close().

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/engine/engine.hpp"
#include "docker/executor_registry.hpp"
#include "terminal/settings.hpp"

namespace boost::asio {
class io_context;
}

namespace agent::terminal {

struct RelayDeps {
  std::shared_ptr<docker::engine::Client> client;
  // Registers the relay's port for the platform relay (the executor registry's registrar).
  docker::RelayPortRegistrar register_port;
  const TerminalSettings* settings = nullptr;  // must outlive the relay
  core::log::Logger logger;
};

class TtydRelay final : public docker::TerminalRelayHandle {
 public:
  // Starts a relay: termpipe placed in the container (a failure is logged, the pipe script
  // falls back), a listener on 127.0.0.1:preferred_port (or a free port when that fails or
  // preferred_port < 1), its port registered, the accept task started, then a warm probe
  // through the relay into the container under 25 s of `parent` (HTTP answers within 20 s).
  // Errors: "nil docker client"; "listen: %w"; the registrar's error; "ttyd exec relay warm
  // probe: %w" (the relay is closed again in every failure).
  [[nodiscard]] static boost::asio::awaitable<core::Result<std::shared_ptr<TtydRelay>>> start(
      core::Context parent, RelayDeps deps, std::string container_id, std::string job_id,
      int preferred_port);

  ~TtydRelay() override;
  TtydRelay(const TtydRelay&) = delete;
  TtydRelay& operator=(const TtydRelay&) = delete;

  int port() const override { return port_; }
  // Cancels the relay's context (ending every bridge), closes the listener, releases the port
  // registration (once), then waits until the accept task and every bridge have ended.
  // Idempotent; safe from any thread but the relay's own.
  void close() override;

  // True when an HTTP GET through the relay answers within 1.5 s (see waitLocalHttp).
  [[nodiscard]] boost::asio::awaitable<bool> healthy(core::Context ctx) const;

  // Connections bridged now.
  int inflight() const;
  const std::string& containerId() const { return container_id_; }
  const std::string& jobId() const { return job_id_; }

  struct State;  // shared with the relay's tasks

 private:
  TtydRelay(RelayDeps deps, std::string container_id, std::string job_id);

  RelayDeps deps_;
  std::string container_id_;
  std::string job_id_;
  int port_ = 0;
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::mutex close_mu_;
  bool closed_ = false;
};

// Places termpipe at /usr/local/bin/termpipe: nothing to do when a read-only-root container
// has it mounted; otherwise the host copy (ensureCachedTermpipeBinary) is copied in and made
// executable (detached chmod under 15 s, outcome not checked). Errors of the host copy and of
// the copy are returned unchanged.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> injectTermpipeBinary(
    core::Context ctx, std::shared_ptr<docker::engine::Client> client, std::string container_id,
    std::string job_id, const TerminalSettings& settings, core::log::Logger logger);

}  // namespace agent::terminal
