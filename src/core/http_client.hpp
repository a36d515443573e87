#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_types.hpp"
#include "core/redact_url.hpp"

namespace agent::core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HttpHeaders headers;
  std::string body;
  // Optional streaming sink for the body of a final 2xx answer: the (decoded) body goes here
  // piece by piece instead of into HttpResponse::body; the size limit still applies. An error
  // returned by the sink ends the request with that error. Other answers are buffered as usual.
  std::function<Result<void>(std::string_view chunk)> on_body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;        // decoded (gzip removed) when decoding is on
  bool truncated = false;  // body cut at max_body_bytes (only with truncate_body)
  std::string url;         // the URL that answered (after redirects)

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

enum class RedirectPolicy {
  kNone,        // 3xx answers are returned as they are
  kSameOrigin,  // follow only to the same scheme, host and port (authenticated requests)
  kFollow,      // follow anywhere, but never from https to http
};

struct HttpClientOptions {
  // DNS look-up plus TCP connect of each hop (zero: no limit of its own).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // One overall deadline per request: connect, TLS, headers, body and every redirect hop
  // (zero: none; the context alone bounds the request).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Time allowed between the request being written and the answer's headers, per hop
  // (zero: no limit besides `timeout`).
  std::chrono::milliseconds header_timeout{0};
  RedirectPolicy redirects = RedirectPolicy::kSameOrigin;
  int max_redirects = 10;
  // Bodies over this are an Errc::kTooLarge error, or cut when truncate_body is set.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  bool truncate_body = false;
  // Sends "Accept-Encoding: gzip" (unless the caller set one) and decodes gzip answers.
  bool decode_gzip = true;
  // Honour HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and lower-case forms). Loopback targets are
  // never proxied.
  bool use_env_proxy = true;
  // Extra PEM CA bundle trusted besides the system store (tests).
  std::string extra_ca_file;
  // Optional guard of the addresses a host name resolved to (direct connections only); an
  // error refuses the connection. The connection goes only to the addresses checked here.
  std::function<Result<void>(std::string_view host, const std::vector<std::string>& addresses)>
      check_resolved;
  // Optional guard of every redirect target (full URL), called before the hop is followed
  // with the number of redirects already followed; an error ends the request with it.
  std::function<Result<void>(const std::string& url, int followed)> check_redirect;
};

// An HTTP/1.1 client over Beast with TLS (system CA store, hostname verification).
// Reuses no connection: every request opens its own. Safe to share between tasks; the client
// must outlive its pending requests. Each request runs on a strand of the caller's executor.
//
// Redirects (301, 302, 303, 307, 308 with a Location) follow `redirects`; 301/302/303 turn a
// POST (any method but GET and HEAD) into a body-less GET, 307/308 keep method and body. Hops
// to an origin other than the first request's drop "Authorization", "Cookie" and every "X-"
// header.
//
// gzip: with decode_gzip the client asks for gzip itself (unless the caller set
// Accept-Encoding or Range, or the method is HEAD) and then decodes such answers, removing
// Content-Encoding and Content-Length from the returned headers. When the caller asked for an
// encoding itself, the body is returned as it came.
//
// Framing and hop headers of the caller (Host, Content-Length, Transfer-Encoding, Connection,
// Keep-Alive, Proxy-*, TE, Trailer, Upgrade) are replaced by the client's own. A header name
// that is not a token, or a value with CR, LF or NUL, is refused (kInvalidArgument).
//
// The guards and the body sink are called on the request's strand, possibly from several
// requests at once.
//
// Errors: Errc::kDeadlineExceeded when a time-out passed ("... : timeout"), the context's
// error when it ended, Errc::kIo for connection failures, Errc::kTooLarge for bodies over the
// limit, Errc::kProtocol for malformed answers or refused redirects. A status >= 400 is NOT
// an error here: callers decide.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] boost::asio::awaitable<Result<HttpResponse>> request(const Context& ctx,
                                                                     HttpRequest req) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::core
