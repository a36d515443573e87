#pragma once

// One HTTP/1.1 exchange per connection for HttpClient: connect (direct or through a proxy),
// TLS, write, read with limits, under the request's deadline and context. Private to the HTTP
// client; Beast stays inside http_transport.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/http_proxy.hpp"
#include "core/http_types.hpp"
#include "core/tls_client.hpp"

namespace agent::core::http_transport {

// Client TLS settings shared by every request of one HttpClient.
using TlsConfig = TlsClientConfig;
// The TLS client context: system CA store plus `extra_ca_file`, peer verification on, TLS 1.2
// at least. The trust store is loaded by the first https request; failures are reported by
// every https request.
std::shared_ptr<TlsConfig> makeTlsConfig(const std::string& extra_ca_file);

struct Hop {
  bool tls = false;
  std::string host;  // no brackets
  std::uint16_t port = 0;
  std::optional<http_proxy::Proxy> proxy;
  std::string method;
  std::string target;   // request line target (origin form, or absolute form via a proxy)
  HttpHeaders headers;  // complete, Host included
  std::string body;
  std::string error_prefix;  // "GET http://host/path" for error texts
};

struct HopLimits {
  std::size_t max_body_bytes = 0;
  bool truncate_body = false;
  bool decode_gzip = false;  // the client asked for gzip: decode a gzip answer
  // Return right after the headers of a 301/302/303/307/308 answer with a Location.
  bool stop_at_redirect = false;
  const std::function<Result<void>(std::string_view)>* on_body = nullptr;  // 2xx bodies
};

struct HopAnswer {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
  bool truncated = false;
};

// The state of one request across its hops. Create, use and destroy it on one strand.
// The overall deadline starts at construction; the context's end closes the open connection.
class Transport {
 public:
  Transport(boost::asio::any_io_executor strand, const Context& ctx,
            const HttpClientOptions& options, std::shared_ptr<TlsConfig> tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request/answer on a new connection, closed afterwards.
  [[nodiscard]] boost::asio::awaitable<Result<HopAnswer>> send(const Hop& hop,
                                                               const HopLimits& limits);
  // The error to return when the deadline passed or the context ended, else nullopt.
  [[nodiscard]] std::optional<Error> stopped(std::string_view error_prefix) const;

  struct State;  // opaque; defined in http_transport.cpp

 private:
  std::shared_ptr<State> state_;
  Subscription ctx_sub_;
};

}  // namespace agent::core::http_transport
