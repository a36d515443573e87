#include "core/http_transport.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/http_gzip.hpp"
#include "core/http_util.hpp"

namespace agent::core::http_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TlsConfig {
  explicit TlsConfig(std::string ca) : extra_ca_file(std::move(ca)) {}

  // Loads the trust store on first use (once, thread-safe): plain-http clients never pay for
  // reading the system CA bundle.
  void prepare() {
    std::call_once(once, [this] {
      error_code ec;
      ctx.set_default_verify_paths(ec);
      if (ec) error = fmt::format("load system CA store: {}", ec.message());
      if (!extra_ca_file.empty()) {
        ctx.load_verify_file(extra_ca_file, ec);
        if (ec) error = fmt::format("load CA file {}: {}", extra_ca_file, ec.message());
      }
      ctx.set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    });
  }

  const std::string extra_ca_file;
  std::once_flag once;
  ssl::context ctx{ssl::context::tls_client};
  std::string error;  // why the context cannot be used, empty when fine; set once
};

std::shared_ptr<TlsConfig> makeTlsConfig(const std::string& extra_ca_file) {
  return std::make_shared<TlsConfig>(extra_ca_file);
}

namespace {

enum class Stop { kNone, kDeadline, kPhase, kContext };

// The sockets of one hop; closed to abort whatever operation is pending on them.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket>> tls;

  void close() {
    resolver.cancel();
    error_code ec;
    if (tls) {
      tls->next_layer().close(ec);
    } else {
      socket.close(ec);
    }
  }
};

bool isFollowableRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Collects (and limits) a body: gzip decoding, size limit or truncation, streaming sink.
class BodyCollector {
 public:
  BodyCollector(const HopLimits& limits, bool gzip, bool use_sink, std::string_view prefix)
      : limits_(limits), use_sink_(use_sink), prefix_(prefix) {
    if (gzip) gzip_.emplace();
  }

  // False when reading must stop (limit reached, or an error is recorded).
  bool put(std::string_view raw) {
    if (!gzip_) return putDecoded(raw);
    auto r = gzip_->feed(raw, [this](std::string_view piece) { return putDecoded(piece); });
    if (!r) error_ = r.error().wrap(prefix_);
    return !stopped();
  }

  [[nodiscard]] Result<void> finish() {
    if (error_) return fail(*error_);
    if (gzip_ && !truncated_) {
      auto r = gzip_->finish();
      if (!r) return fail(r.error().wrap(prefix_));
    }
    return ok();
  }

  bool stopped() const { return error_.has_value() || truncated_; }
  bool truncated() const { return truncated_; }
  std::string takeBody() { return std::move(body_); }

 private:
  bool putDecoded(std::string_view piece) {
    if (stopped()) return false;
    std::size_t room = limits_.max_body_bytes - total_;
    if (piece.size() > room) {
      if (!limits_.truncate_body) {
        error_ = Error(Errc::kTooLarge, fmt::format("{}: body larger than {} bytes", prefix_,
                                                    limits_.max_body_bytes));
        return false;
      }
      deliver(piece.substr(0, room));
      truncated_ = true;
      return false;
    }
    deliver(piece);
    return !stopped();
  }

  void deliver(std::string_view piece) {
    total_ += piece.size();
    if (piece.empty()) return;
    if (use_sink_) {
      auto r = (*limits_.on_body)(piece);
      if (!r) error_ = r.error().wrap(prefix_);
    } else {
      body_.append(piece);
    }
  }

  const HopLimits& limits_;
  bool use_sink_;
  std::string prefix_;
  std::optional<GzipDecoder> gzip_;
  std::size_t total_ = 0;
  bool truncated_ = false;
  std::optional<Error> error_;
  std::string body_;
};

bool isGzipEncoded(const http::fields& fields) {
  auto it = fields.find(http::field::content_encoding);
  if (it == fields.end()) return false;
  auto value = http_util::trim(std::string_view(it->value().data(), it->value().size()));
  return http_util::iequals(value, "gzip") || http_util::iequals(value, "x-gzip");
}

void eraseHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return http_util::iequals(h.first, name); });
}

}  // namespace

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  State(asio::any_io_executor ex, const Context& c, const HttpClientOptions& o,
        std::shared_ptr<TlsConfig> t)
      : strand(ex), ctx(c), options(o), tls(std::move(t)), deadline_timer(ex), phase_timer(ex) {}

  asio::any_io_executor strand;
  Context ctx;
  const HttpClientOptions& options;
  std::shared_ptr<TlsConfig> tls;
  asio::steady_timer deadline_timer;
  asio::steady_timer phase_timer;
  unsigned phase_gen = 0;
  std::string phase_what;
  Stop stop = Stop::kNone;
  bool finished = false;
  std::shared_ptr<Conn> conn;  // the open hop, if any

  // Records why the request stops and closes the open connection (on the strand).
  void trip(Stop why) {
    if (finished || stop != Stop::kNone) return;
    stop = why;
    if (conn) conn->close();
  }

  // Arms the per-phase limit (connect, awaiting headers); zero means none.
  void armPhase(std::string what, std::chrono::milliseconds limit) {
    ++phase_gen;
    if (limit.count() <= 0) return;
    phase_what = std::move(what);
    phase_timer.expires_after(limit);
    phase_timer.async_wait([self = shared_from_this(), gen = phase_gen](error_code ec) {
      if (!ec && gen == self->phase_gen) self->trip(Stop::kPhase);
    });
  }

  void disarmPhase() {
    ++phase_gen;
    phase_timer.cancel();
  }

  std::optional<Error> stopError(std::string_view prefix) const {
    switch (stop) {
      case Stop::kNone:
        return std::nullopt;
      case Stop::kContext:
        return ctx.errOrCancelled();
      case Stop::kDeadline:
        return Error(Errc::kDeadlineExceeded, fmt::format("{}: timeout", prefix));
      case Stop::kPhase:
        return Error(Errc::kDeadlineExceeded, fmt::format("{}: {}", prefix, phase_what));
    }
    return std::nullopt;
  }

  Error failure(const Hop& hop, std::string_view what, const error_code& ec) const {
    if (auto e = stopError(hop.error_prefix)) return *e;
    if (ec == asio::error::operation_aborted) {
      return Error(Errc::kCancelled,
                   fmt::format("{}: {}: operation cancelled", hop.error_prefix, what));
    }
    return Error(Errc::kIo, fmt::format("{}: {}: {}", hop.error_prefix, what, ec.message()));
  }
};

Transport::Transport(asio::any_io_executor strand, const Context& ctx,
                     const HttpClientOptions& options, std::shared_ptr<TlsConfig> tls)
    : state_(std::make_shared<State>(strand, ctx, options, std::move(tls))) {
  if (options.timeout.count() > 0) {
    state_->deadline_timer.expires_after(options.timeout);
    state_->deadline_timer.async_wait([self = state_](error_code ec) {
      if (!ec) self->trip(Stop::kDeadline);
    });
  }
  std::weak_ptr<State> weak = state_;
  ctx_sub_ = ctx.onDone([weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->trip(Stop::kContext);
    });
  });
}

Transport::~Transport() {
  ctx_sub_.reset();
  state_->finished = true;
  if (state_->conn) state_->conn->close();
  state_->conn.reset();
  state_->deadline_timer.cancel();
  state_->phase_timer.cancel();
}

std::optional<Error> Transport::stopped(std::string_view error_prefix) const {
  if (state_->stop == Stop::kNone && state_->ctx.done()) state_->trip(Stop::kContext);
  return state_->stopError(error_prefix);
}

namespace {

template <typename Stream>
asio::awaitable<Result<HopAnswer>> exchange(Stream& stream, Transport::State& st, const Hop& hop,
                                            const HopLimits& limits) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(hop.method);
  req.target(hop.target);
  for (const auto& [name, value] : hop.headers) req.insert(name, value);
  if (hop.proxy && !hop.tls && !hop.proxy->authorization.empty()) {
    req.set(http::field::proxy_authorization, hop.proxy->authorization);
  }
  req.body() = hop.body;
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    req.content_length(hop.body.size());
  }

  auto [wec, written] =
      co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(st.failure(hop, "write request", wec));

  st.armPhase("timeout awaiting response headers", st.options.header_timeout);
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (hop.method == "HEAD") parser->skip(true);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *parser,
                                                      asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fail(st.failure(hop, "read response header", hec));
    int code = parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) break;  // skip interim answers
  }
  st.disarmPhase();

  HopAnswer answer;
  const auto& res = parser->get();
  answer.status = res.result_int();
  answer.reason = std::string(res.reason());
  for (const auto& field : res) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (limits.stop_at_redirect && isFollowableRedirect(answer.status) &&
      res.find(http::field::location) != res.end()) {
    co_return answer;
  }

  const bool gzip = limits.decode_gzip && isGzipEncoded(res);
  if (!gzip && !limits.truncate_body) {
    auto declared = parser->content_length();
    if (declared && *declared > limits.max_body_bytes) {
      co_return fail(Errc::kTooLarge,
                     fmt::format("{}: body of {} bytes is larger than {} bytes", hop.error_prefix,
                                 *declared, limits.max_body_bytes));
    }
  }
  const bool use_sink =
      limits.on_body != nullptr && *limits.on_body && answer.status >= 200 && answer.status < 300;
  BodyCollector body(limits, gzip, use_sink, hop.error_prefix);
  std::vector<char> chunk(64 * 1024);
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto [rec, rn] =
        co_await http::async_read(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (rec == http::error::need_buffer) rec = {};
    // A TLS peer that closes without close_notify ends a body delimited by the close.
    if (rec == ssl::error::stream_truncated && parser->need_eof()) parser->put_eof(rec);
    std::size_t got = chunk.size() - parser->get().body().size;
    if (got > 0 && !body.put(std::string_view(chunk.data(), got))) break;
    if (rec) co_return fail(st.failure(hop, "read body", rec));
  }
  auto done = body.finish();
  if (!done) co_return fail(done.error());
  if (gzip) {
    eraseHeader(answer.headers, "Content-Encoding");
    eraseHeader(answer.headers, "Content-Length");
  }
  answer.truncated = body.truncated();
  answer.body = body.takeBody();
  co_return answer;
}

// Opens a tunnel through an HTTP proxy to host:port with CONNECT.
asio::awaitable<Result<void>> connectTunnel(tcp::socket& socket, Transport::State& st,
                                            const Hop& hop) {
  std::string authority = http_util::joinHostPort(hop.host, hop.port);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!hop.proxy->authorization.empty()) {
    req.set(http::field::proxy_authorization, hop.proxy->authorization);
  }
  auto [wec, written] =
      co_await http::async_write(socket, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(st.failure(hop, "proxy CONNECT", wec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] =
      co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(st.failure(hop, "proxy CONNECT", rec));
  int code = parser.get().result_int();
  if (code < 200 || code >= 300) {
    co_return failf(Errc::kIo, "{}: proxy CONNECT: {} {}", hop.error_prefix, code,
                    std::string(parser.get().reason()));
  }
  co_return ok();
}

}  // namespace

asio::awaitable<Result<HopAnswer>> Transport::send(const Hop& hop, const HopLimits& limits) {
  std::shared_ptr<State> st = state_;
  if (auto e = stopped(hop.error_prefix)) co_return fail(*e);
  if (hop.tls) st->tls->prepare();
  if (hop.tls && !st->tls->error.empty()) {
    co_return failf(Errc::kIo, "{}: {}", hop.error_prefix, st->tls->error);
  }

  auto conn = std::make_shared<Conn>(st->strand);
  st->conn = conn;
  struct HopEnd {
    State& state;
    ~HopEnd() {
      state.disarmPhase();
      if (state.conn) state.conn->close();
      state.conn.reset();
    }
  } hop_end{*st};

  const std::string& dial_host = hop.proxy ? hop.proxy->host : hop.host;
  const std::uint16_t dial_port = hop.proxy ? hop.proxy->port : hop.port;
  std::string service = std::to_string(dial_port);
  st->armPhase("connect timeout", st->options.connect_timeout);
  auto [rec, results] = co_await conn->resolver.async_resolve(dial_host, service,
                                                              asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(st->failure(hop, fmt::format("resolve {}", dial_host), rec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (!hop.proxy && st->options.check_resolved) {
    std::vector<std::string> addresses;
    for (const auto& ep : endpoints) addresses.push_back(ep.address().to_string());
    auto checked = st->options.check_resolved(hop.host, addresses);
    if (!checked) co_return fail(checked.error().wrap(hop.error_prefix));
  }
  auto [cec, peer] =
      co_await asio::async_connect(conn->socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return fail(st->failure(
        hop, fmt::format("connect {}", http_util::joinHostPort(dial_host, dial_port)), cec));
  }
  st->disarmPhase();

  if (!hop.tls) co_return co_await exchange(conn->socket, *st, hop, limits);

  if (hop.proxy) {
    auto tunnel = co_await connectTunnel(conn->socket, *st, hop);
    if (!tunnel) co_return fail(tunnel.error());
  }
  conn->tls.emplace(std::move(conn->socket), st->tls->ctx);
  auto& stream = *conn->tls;
  error_code ip_ec;
  asio::ip::make_address(hop.host, ip_ec);
  if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), hop.host.c_str());  // SNI
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(hop.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail(st->failure(hop, "tls handshake", hec));
  co_return co_await exchange(stream, *st, hop, limits);
}

}  // namespace agent::core::http_transport
