/*
 * Carries out one HTTP exchange with a loopback service and leaves the body to be pulled piece by
 * piece. openLocal checks the request, starts the limits, connects, writes, reads the answer's
 * head, then hands the shared State to a LocalResponse, whose read() takes raw bytes from the
 * socket and decodes gzip when it was negotiated here. A timer or the context ends a request
 * through State::trip, which records the reason and closes the socket; the interrupted operation
 * then fails, and failure() reports the recorded reason. State has no lock, so everything has to
 * run on the opening coroutine's strand.
 */
#include "relay/local_http.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/connect.hpp"
#include "core/http_client.hpp"
#include "core/http_gzip.hpp"
#include "core/http_util.hpp"
#include "core/text.hpp"

namespace agent::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace http_util = core::http_util;
using boost::system::error_code;
using core::Errc;
using namespace std::chrono_literals;

// Matches a marker anywhere in the path, so a prefix does not matter: "/v1/Audio/Speech" matches
// after lowering. The slash that ends "/images/" is required, so a path ending in "/images" is not
// a media path.
bool isLongMediaPath(std::string_view path) {
  const std::string lower = core::toLowerAscii(path);
  for (std::string_view marker :
       {"/audio/speech", "/images/generations", "/images/edits", "/images/"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

LocalLimits longPollLimits(std::string_view path, std::chrono::milliseconds timeout) {
  LocalLimits limits;
  if (isLongMediaPath(path)) {
    // The caller's timeout can lengthen a media request but not shorten it: 45 s gives 180 s, 300
    // s stays 300 s. The header limit is 180 s in both cases.
    limits.total_timeout = std::max<std::chrono::milliseconds>(180s, timeout);
    limits.header_timeout = 180s;
    return limits;
  }
  limits.total_timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(25s);
  // Keeps the header wait within the whole request: a timeout of 5 s gives 5 s for both, 45 s
  // gives 8 s for the headers, and zero gives 25 s and 8 s.
  limits.header_timeout = std::min<std::chrono::milliseconds>(8s, limits.total_timeout);
  return limits;
}

LocalLimits dialerLimits(std::string_view path) {
  LocalLimits limits;
  if (isLongMediaPath(path)) {
    limits.total_timeout = 180s;
    limits.header_timeout = 180s;
  } else {
    limits.total_timeout = 25s;
    limits.header_timeout = 8s;
  }
  return limits;
}

namespace {

// Why a request was ended early: the overall timer, the timer of the current phase, or the
// caller's context. kNone means that nothing has stopped it so far.
enum class Stop { kNone, kDeadline, kPhase, kContext };

// Compares the whole trimmed value without regard to case. A list such as "gzip, br" does not
// match, so such a body is passed on undecoded.
bool isGzipEncoded(const core::HttpHeaders& headers) {
  auto value = core::findHeader(headers, "Content-Encoding");
  if (!value) return false;
  auto v = http_util::trim(*value);
  return http_util::iequals(v, "gzip") || http_util::iequals(v, "x-gzip");
}

// Compressed bytes fed to the decoder at a time. The output of one feed is held in memory whole,
// and deflate can expand about 1000 to 1, so this size keeps that buffer to a few MiB.
constexpr std::size_t kGzipInputPiece = 4 * 1024;

}  // namespace

// Everything one request needs from connect to the last body byte. It must be owned by a
// shared_ptr, because the timer handlers keep it alive through shared_from_this().
struct LocalResponse::State : std::enable_shared_from_this<LocalResponse::State> {
  State(asio::any_io_executor ex, core::Context c)
      : strand(ex), ctx(std::move(c)), total_timer(ex), phase_timer(ex) {}

  asio::any_io_executor strand;
  core::Context ctx;
  std::optional<core::ConnectedStream> stream;  // once connected
  asio::steady_timer total_timer;
  asio::steady_timer phase_timer;
  // Number of the current phase. Cancelling a timer does not recall a handler that is already
  // queued, so each handler compares its own number with this one and ignores a phase that has
  // passed.
  unsigned phase_gen = 0;
  std::string phase_what;
  Stop stop = Stop::kNone;
  bool finished = false;
  core::Subscription ctx_sub;
  std::string prefix;  // "GET http://127.0.0.1:8000/path" (no query), for error texts

  // Shared by the header and body reads: a header read may pull in the first body bytes, and they
  // would be lost with another buffer.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  int status = 0;
  core::HttpHeaders headers;

  std::optional<core::GzipDecoder> gzip;
  std::vector<char> raw;
  std::string decoded;
  // Start of the decoded bytes not yet handed out; equal to decoded.size() when more input is
  // needed.
  std::size_t decoded_pos = 0;
  bool raw_done = false;

  void closeSocket() {
    error_code ec;
    // Closing the lowest layer aborts a pending read or write, for TLS as well, without waiting
    // for a TLS shutdown. Before the connection exists there is nothing to close.
    if (stream) core::lowestLayer(*stream).close(ec);
  }

  // Records why the request stops and closes the connection (on the strand).
  void trip(Stop why) {
    // The first reason wins, so a context that ends just after the deadline does not change the
    // reported error. After shutdown() a late call does nothing.
    if (finished || stop != Stop::kNone) return;
    stop = why;
    closeSocket();
  }

  void armPhase(std::string what, std::chrono::milliseconds limit) {
    // Raised even when the limit is zero, so that a handler of an earlier phase cannot stop this
    // one.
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

  void start(std::optional<core::Context::Clock::time_point> deadline) {
    if (deadline) {
      total_timer.expires_at(*deadline);
      total_timer.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->trip(Stop::kDeadline);
      });
    }
    // The context callback holds State weakly because State owns the subscription; a strong
    // reference could keep both alive. The callback only posts, so trip() runs on the strand
    // wherever the context was ended.
    std::weak_ptr<State> weak = shared_from_this();
    ctx_sub = ctx.onDone([weak, ex = strand] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->trip(Stop::kContext);
      });
    });
  }

  // Ends the request: no callback runs afterwards, the connection is closed. Idempotent.
  void shutdown() {
    ctx_sub.reset();
    finished = true;
    closeSocket();
    total_timer.cancel();
    phase_timer.cancel();
  }

  std::optional<core::Error> stopError(bool with_prefix) const {
    auto prefixed = [&](std::string_view what) {
      return with_prefix ? fmt::format("{}: {}", prefix, what) : std::string(what);
    };
    switch (stop) {
      case Stop::kNone:
        // The context may already be done while the posted trip() is still queued, so it is asked
        // directly.
        if (ctx.done()) return ctx.errOrCancelled();
        return std::nullopt;
      case Stop::kContext:
        return ctx.errOrCancelled();
      case Stop::kDeadline:
        return core::Error(Errc::kDeadlineExceeded, prefixed("timeout"));
      case Stop::kPhase:
        return core::Error(Errc::kDeadlineExceeded, prefixed(phase_what));
    }
    return std::nullopt;
  }

  core::Error failure(std::string_view what, const error_code& ec, bool with_prefix) const {
    if (auto e = stopError(with_prefix)) return *e;
    const std::string cause =
        what.empty() ? ec.message() : fmt::format("{}: {}", what, ec.message());
    return core::Error(Errc::kIo, with_prefix ? fmt::format("{}: {}", prefix, cause) : cause);
  }
};

namespace {

// Guarantees State::shutdown() on every way out of openLocal before the answer is handed on.
struct ShutdownGuard {
  std::shared_ptr<LocalResponse::State> state;
  ~ShutdownGuard() {
    if (state) state->shutdown();
  }
};

template <typename Stream>
asio::awaitable<core::Result<void>> exchangeHead(Stream& stream, LocalResponse::State& st,
                                                 const http::request<http::string_body>& req,
                                                 std::chrono::milliseconds header_timeout,
                                                 bool head_request) {
  auto [wec, written] =
      co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return core::fail(st.failure("write request", wec, true));
  // The header limit starts after the request is written, so a large upload counts only against
  // the overall limit. It is not armed again for interim answers, which therefore cannot prolong
  // the wait.
  st.armPhase("timeout awaiting response headers", header_timeout);
  for (;;) {
    // A parser handles a single message, so each interim answer needs a new one. With 103 followed
    // by 200 the loop runs twice, and bytes already received for the second answer wait in
    // st.buffer.
    st.parser.emplace();
    st.parser->header_limit(64 * 1024);
    // Lifts Beast's default body limit, which would fail large answers; the caller decides how
    // much to read.
    st.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The answer to HEAD may announce a Content-Length but carries no body; without this the
    // parser would wait for those bytes.
    if (head_request) st.parser->skip(true);
    auto [hec, hn] = co_await http::async_read_header(stream, st.buffer, *st.parser,
                                                      asio::as_tuple(asio::use_awaitable));
    if (hec) co_return core::fail(st.failure("read response header", hec, true));
    const int code = st.parser->get().result_int();
    // 101 ends the loop although it is a 1xx code: it switches protocols, so no further HTTP
    // answer would follow.
    if (code < 100 || code >= 200 || code == 101) break;  // skip interim answers
  }
  st.disarmPhase();
  // Beast sizes each socket read by the buffer's free capacity (at least 512 bytes): room for
  // big reads keeps the body pieces large.
  st.buffer.reserve(64 * 1024);
  co_return core::ok();
}

// Reads the next raw body bytes into `out`; 0 at the end of the body.
template <typename Stream>
asio::awaitable<core::Result<std::size_t>> readRaw(Stream& stream, LocalResponse::State& st,
                                                   std::span<char> out) {
  for (;;) {
    // The request may have been stopped between two reads, when no operation was pending to report
    // it.
    if (auto e = st.stopError(false)) co_return core::fail(*e);
    if (st.parser->is_done()) co_return std::size_t{0};
    auto& body = st.parser->get().body();
    // The parser writes straight into the caller's memory and lowers body.size to the space left.
    // Both fields must be set again before each read.
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await http::async_read_some(stream, st.buffer, *st.parser,
                                                  asio::as_tuple(asio::use_awaitable));
    // need_buffer only says that `out` is full, which is the normal end of a piece.
    if (ec == http::error::need_buffer) ec = {};
    // A TLS peer that closes without close_notify ends a body delimited by the close.
    if (ec == ssl::error::stream_truncated && st.parser->need_eof()) {
      // Completes the message and resets ec. A body with a declared length does not come here, so
      // its early end stays an error.
      st.parser->put_eof(ec);
    }
    // Space offered minus space left: with 4096 offered and 1000 left, 3096 bytes arrived. Bytes
    // are returned even if an error came with them. With neither, as after chunk framing alone,
    // the loop reads again.
    const std::size_t got = out.size() - st.parser->get().body().size;
    if (got > 0) co_return got;
    if (ec) co_return core::fail(st.failure("", ec, false));
  }
}

asio::awaitable<core::Result<std::size_t>> readRawAny(LocalResponse::State& st,
                                                      std::span<char> out) {
  if (auto* tls = std::get_if<core::TlsStream>(&*st.stream)) {
    auto r = co_await readRaw(*tls, st, out);
    co_return r;
  }
  auto r = co_await readRaw(std::get<core::TcpSocket>(*st.stream), st, out);
  co_return r;
}

}  // namespace

LocalResponse::LocalResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}

LocalResponse::~LocalResponse() {
  if (state_) state_->shutdown();
}

int LocalResponse::status() const { return state_->status; }

const core::HttpHeaders& LocalResponse::headers() const { return state_->headers; }

asio::awaitable<core::Result<std::size_t>> LocalResponse::read(std::span<char> out) {
  // This copy keeps State alive if the LocalResponse is destroyed while the read is suspended.
  std::shared_ptr<State> st = state_;
  // readRaw makes no progress with an empty span and would loop, so this case ends here.
  if (out.empty()) co_return std::size_t{0};
  if (!st->gzip) {
    auto r = co_await readRawAny(*st, out);
    co_return r;
  }
  // One feed may give no output, for example when it held only part of the gzip header, so reading
  // goes on until there are bytes or the body ends. Returning 0 early would look like the end.
  while (st->decoded_pos == st->decoded.size()) {
    st->decoded.clear();
    st->decoded_pos = 0;
    if (st->raw_done) {
      // The end of the raw body is not enough: finish() can still report an error, after the
      // earlier bytes were already delivered.
      auto fin = st->gzip->finish();
      if (!fin) co_return core::fail(fin.error());
      co_return std::size_t{0};
    }
    auto n = co_await readRawAny(*st, std::span<char>(st->raw.data(), st->raw.size()));
    if (!n) co_return core::fail(n.error());
    if (*n == 0) {
      st->raw_done = true;
      continue;
    }
    std::string& sink = st->decoded;
    auto put = [&sink](std::string_view piece) {
      sink.append(piece);
      return true;
    };
    auto fed = st->gzip->feed(std::string_view(st->raw.data(), *n), put);
    if (!fed) co_return core::fail(fed.error());
  }
  // Leftover output is served before the socket is read again: 10000 decoded bytes read through a
  // 4096-byte span come out as 4096, 4096 and 1808.
  const std::size_t take = std::min(out.size(), st->decoded.size() - st->decoded_pos);
  std::copy_n(st->decoded.data() + st->decoded_pos, take, out.data());
  st->decoded_pos += take;
  co_return take;
}

asio::awaitable<core::Result<std::unique_ptr<LocalResponse>>> openLocal(core::Context ctx,
                                                                        LocalRequest request,
                                                                        LocalLimits limits) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  const std::string prefix = fmt::format("{} {}", method, core::redactUrl(request.target.url()));
  if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
  if (!http_util::isToken(method)) {
    co_return core::failf(Errc::kInvalidArgument, "{}: invalid method", prefix);
  }
  error_code aec;
  // Only an IP literal is accepted, so a name such as "localhost" is refused and no lookup can
  // lead elsewhere.
  asio::ip::make_address(request.target.host, aec);
  if (aec) co_return core::failf(Errc::kInvalidArgument, "{}: invalid host", prefix);

  core::ConnectOptions connect;
  connect.host = request.target.host;
  connect.port = request.target.port;
  connect.connect_timeout = limits.connect_timeout;
  if (limits.total_timeout.count() > 0) {
    // Fixed before connecting and also given to the total timer, so time spent connecting counts
    // against the whole request.
    connect.deadline = core::Context::Clock::now() + limits.total_timeout;
  }
  if (request.target.scheme == "https") {
    // The rare https loopback target: the system CA store, its certificate checked for the
    // address dialed.
    connect.tls = core::ConnectTls{.config = core::sharedTlsClientConfig("")};
  }

  auto strand = co_await asio::this_coro::executor;
  auto st = std::make_shared<LocalResponse::State>(strand, ctx);
  st->prefix = prefix;
  // Must exist before start(), whose timer handler holds State: an early return without shutdown()
  // would leave it alive until the timer fires.
  ShutdownGuard guard{st};
  st->start(connect.deadline);

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(request.target.path.empty() ? std::string("/") : request.target.path);
  req.set(http::field::host, request.target.hostPort());
  // insert() keeps repeated names as separate lines, whereas the set() calls below replace what
  // the caller gave.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  const bool head = method == "HEAD";
  const bool ask_gzip = request.transparent_gzip && !head &&
                        !core::findHeader(request.headers, "Accept-Encoding") &&
                        !core::findHeader(request.headers, "Range");
  if (ask_gzip) req.set(http::field::accept_encoding, "gzip");
  req.set(http::field::connection, "close");
  req.body() = std::move(request.body);
  // A POST, PUT or PATCH without a body still announces "Content-Length: 0"; a GET without a body
  // sends no length.
  if (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.content_length(req.body().size());
  }

  auto connected = co_await core::connectStream(ctx, std::move(connect));
  // Checked before the connect result: a stop during connecting found no stream to close, so even
  // a connection that succeeded must be given up here.
  if (auto e = st->stopError(true)) co_return core::fail(*e);
  if (!connected) {
    const core::ConnectError& e = connected.error();
    co_return core::fail(e.kind == core::ConnectError::Kind::kContext ? e.error
                                                                      : e.error.wrap(prefix));
  }
  st->stream.emplace(std::move(*connected));
  if (auto* tls = std::get_if<core::TlsStream>(&*st->stream)) {
    auto head_read = co_await exchangeHead(*tls, *st, req, limits.header_timeout, head);
    if (!head_read) co_return core::fail(head_read.error());
  } else {
    auto& socket = std::get<core::TcpSocket>(*st->stream);
    auto head_read = co_await exchangeHead(socket, *st, req, limits.header_timeout, head);
    if (!head_read) co_return core::fail(head_read.error());
  }

  const auto& res = st->parser->get();
  st->status = res.result_int();
  for (const auto& field : res) {
    st->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Decodes only what was asked for here; a caller that sent its own Accept-Encoding gets the
  // bytes as received. Content-Length is dropped too because it counts the compressed bytes.
  if (ask_gzip && isGzipEncoded(st->headers)) {
    std::erase_if(st->headers, [](const auto& h) {
      return http_util::iequals(h.first, "Content-Encoding") ||
             http_util::iequals(h.first, "Content-Length");
    });
    st->gzip.emplace();
    st->raw.resize(kGzipInputPiece);
  }
  // From here the LocalResponse has the duty to shut down. The total timer and the context
  // subscription stay active for the body reads.
  guard.state.reset();
  co_return std::make_unique<LocalResponse>(std::move(st));
}

}  // namespace agent::relay
