#pragma once

// The TLS settings a client connects with: which certificates it trusts (and, for the engine,
// which certificate it shows). connectStream() takes one; the certificate and host-name checks
// themselves are made per connection there.

#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace agent::core {

// A TLS client context, safe to share between connections and threads.
class TlsClientConfig {
 public:
  // The system CA store plus `extra_ca_file` (a PEM bundle; none when empty), peer
  // verification on, TLS 1.2 at least. The files are read by the first context() call, once,
  // so a client that never speaks TLS never reads the system bundle.
  explicit TlsClientConfig(std::string extra_ca_file);
  // A context the caller made itself (its own trust store, a client certificate).
  explicit TlsClientConfig(std::unique_ptr<boost::asio::ssl::context> made);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // The context to hand-shake with, or Errc::kIo "load CA file <path>: <cause>" ("load system
  // CA store: <cause>") when the trust store could not be read; every call answers the same.
  [[nodiscard]] Result<boost::asio::ssl::context*> context();

 private:
  const std::string extra_ca_file_;
  std::once_flag once_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::string error_;  // set once, under once_
};

// The process-wide config for `extra_ca_file` ("" for the system store alone), made on first
// use and kept for the life of the process.
std::shared_ptr<TlsClientConfig> sharedTlsClientConfig(const std::string& extra_ca_file);

}  // namespace agent::core
