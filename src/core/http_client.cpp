/*
 * Carries one HTTP request from validation to its final answer, following redirects on the way.
 * request() starts runRequest on a strand of its own; that coroutine checks method and headers,
 * parses the URL into a Target, then loops, sending one hop per pass through a single Transport. A
 * pass either returns the answer or turns its Location into the next Target. `current`, `method`,
 * `body` and `headers` change from hop to hop, while `start` stays fixed so that credentials can
 * be withheld from other origins.
 */
#include "core/http_client.hpp"

#include <tuple>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/http_proxy.hpp"
#include "core/http_transport.hpp"
#include "core/http_util.hpp"
#include "core/version.hpp"

namespace agent::core {

namespace asio = boost::asio;
using http_util::iequals;

// Keeps the transport types out of the header. The TLS configuration is shared, so each request
// holds its own reference to it.
struct HttpClient::Impl {
  std::shared_ptr<http_transport::TlsConfig> tls;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Reads options_ because the parameter has already been moved from.
  impl_->tls = http_transport::makeTlsConfig(options_.extra_ca_file);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HttpClient::~HttpClient() = default;

namespace {

// A parsed request URL.
struct Target {
  std::string url;
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, no brackets
  std::uint16_t port = 0;
  std::string host_header;  // host[:port], port only when not the scheme's default
  std::string origin_form;  // path plus query
  std::string basic_auth;   // "Basic ..." from the URL's user info, or empty

  auto origin() const { return std::tie(scheme, host, port); }
};

std::string errorPrefix(std::string_view method, std::string_view url) {
  return fmt::format("{} {}", method, redactUrl(url));
}

Result<Target> parseTarget(const std::string& url, std::string_view prefix) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return failf(Errc::kInvalidArgument, "{}: invalid URL", prefix);
  const auto& u = *parsed;
  Target t;
  t.url = url;
  t.scheme = http_util::lowerAscii(u.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return failf(Errc::kInvalidArgument, "{}: unsupported URL scheme {}", prefix, t.scheme);
  }
  auto kind = u.host_type();
  if (kind != boost::urls::host_type::name && kind != boost::urls::host_type::ipv4 &&
      kind != boost::urls::host_type::ipv6) {
    return failf(Errc::kInvalidArgument, "{}: URL has no usable host", prefix);
  }
  // Boost.URL 1.81 reads "http://127.0.0.1.evil.test/x" as host 127.0.0.1 with the path
  // ".evil.test/x"; after an authority the path must be empty or start with "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return failf(Errc::kInvalidArgument, "{}: invalid URL", prefix);
  }
  t.host = http_util::lowerAscii(u.host_address());
  if (t.host.empty()) return failf(Errc::kInvalidArgument, "{}: URL has no host", prefix);
  // The name is looked up and written into the Host header as decoded ("a%00.b" or
  // "a%0d%0aX:%201" would reach the resolver cut short, or split the header).
  if (kind == boost::urls::host_type::name && !http_util::isHostName(t.host)) {
    return failf(Errc::kInvalidArgument, "{}: invalid host name", prefix);
  }
  const std::uint16_t default_port = t.scheme == "https" ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return failf(Errc::kInvalidArgument, "{}: invalid port", prefix);
    t.port = u.port_number();
  }
  t.host_header = kind == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);
  t.origin_form = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.origin_form += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) {
    // user() and password() undo percent-encoding, so "a%40b:c" is sent as the credentials
    // "a@b:c". The colon is added even without a password, as Basic authentication requires it.
    std::string credentials = u.user();
    credentials += ":";
    if (u.has_password()) credentials += u.password();
    t.basic_auth = "Basic " + http_util::base64(credentials);
  }
  return t;
}

// Headers the client sets itself; the caller's versions are dropped.
bool isClientOwnedHeader(std::string_view name) {
  for (std::string_view owned : {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                                 "Keep-Alive", "TE", "Trailer", "Upgrade"}) {
    if (iequals(name, owned)) return true;
  }
  return http_util::istartsWith(name, "Proxy-");
}

// Credentials that must not travel to another origin.
bool isSensitiveHeader(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Cookie") ||
         http_util::istartsWith(name, "X-");
}

// Other 3xx codes, such as 300 and 304, go back to the caller even when they carry a Location.
bool isFollowableRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> resolveLocation(const std::string& base_url, const std::string& location,
                                    std::string_view prefix) {
  auto base = boost::urls::parse_uri(base_url);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return failf(Errc::kProtocol, "{}: invalid redirect location", prefix);
  boost::urls::url dest;
  auto resolved = boost::urls::resolve(*base, *ref, dest);
  if (!resolved) return failf(Errc::kProtocol, "{}: invalid redirect location", prefix);
  dest.remove_fragment();
  return std::string(dest.buffer());
}

// ctx, tls and req are taken by value so that they live in the coroutine frame across suspensions.
// options is a reference into the client, which therefore has to outlive the request.
asio::awaitable<Result<HttpResponse>> runRequest(const HttpClientOptions& options,
                                                 std::shared_ptr<http_transport::TlsConfig> tls,
                                                 Context ctx, HttpRequest req) {
  const std::string first_prefix = errorPrefix(req.method, req.url);
  if (ctx.done()) co_return fail(ctx.errOrCancelled());
  if (!http_util::isToken(req.method)) {
    co_return failf(Errc::kInvalidArgument, "{}: invalid method", first_prefix);
  }
  HttpHeaders headers;
  for (const auto& [name, value] : req.headers) {
    if (!http_util::isToken(name)) {
      co_return failf(Errc::kInvalidArgument, "{}: invalid header name", first_prefix);
    }
    if (http_util::hasLineBreakOrNul(value)) {
      co_return failf(Errc::kInvalidArgument, "{}: invalid value of header {}", first_prefix, name);
    }
    // Dropped only after both checks, so a malformed value in a client-owned header still fails
    // the request.
    if (!isClientOwnedHeader(name)) headers.emplace_back(name, value);
  }
  auto first = parseTarget(req.url, first_prefix);
  if (!first) co_return fail(first.error());

  http_proxy::ProxyEnv proxy_env;
  if (options.use_env_proxy) proxy_env = http_proxy::proxyEnvFromProcess();
  // Settled once from the caller's headers, then used both to send Accept-Encoding and to allow
  // decoding, so the two cannot disagree. A byte range is excluded because a slice of a gzip
  // stream generally cannot be decoded on its own.
  const bool ask_gzip = options.decode_gzip && req.method != "HEAD" &&
                        !findHeader(headers, "Accept-Encoding") && !findHeader(headers, "Range");

  // This is the strand made in request(), since the coroutine was spawned on it.
  auto strand = co_await asio::this_coro::executor;
  http_transport::Transport transport(strand, ctx, options, std::move(tls));

  Target current = std::move(*first);
  // A copy, because `current` is replaced at the end of each pass.
  const Target start = current;
  std::string method = req.method;
  std::string body = std::move(req.body);
  int followed = 0;
  for (;;) {
    const std::string prefix = errorPrefix(method, current.url);
    http_transport::Hop hop;
    hop.tls = current.scheme == "https";
    hop.host = current.host;
    hop.port = current.port;
    // Chosen anew for each hop, as a redirect can lead to another scheme or to a host that
    // NO_PROXY exempts.
    if (options.use_env_proxy) {
      auto proxy = http_proxy::proxyFor(proxy_env, current.scheme, current.host, current.port);
      if (!proxy) co_return fail(proxy.error().wrap(prefix));
      hop.proxy = std::move(*proxy);
    }
    hop.method = method;
    hop.target = hop.proxy && !hop.tls
                     ? current.scheme + "://" + current.host_header + current.origin_form
                     : current.origin_form;
    // Copied rather than moved, because a 307 or 308 answer makes the next hop send the same body
    // again.
    hop.body = body;
    hop.error_prefix = prefix;

    hop.headers.emplace_back("Host", current.host_header);
    // Compared with the first origin, not the previous hop: going from a.test to b.test and back
    // to a.test leaves the sensitive headers out of the second hop only.
    const bool same_origin_as_start = current.origin() == start.origin();
    for (const auto& header : headers) {
      if (!same_origin_as_start && isSensitiveHeader(header.first)) continue;
      hop.headers.push_back(header);
    }
    if (!findHeader(hop.headers, "User-Agent")) {
      hop.headers.emplace_back("User-Agent", fmt::format("orvane-agent/{}", kBuildVersion));
    }
    if (ask_gzip) hop.headers.emplace_back("Accept-Encoding", "gzip");
    // The caller's Authorization wins over user info in the URL. A relative Location inherits the
    // user info along with the authority, so these credentials survive such a redirect.
    if (!current.basic_auth.empty() && !findHeader(hop.headers, "Authorization")) {
      hop.headers.emplace_back("Authorization", current.basic_auth);
    }
    hop.headers.emplace_back("Connection", "close");

    http_transport::HopLimits limits;
    limits.max_body_bytes = options.max_body_bytes;
    limits.truncate_body = options.truncate_body;
    limits.decode_gzip = ask_gzip;
    limits.stop_at_redirect = options.redirects != RedirectPolicy::kNone;
    // Points into req, which stays in this coroutine's frame across all hops.
    limits.on_body = &req.on_body;

    auto answer = co_await transport.send(hop, limits);
    if (!answer) co_return fail(answer.error());

    std::optional<std::string> location;
    if (options.redirects != RedirectPolicy::kNone && isFollowableRedirect(answer->status)) {
      location = findHeader(answer->headers, "Location");
    }
    // Also reached by a redirect status without a Location, which is returned as an ordinary
    // answer.
    if (!location) {
      HttpResponse out;
      out.status = answer->status;
      out.reason = std::move(answer->reason);
      out.headers = std::move(answer->headers);
      out.body = std::move(answer->body);
      out.truncated = answer->truncated;
      out.url = current.url;
      co_return out;
    }

    auto next_url = resolveLocation(current.url, *location, prefix);
    if (!next_url) co_return fail(next_url.error());
    auto next = parseTarget(*next_url, prefix);
    // Recoded as kProtocol because the bad URL came from the server, not the caller. The message
    // already carries the prefix.
    if (!next) co_return fail(Errc::kProtocol, next.error().message());
    // Scheme and port count too, so even a move from http to https on the same host is refused
    // under this policy.
    if (options.redirects == RedirectPolicy::kSameOrigin && next->origin() != current.origin()) {
      co_return failf(Errc::kProtocol, "{}: redirect to a different origin refused", prefix);
    }
    if (current.scheme == "https" && next->scheme == "http") {
      co_return failf(Errc::kProtocol, "{}: redirect from https to http refused", prefix);
    }
    // Runs before the limit check, so the guard also sees the redirect that max_redirects then
    // refuses. For the first redirect `followed` is 0.
    if (options.check_redirect) {
      auto allowed = options.check_redirect(*next_url, followed);
      if (!allowed) co_return fail(allowed.error().wrap(prefix));
    }
    // With a limit of 10, ten redirects are followed and the eleventh fails. With 0, the first
    // redirect is an error rather than a returned answer.
    if (followed >= options.max_redirects) {
      co_return failf(Errc::kProtocol, "{}: stopped after {} redirects", prefix,
                      options.max_redirects);
    }
    ++followed;
    const int status = answer->status;
    // The change lasts for the rest of the chain: a POST answered with 302 becomes a GET, and a
    // later 307 repeats that GET without a body.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      // These headers described the body just dropped. Content-Length needs no mention, as
      // isClientOwnedHeader already kept it out.
      std::erase_if(headers, [](const auto& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Encoding");
      });
    }
    current = std::move(*next);
  }
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::request(const Context& ctx,
                                                          HttpRequest req) const {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // Creating the coroutine does not start it; co_spawn runs it on the strand while this one waits.
  // The strand keeps the request's handlers from running concurrently on a multi-threaded
  // executor.
  auto task = runRequest(options_, impl_->tls, ctx, std::move(req));
  auto result = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return result;
}

}  // namespace agent::core
