#pragma once

// Byte-stream connections to the engine. A Transport makes Connections (unix socket, TCP,
// TCP+TLS here; a named-pipe transport fits the same interface). The HTTP layer above speaks
// HTTP/1.1 over any Connection, hijacked exec streams included.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/address.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine {

using IoResult = std::pair<boost::system::error_code, std::size_t>;

// One connected byte stream. All calls are made on the connection's executor; one read and
// one write may be pending at the same time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // Reads at least one byte; eof as boost::asio::error::eof.
  [[nodiscard]] virtual Task<IoResult> readSome(boost::asio::mutable_buffer buf) = 0;
  // Writes the whole buffer.
  [[nodiscard]] virtual Task<IoResult> writeAll(boost::asio::const_buffer buf) = 0;
  // Ends our sending direction (the peer reads end of stream); reads go on.
  virtual boost::system::error_code shutdownWrite() = 0;
  // Closes the stream; pending operations end with operation_aborted. Idempotent.
  virtual void close() = 0;
  // For pooled idle connections: open, the peer has not closed it and sent nothing.
  [[nodiscard]] virtual bool idleHealthy() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects on `executor`, the calling coroutine's own. The context bounds the attempt
  // (callers give it the connect time-out); errors are Errc::kIo "connect <address>: <cause>"
  // or the context's error.
  [[nodiscard]] virtual Task<Result<std::shared_ptr<Connection>>> connect(
      const Context& ctx, boost::asio::any_io_executor executor) = 0;
  // Value of the Host header ("docker" for local sockets, host:port for TCP).
  virtual std::string hostHeader() const = 0;
  // Path prefix for every request ("" or "/base").
  virtual std::string basePath() const { return {}; }
  // "unix /var/run/docker.sock" for error texts.
  virtual std::string describe() const = 0;
};

// The transport for an address: unix socket, TCP, or TCP with TLS (the certificate files are
// read here: kInvalidArgument "docker tls: …" when they cannot be loaded). Named pipes are
// kUnsupportedPlatform on this platform.
[[nodiscard]] Result<std::shared_ptr<Transport>> makeTransport(const EngineAddress& address,
                                                               const std::optional<TlsFiles>& tls);

}  // namespace agent::docker::engine
