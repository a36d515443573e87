#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_types.hpp"

namespace agent::core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;       // decoded (gzip removed) when decoding is on
  bool truncated = false;  // body cut at max_body_bytes (only with truncate_body)
  std::string url;        // the URL that answered (after redirects)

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
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // One overall deadline per request: connect, TLS, headers, body and every redirect hop.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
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
};

// An HTTP/1.1 client over Beast with TLS (system CA store, hostname verification).
// Reuses no connection: every request opens its own. Safe to share between tasks.
//
// Errors: Errc::kDeadlineExceeded when the time-out passed ("... : timeout"), the context's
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

// The URL without its query string and fragment (for logs and error texts).
std::string redactUrl(std::string_view url);

}  // namespace agent::core
