/*
 * Performs one HTTP/1.1 exchange per connection, streaming a request body from a file and a
 * response body to a callback. httpExchange gives the work a strand of its own, on which
 * exchangeOnStrand checks the request, picks a proxy, connects and lets an Exchange write the
 * request and read the answer. A Watch, driven by the idle timer and the context, closes the
 * connection to end a stuck operation and records why, so that the error names the real cause.
 */
#include "checkpoint/http_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "core/connect.hpp"
#include "core/http_util.hpp"
#include "core/text.hpp"

namespace agent::checkpoint {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The idle timer is armed anew for each piece, so the limit applies to sending one piece of up to
// 1 MiB and not to the whole body.
constexpr std::size_t kWriteChunk = 1024 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Ends the exchange from outside the coroutine: the idle timer or the context closes the
// connection, which ends whatever operation is pending on it. Lives on the exchange's strand.
struct Watch : std::enable_shared_from_this<Watch> {
  // kNone means the watch did not close the connection, so an error comes from the connection
  // itself.
  enum class Why { kNone, kIdle, kContext };

  explicit Watch(asio::any_io_executor strand) : timer(strand) {}

  asio::steady_timer timer;
  // Borrowed from the frame of exchangeOnStrand, which sets it back to null at the end; a trip
  // after that closes nothing.
  core::ConnectedStream* stream = nullptr;
  Why why = Why::kNone;
  // Counts arm and disarm calls. A timer handler already queued when the timer is set again
  // arrives without an error, as it is too late to cancel it. If it was armed as 1 and gen is now
  // 2, the mismatch makes it do nothing.
  unsigned gen = 0;

  void arm(std::chrono::milliseconds limit) {
    ++gen;
    // Zero or less means no idle limit. gen has moved on already, so a wait from an earlier arm
    // cannot trip either.
    if (limit.count() <= 0) return;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), g = gen](error_code ec) {
      if (!ec && g == self->gen) self->trip(Why::kIdle);
    });
  }
  void disarm() {
    ++gen;
    timer.cancel();
  }
  void trip(Why w) {
    // The first cause wins; an idle close followed by a cancellation is still reported as idle.
    if (why != Why::kNone) return;
    why = w;
    if (stream) {
      error_code ec;
      // Closes the TCP socket even below TLS, without a TLS shutdown that would itself have to
      // wait for a stuck peer.
      core::lowestLayer(*stream).close(ec);
    }
  }
};

// One request and its answer on an open connection. It holds references into the frame of
// exchangeOnStrand and must not outlive it. The stream is a template parameter, so the same code
// serves TLS and plain sockets.
struct Exchange {
  const core::Context& ctx;
  const StreamRequest& req;
  const StreamOptions& opts;
  const HeadHandler& on_head;
  const BodySink& on_body;
  Watch& watch;
  std::string prefix;  // "PUT http://host/path"

  // When the watch closed the connection, ec only tells of an aborted operation, so the recorded
  // cause replaces it. The error code matters to run, which looks for an early answer only after
  // kIo.
  core::Error failure(std::string_view step, const error_code& ec) const {
    switch (watch.why) {
      case Watch::Why::kContext:
        return ctx.errOrCancelled();
      case Watch::Why::kIdle:
        return core::Error(
            core::Errc::kDeadlineExceeded,
            fmt::format(
                "{}: {}: no progress for {}s", prefix, step,
                std::chrono::duration_cast<std::chrono::seconds>(opts.idle_timeout).count()));
      case Watch::Why::kNone:
        break;
    }
    return core::Error(core::Errc::kIo, fmt::format("{}: {}: {}", prefix, step, ec.message()));
  }

  // Writes names and values as they are and relies on checkRequest having refused line breaks,
  // which would let a value add header lines of its own.
  std::string headText(std::uint64_t body_size, bool send_length, std::string_view target) const {
    std::string head =
        fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, req.target.host_header);
    for (const auto& [name, value] : req.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (send_length) head += fmt::format("Content-Length: {}\r\n", body_size);
    head += "Connection: close\r\n\r\n";
    return head;
  }

  template <typename Stream>
  asio::awaitable<core::Result<void>> writeRequest(Stream& stream, std::string_view target) {
    const bool has_file = req.body_file.has_value();
    const std::uint64_t body_size = has_file ? req.body_file->length : req.body.size();
    // An empty PUT or POST still states "Content-Length: 0", so the server knows that no body
    // follows; an empty GET sends no length.
    const bool send_length = body_size > 0 || req.method == "PUT" || req.method == "POST";
    std::string head = headText(body_size, send_length, target);
    // A body held in memory leaves in the same write as the head; a file follows in pieces.
    if (!has_file) head += req.body;
    watch.arm(opts.idle_timeout);
    auto [hec, hn] =
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return core::fail(failure("write request", hec));
    if (!has_file) co_return core::ok();

    const BodyFile& f = *req.body_file;
    Fd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      co_return core::failf(core::Errc::kIo, "read {}: {}", f.path, errnoText(errno));
    }
    std::vector<char> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, f.length)));
    std::uint64_t sent = 0;
    // With full reads, a length of 2.5 MiB goes out as 1, 1 and 0.5 MiB. A short read only
    // advances sent by less, and pread takes an absolute position, so the body may be a section
    // from the middle of a file.
    while (sent < f.length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), f.length - sent));
      const ssize_t got =
          ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(f.offset + sent));
      if (got < 0) {
        if (errno == EINTR) continue;
        co_return core::failf(core::Errc::kIo, "read {}: {}", f.path, errnoText(errno));
      }
      // The head has already promised f.length bytes, so a file that has become shorter cannot be
      // completed.
      if (got == 0) co_return core::failf(core::Errc::kIo, "read {}: file ended early", f.path);
      watch.arm(opts.idle_timeout);
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
          asio::as_tuple(asio::use_awaitable));
      if (wec) co_return core::fail(failure("write body", wec));
      sent += static_cast<std::uint64_t>(got);
    }
    co_return core::ok();
  }

  template <typename Stream>
  asio::awaitable<core::Result<StreamAnswer>> readAnswer(Stream& stream) {
    // Beast reads max(512, free capacity) bytes at a time: without room reserved up front a
    // body would arrive in 512-byte reads.
    beast::flat_buffer buffer;
    buffer.reserve(kReadChunk);
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
      // A parser handles a single message, so each interim answer needs a new one. The buffer
      // stays outside the loop because it may already hold the start of the next answer.
      parser.emplace();
      parser->header_limit(64 * 1024);
      // Beast's default body limit would reject large downloads.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // An answer to HEAD may state a length but carries no body; without this the parser would
      // wait for one.
      if (req.method == "HEAD") parser->skip(true);
      watch.arm(opts.idle_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return core::fail(failure("read response header", ec));
      const int code = parser->get().result_int();
      // 100 or 103 goes round again. 101 counts as final, since after it the connection no longer
      // speaks HTTP/1.1.
      if (code < 100 || code >= 200 || code == 101) break;  // interim answers are skipped
    }

    StreamAnswer answer;
    const auto& res = parser->get();
    answer.head.status = res.result_int();
    for (const auto& field : res) {
      answer.head.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
    }
    if (req.method != "HEAD") {
      if (auto declared = parser->content_length()) answer.head.content_length = *declared;
    }
    // The handler chooses where the body goes: true sends it to on_body, false collects it in
    // answer.body, and an error ends the exchange before the body is read. Without a handler it is
    // collected.
    auto stream_body = on_head ? on_head(answer.head) : core::Result<bool>(false);
    if (!stream_body) co_return core::fail(stream_body.error());

    std::vector<char> chunk(kReadChunk);
    while (!parser->is_done()) {
      // Beast advances both fields as it fills the chunk, so they are set again before each read.
      parser->get().body().data = chunk.data();
      parser->get().body().size = chunk.size();
      watch.arm(opts.idle_timeout);
      auto [rec, rn] =
          co_await http::async_read(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
      // need_buffer only says that the chunk is full; the next pass offers it again.
      if (rec == http::error::need_buffer) rec = {};
      // A TLS peer that closes without close_notify ends a body delimited by the close.
      if (rec == asio::ssl::error::stream_truncated && parser->need_eof()) parser->put_eof(rec);
      // size now holds the room left over: 262144 offered and 262000 left means 144 bytes arrived.
      const std::size_t got = chunk.size() - parser->get().body().size;
      if (got > 0) {
        answer.body_bytes += got;
        const std::string_view piece(chunk.data(), got);
        if (*stream_body) {
          auto taken = on_body(piece);
          if (!taken) co_return core::fail(taken.error());
        } else {
          // Cannot wrap below zero, because the loop ends once max_buffered is reached. With a
          // limit of 1000, 900 bytes held and 300 arriving, 100 are appended and reading stops.
          const std::size_t room = opts.max_buffered - answer.body.size();
          answer.body.append(piece.substr(0, std::min(room, piece.size())));
          if (answer.body.size() >= opts.max_buffered) break;  // enough to explain an error
        }
      }
      // Tested after the piece was passed on, so bytes that arrived together with an error are not
      // lost.
      if (rec) co_return core::fail(failure("read body", rec));
    }
    watch.disarm();
    co_return answer;
  }

  template <typename Stream>
  asio::awaitable<core::Result<StreamAnswer>> run(Stream& stream, std::string_view target) {
    auto written = co_await writeRequest(stream, target);
    if (!written) {
      // A server may answer (and close) before it has read the whole body, e.g. to refuse a
      // signature: its answer explains more than the broken pipe does.
      if (watch.why != Watch::Why::kNone || written.error().code() != core::Errc::kIo) {
        co_return core::fail(written.error());
      }
      auto early = co_await readAnswer(stream);
      // Only a status of 300 or more explains the failed write; a 2xx for a request that was not
      // fully sent does not count as success.
      if (early && early->head.status >= 300) co_return early;
      co_return core::fail(written.error());
    }
    co_return co_await readAnswer(stream);
  }
};

// Refuses what would change the shape of the request text. A space in the target, for example,
// would end it early: in "GET /a b HTTP/1.1" the target reads as "/a".
core::Result<void> checkRequest(const StreamRequest& req, std::string_view prefix) {
  if (!core::http_util::isToken(req.method)) {
    return core::failf(core::Errc::kInvalidArgument, "{}: invalid method", prefix);
  }
  for (const auto& [name, value] : req.headers) {
    if (!core::http_util::isToken(name) || core::http_util::hasLineBreakOrNul(value)) {
      return core::failf(core::Errc::kInvalidArgument, "{}: invalid header {}", prefix, name);
    }
  }
  if (core::http_util::hasLineBreakOrNul(req.target.origin_form) ||
      req.target.origin_form.find(' ') != std::string::npos) {
    return core::failf(core::Errc::kInvalidArgument, "{}: invalid request target", prefix);
  }
  return core::ok();
}

asio::awaitable<core::Result<StreamAnswer>> exchangeOnStrand(core::Context ctx, StreamRequest req,
                                                             StreamOptions opts,
                                                             HeadHandler on_head,
                                                             BodySink on_body) {
  const std::string prefix = req.target.describe(req.method);
  if (auto checked = checkRequest(req, prefix); !checked) co_return core::fail(checked.error());
  if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
  // This is the strand httpExchange spawned the coroutine on; the watch's timer and the posted
  // cancellation use it too.
  auto strand = co_await asio::this_coro::executor;

  std::optional<core::http_proxy::Proxy> proxy;
  if (opts.proxy) {
    auto chosen = core::http_proxy::proxyFor(*opts.proxy, req.target.tls ? "https" : "http",
                                             req.target.host, req.target.port);
    if (!chosen) co_return core::fail(chosen.error().wrap(prefix));
    proxy = std::move(*chosen);
  }

  core::ConnectOptions connect;
  connect.host = req.target.host;
  connect.port = req.target.port;
  connect.connect_timeout = opts.connect_timeout;
  connect.no_delay = true;
  std::string target = req.target.origin_form;
  if (proxy && req.target.tls) {
    connect.proxy = proxy;
  } else if (proxy) {
    connect.host = proxy->host;
    connect.port = proxy->port;
    target = fmt::format("http://{}{}", req.target.host_header, req.target.origin_form);
    if (!proxy->authorization.empty()) {
      req.headers.emplace_back("Proxy-Authorization", proxy->authorization);
    }
  }
  if (req.target.tls) {
    connect.tls = core::ConnectTls{
        .config = opts.tls ? opts.tls : core::sharedTlsClientConfig(""),
    };
  }
  auto connected = co_await core::connectStream(ctx, std::move(connect));
  if (!connected) {
    const core::ConnectError& e = connected.error();
    // A context error is passed on without the prefix; other connect errors get the method and URL
    // in front.
    co_return core::fail(e.kind == core::ConnectError::Kind::kContext ? e.error
                                                                      : e.error.wrap(prefix));
  }

  core::ConnectedStream stream = std::move(*connected);
  auto watch = std::make_shared<Watch>(strand);
  watch->stream = &stream;
  std::weak_ptr<Watch> weak = watch;
  // The callback may run on another thread, so it only posts to the strand. The weak pointer lets
  // a late call find the watch gone.
  core::Subscription sub = ctx.onDone([weak, strand] {
    asio::post(strand, [weak] {
      if (auto w = weak.lock()) w->trip(Watch::Why::kContext);
    });
  });
  Exchange ex{ctx, req, opts, on_head, on_body, *watch, prefix};
  core::Result<StreamAnswer> out = core::fail(core::Errc::kUnknown, "unreachable");
  if (auto* tls = std::get_if<core::TlsStream>(&stream)) {
    out = co_await ex.run(*tls, target);
  } else {
    out = co_await ex.run(std::get<core::TcpSocket>(stream), target);
  }
  // The subscription, timer and stream pointer are dropped before the stream is closed, so a trip
  // that is already queued finds nothing to close.
  sub.reset();
  watch->disarm();
  watch->stream = nullptr;
  error_code ec;
  core::lowestLayer(stream).close(ec);
  // If the context has ended, its error is reported in place of the broken connection it may have
  // caused. A complete answer is returned even then.
  if (!out && ctx.done()) co_return core::fail(ctx.errOrCancelled());
  co_return out;
}

}  // namespace

// Leaves out the query, which may carry a signature or token, so that it does not appear in error
// texts.
std::string HttpTarget::describe(std::string_view method) const {
  std::string_view path = origin_form;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  return fmt::format("{} {}://{}{}", method, tls ? "https" : "http", host_header, path);
}

core::Result<HttpTarget> parseHttpTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::fail(core::Errc::kInvalidArgument, "invalid URL");
  const auto& u = *parsed;
  HttpTarget t;
  const std::string scheme = core::toLowerAscii(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return core::failf(core::Errc::kInvalidArgument, "unsupported URL scheme {}", scheme);
  }
  t.tls = scheme == "https";
  const auto kind = u.host_type();
  if (kind != boost::urls::host_type::name && kind != boost::urls::host_type::ipv4 &&
      kind != boost::urls::host_type::ipv6) {
    return core::fail(core::Errc::kInvalidArgument, "URL has no host");
  }
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return core::fail(core::Errc::kInvalidArgument, "invalid URL");
  }
  t.host = core::toLowerAscii(u.host_address());
  if (t.host.empty()) return core::fail(core::Errc::kInvalidArgument, "URL has no host");
  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return core::fail(core::Errc::kInvalidArgument, "invalid port");
    t.port = u.port_number();
  }
  // An IPv6 host is kept without brackets for connecting but needs them in the header: "::1" with
  // port 8080 becomes "[::1]:8080".
  t.host_header = kind == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.host_header += ":" + std::to_string(t.port);
  t.origin_form = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.origin_form += "?" + std::string(u.encoded_query());
  return t;
}

// Runs the exchange on a new strand, so its timer, its context callback and its own steps do not
// overlap even if the executor has several threads; Watch therefore needs no lock. The arguments
// are moved into the spawned coroutine, which owns them until it ends.
asio::awaitable<core::Result<StreamAnswer>> httpExchange(core::Context ctx, StreamRequest request,
                                                         StreamOptions options, HeadHandler on_head,
                                                         BodySink on_body) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(
      strand,
      exchangeOnStrand(std::move(ctx), std::move(request), std::move(options), std::move(on_head),
                       std::move(on_body)),
      asio::use_awaitable);
}

}  // namespace agent::checkpoint
