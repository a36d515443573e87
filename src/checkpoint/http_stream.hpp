#pragma once

// One streamed HTTP/1.1 exchange for bundles: the request body comes from a file range (or a
// short text) and is sent piece by piece; the answer's body goes to a sink piece by piece
// after the caller has seen its headers. Memory stays flat in the body size either way.
// Used by the S3 client and the direct-transfer download. Beast stays in http_stream.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_proxy.hpp"
#include "core/http_types.hpp"
#include "core/tls_client.hpp"

namespace agent::checkpoint {

// A parsed http:// or https:// URL.
struct HttpTarget {
  bool tls = false;
  std::string host;  // lower case, no brackets
  std::uint16_t port = 0;
  std::string host_header;  // host[:port], the port only when not the scheme's default
  std::string origin_form;  // path plus query
  // "GET http://host:port/path" for error texts: never the query (tokens travel there).
  std::string describe(std::string_view method) const;
};

// Errors (kInvalidArgument): "invalid URL", "unsupported URL scheme %s", "URL has no host",
// "invalid port".
[[nodiscard]] core::Result<HttpTarget> parseHttpTarget(std::string_view url);

struct BodyFile {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct StreamRequest {
  std::string method = "GET";
  HttpTarget target;
  // Sent as they are, after Host; Content-Length and Connection are the exchange's own.
  core::HttpHeaders headers;
  std::string body;  // used when there is no body_file
  std::optional<BodyFile> body_file;
};

struct StreamHead {
  int status = 0;
  core::HttpHeaders headers;
  std::optional<std::uint64_t> content_length;  // nullopt: not declared (chunked or close)
  std::optional<std::string> header(std::string_view name) const {
    return core::findHeader(headers, name);
  }
};

struct StreamAnswer {
  StreamHead head;
  std::string body;              // the buffered body (when not streamed), cut at max_buffered
  std::uint64_t body_bytes = 0;  // bytes of body received (streamed or buffered)
};

struct StreamOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Ends the exchange when one read or write makes no progress for this long (zero: never).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::shared_ptr<core::TlsClientConfig> tls;  // for https; the system store when null
  // Proxy variables read once by the owner; loopback targets always go direct.
  std::optional<core::http_proxy::ProxyEnv> proxy;
  // Largest body kept in memory when the answer is not streamed (the rest is not read).
  std::size_t max_buffered = 64 * 1024;
};

// Decides what happens to the answer's body once its head is known: true streams it to the
// body sink, false buffers it (error answers). An error ends the exchange with it.
using HeadHandler = std::function<core::Result<bool>(const StreamHead&)>;
// Takes one piece of a streamed body; an error ends the exchange with it.
using BodySink = std::function<core::Result<void>(std::string_view)>;

// Runs the exchange on a strand of the caller's executor over a new connection (closed
// afterwards; redirects are never followed). HEAD answers have no body.
// Errors: transport failures kIo "<METHOD> <url without query>: <step>: <cause>", an idle
// time-out kDeadlineExceeded "...: no progress for <n>s", the context's error when it ended,
// the handlers' errors unchanged, the body file's errors kIo "read <path>: <cause>".
[[nodiscard]] boost::asio::awaitable<core::Result<StreamAnswer>> httpExchange(core::Context ctx,
                                                                              StreamRequest request,
                                                                              StreamOptions options,
                                                                              HeadHandler on_head,
                                                                              BodySink on_body);

}  // namespace agent::checkpoint
