/*
 * Carries one hop of an HTTP request over a fresh connection and returns its answer; following
 * redirects is left to the caller. send() connects, directly or through a proxy, and exchange()
 * writes the request, reads the header and feeds the body through BodyCollector. Three things can
 * stop a hop: the overall deadline, the limit on waiting for headers, and the caller's context.
 * Each goes through State::trip(), which records the first reason and closes the connection, so
 * the pending operation fails and failure() reports the reason. The shared State has no lock and
 * must be used on the strand alone.
 */
#include "core/http_transport.hpp"

#include <chrono>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/connect.hpp"
#include "core/http_gzip.hpp"
#include "core/http_util.hpp"

namespace agent::core::http_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

std::shared_ptr<TlsConfig> makeTlsConfig(const std::string& extra_ca_file) {
  return std::make_shared<TlsConfig>(extra_ca_file);
}

namespace {

// Why a request was stopped: the deadline of the whole request, the wait for response headers, or
// the caller's context.
enum class Stop { kNone, kDeadline, kPhase, kContext };

// The connection of one hop; closed to abort whatever operation is pending on it.
struct Conn {
  explicit Conn(ConnectedStream s) : stream(std::move(s)) {}
  ConnectedStream stream;

  void close() {
    error_code ec;
    // Closes the TCP socket beneath any TLS layer without a TLS shutdown, so it does not wait for
    // the peer. The error is ignored, as the socket may be closed already.
    lowestLayer(stream).close(ec);
  }
};

// Other 3xx answers, such as 304, come back as ordinary answers even with a Location header.
bool isFollowableRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Collects (and limits) a body: gzip decoding, size limit or truncation, streaming sink.
class BodyCollector {
 public:
  // Keeps a reference to limits, which must outlive the collector.
  BodyCollector(const HopLimits& limits, bool gzip, bool use_sink, std::string_view prefix)
      : limits_(limits), use_sink_(use_sink), prefix_(prefix) {
    if (gzip) gzip_.emplace();
  }

  // False when reading must stop (limit reached, or an error is recorded).
  bool put(std::string_view raw) {
    if (!gzip_) return putDecoded(raw);
    // Decoded pieces take the same path as plain ones, so the size limit counts decoded bytes and
    // a small compressed body can still exceed it.
    auto r = gzip_->feed(raw, [this](std::string_view piece) { return putDecoded(piece); });
    if (!r) error_ = r.error().wrap(prefix_);
    return !stopped();
  }

  [[nodiscard]] Result<void> finish() {
    if (error_) return fail(*error_);
    // A body cut on purpose ends in the middle of the gzip stream, so the decoder's end check is
    // skipped for it.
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
    // Cannot wrap, since total_ never exceeds the limit. With a limit of 10 and 8 bytes taken, a
    // piece of 5 has room for 2: truncation delivers those 2 and stops, otherwise the piece is
    // refused whole. A body of exactly 10 bytes is not marked truncated.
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
    // Counted for the sink as well, so streamed bodies obey the same limit.
    total_ += piece.size();
    if (piece.empty()) return;
    if (use_sink_) {
      auto r = (*limits_.on_body)(piece);
      // An error from the sink ends the body: stopped() turns true and finish() returns it.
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

// Matches a single coding only; a list such as "gzip, br" is not decoded and the body is passed on
// as received.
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
  // Held by reference, so the caller must keep the options alive while hops are sent.
  const HttpClientOptions& options;
  std::shared_ptr<TlsConfig> tls;
  std::optional<Context::Clock::time_point> deadline;  // of the whole request
  asio::steady_timer deadline_timer;
  asio::steady_timer phase_timer;
  // Number of the current wait. It changes on each arm and disarm, which makes older timer
  // handlers stale.
  unsigned phase_gen = 0;
  std::string phase_what;
  Stop stop = Stop::kNone;
  bool finished = false;
  std::shared_ptr<Conn> conn;  // the open hop, if any

  // Records why the request stops and closes the open connection (on the strand).
  void trip(Stop why) {
    // The first reason wins. During connecting there is no conn to close, so send() looks at stop
    // again afterwards.
    if (finished || stop != Stop::kNone) return;
    stop = why;
    // Closed but not released, because exchange() still holds a reference to the stream.
    if (conn) conn->close();
  }

  // Arms the limit of the wait for the answer's headers; zero means none.
  void armPhase(std::string what, std::chrono::milliseconds limit) {
    ++phase_gen;
    if (limit.count() <= 0) return;
    phase_what = std::move(what);
    phase_timer.expires_after(limit);
    phase_timer.async_wait([self = shared_from_this(), gen = phase_gen](error_code ec) {
      // cancel() cannot recall a handler that is already queued with success. If it was armed as 1
      // and disarming made the number 2, the mismatch keeps it from stopping a later phase.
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
        // The context's error is passed on without the hop's prefix, unlike the two timeouts.
        return ctx.errOrCancelled();
      case Stop::kDeadline:
        return Error(Errc::kDeadlineExceeded, fmt::format("{}: timeout", prefix));
      case Stop::kPhase:
        return Error(Errc::kDeadlineExceeded, fmt::format("{}: {}", prefix, phase_what));
    }
    return std::nullopt;
  }

  Error failure(const Hop& hop, std::string_view what, const error_code& ec) const {
    // The stop reason goes first: closing the connection makes the operation fail with an error
    // that would hide the cause.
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
    state_->deadline = Context::Clock::now() + options.timeout;
    state_->deadline_timer.expires_at(*state_->deadline);
    // The handler owns the State until the timer fires or the destructor cancels it.
    state_->deadline_timer.async_wait([self = state_](error_code ec) {
      if (!ec) self->trip(Stop::kDeadline);
    });
  }
  std::weak_ptr<State> weak = state_;
  // The callback may come from outside the strand, so it only posts there. The weak pointer keeps
  // the subscription from prolonging the State's life.
  ctx_sub_ = ctx.onDone([weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->trip(Stop::kContext);
    });
  });
}

Transport::~Transport() {
  // Unsubscribing comes first, so no new stop is posted; finished then makes handlers already
  // queued do nothing.
  ctx_sub_.reset();
  state_->finished = true;
  if (state_->conn) state_->conn->close();
  state_->conn.reset();
  state_->deadline_timer.cancel();
  state_->phase_timer.cancel();
}

std::optional<Error> Transport::stopped(std::string_view error_prefix) const {
  // Asks the context directly, because the posted notice may still be waiting its turn on the
  // strand.
  if (state_->stop == Stop::kNone && state_->ctx.done()) state_->trip(Stop::kContext);
  return state_->stopError(error_prefix);
}

namespace {

// Works alike for TLS and plain sockets. The stream, hop and limits are references that must stay
// valid until it completes, which send() ensures by awaiting it.
template <typename Stream>
asio::awaitable<Result<HopAnswer>> exchange(Stream& stream, Transport::State& st, const Hop& hop,
                                            const HopLimits& limits) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(hop.method);
  req.target(hop.target);
  for (const auto& [name, value] : hop.headers) req.insert(name, value);
  // Only for plain requests the proxy reads itself. With TLS the request travels inside the
  // tunnel, where this header would reach the target instead.
  if (hop.proxy && !hop.tls && !hop.proxy->authorization.empty()) {
    req.set(http::field::proxy_authorization, hop.proxy->authorization);
  }
  req.body() = hop.body;
  // These methods state a length of 0 even when empty, as some servers refuse them without one; an
  // empty GET sends none.
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    req.content_length(hop.body.size());
  }

  auto [wec, written] =
      co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(st.failure(hop, "write request", wec));

  // Armed after the write, so a slow upload does not use up the header limit.
  st.armPhase("timeout awaiting response headers", st.options.header_timeout);
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    // A parser takes one message, so each interim answer needs a new one, while buffer is kept
    // because it may already hold the next header. After a 103 and then a 200, the second pass
    // leaves the loop. The timer is not rearmed between them.
    parser.emplace();
    parser->header_limit(64 * 1024);
    // Lifts Beast's own body limit; BodyCollector applies the caller's.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may declare a length but has no body, and the parser would otherwise wait
    // for it.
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
  // The body of a redirect is left unread; send() closes the connection anyway.
  if (limits.stop_at_redirect && isFollowableRedirect(answer.status) &&
      res.find(http::field::location) != res.end()) {
    co_return answer;
  }

  const bool gzip = limits.decode_gzip && isGzipEncoded(res);
  // Fails early on the declared length. For gzip that length counts compressed bytes, and with
  // truncation the first part is still wanted, so both skip the check.
  if (!gzip && !limits.truncate_body) {
    auto declared = parser->content_length();
    if (declared && *declared > limits.max_body_bytes) {
      co_return fail(Errc::kTooLarge,
                     fmt::format("{}: body of {} bytes is larger than {} bytes", hop.error_prefix,
                                 *declared, limits.max_body_bytes));
    }
  }
  // Bodies of other statuses are collected in answer.body, so the sink does not receive an error
  // page as content.
  const bool use_sink =
      limits.on_body != nullptr && *limits.on_body && answer.status >= 200 && answer.status < 300;
  BodyCollector body(limits, gzip, use_sink, hop.error_prefix);
  std::vector<char> chunk(64 * 1024);
  // Beast reads max(512, free capacity) at a time: without room in the buffer a large body
  // would arrive 512 bytes per read.
  buffer.reserve(64 * 1024);
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto [rec, rn] =
        co_await http::async_read(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    // Means that chunk is full, which is no failure: the next pass offers it again.
    if (rec == http::error::need_buffer) rec = {};
    // A TLS peer that closes without close_notify ends a body delimited by the close.
    if (rec == ssl::error::stream_truncated && parser->need_eof()) parser->put_eof(rec);
    // Beast leaves the unused space in size: of 65536 bytes with 65000 left, 536 were read. They
    // are delivered before rec is checked, so data that came ahead of an error still gets through.
    std::size_t got = chunk.size() - parser->get().body().size;
    if (got > 0 && !body.put(std::string_view(chunk.data(), got))) break;
    if (rec) co_return fail(st.failure(hop, "read body", rec));
  }
  auto done = body.finish();
  if (!done) co_return fail(done.error());
  // Both headers describe the compressed form, which no longer matches the decoded body.
  if (gzip) {
    eraseHeader(answer.headers, "Content-Encoding");
    eraseHeader(answer.headers, "Content-Length");
  }
  answer.truncated = body.truncated();
  answer.body = body.takeBody();
  co_return answer;
}

}  // namespace

asio::awaitable<Result<HopAnswer>> Transport::send(const Hop& hop, const HopLimits& limits) {
  std::shared_ptr<State> st = state_;
  if (auto e = stopped(hop.error_prefix)) co_return fail(*e);

  ConnectOptions connect;
  connect.host = hop.host;
  connect.port = hop.port;
  connect.connect_timeout = st->options.connect_timeout;
  connect.deadline = st->deadline;
  if (hop.tls) {
    // Checked before connecting, so a failure to set up TLS is reported without network traffic.
    auto trusted = st->tls->context();
    if (!trusted) co_return failf(Errc::kIo, "{}: {}", hop.error_prefix, trusted.error().message());
    connect.tls = ConnectTls{.config = st->tls};
  }
  if (hop.proxy && hop.tls) {
    connect.proxy = hop.proxy;  // a CONNECT tunnel to the target
  } else if (hop.proxy) {
    connect.host = hop.proxy->host;  // the proxy takes the absolute-form request itself
    connect.port = hop.proxy->port;
  } else {
    // Passed for direct connections only; with a proxy, the address connected to is the proxy's
    // and not the target's.
    connect.check_resolved = st->options.check_resolved;
  }
  auto connected = co_await connectStream(st->ctx, std::move(connect));
  // Comes before the result of connecting, so a stop during that time is reported as such even if
  // the connection succeeded.
  if (auto e = stopped(hop.error_prefix)) co_return fail(*e);
  if (!connected) {
    const ConnectError& e = connected.error();
    co_return fail(e.kind == ConnectError::Kind::kContext ? e.error
                                                          : e.error.wrap(hop.error_prefix));
  }

  st->conn = std::make_shared<Conn>(std::move(*connected));
  // Runs on every way out: connections are not reused, and a header timer left armed by an early
  // return could stop the next hop.
  struct HopEnd {
    State& state;
    ~HopEnd() {
      state.disarmPhase();
      if (state.conn) state.conn->close();
      state.conn.reset();
    }
  } hop_end{*st};
  if (auto* tls = std::get_if<TlsStream>(&st->conn->stream)) {
    co_return co_await exchange(*tls, *st, hop, limits);
  }
  co_return co_await exchange(std::get<TcpSocket>(st->conn->stream), *st, hop, limits);
}

}  // namespace agent::core::http_transport
