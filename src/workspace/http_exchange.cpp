/*
 * Runs one client connection: it reads a request head, hands the handler an HttpExchange, and
 * repeats until an error or a closing answer. The exchange is a thin handle on an Impl that lives
 * for one request and points at the connection's shared buffers, options and stall timer. Body
 * pieces pass through one reused buffer to the handler's sink, and file answers go out with
 * sendfile. Two flags steer the loop afterwards: broken ends it at once, while close_after first
 * drains the unread body. The timer is armed around socket waits, not around the handler's own
 * work.
 */
#include "workspace/http_exchange.hpp"

#include <sys/sendfile.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/http_util.hpp"
#include "workspace/work_dir.hpp"

namespace agent::workspace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;
constexpr std::size_t kSendfilePiece = 8 * 1024 * 1024;

// A status not listed here goes out with its own number but the text "Internal Server Error", so
// add a case when a handler starts to use a new one.
std::string_view reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// Closes the socket when the armed deadline passes; re-arming moves the deadline, cancel()
// disarms it.
class Stall {
 public:
  Stall(asio::any_io_executor ex, std::shared_ptr<tcp::socket> sock)
      : timer_(std::move(ex)), sock_(std::move(sock)) {}
  ~Stall() { timer_.cancel(); }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;

  void arm(std::chrono::milliseconds after) { armAt(std::chrono::steady_clock::now() + after); }
  // Setting a new expiry cancels the earlier wait, whose handler then sees an error and leaves the
  // socket alone. The handler holds its own reference to the socket, so it does not depend on this
  // object's lifetime. Closing the socket makes the pending read or write finish with an error,
  // which is how a stalled coroutine wakes up.
  void armAt(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([s = sock_](error_code ec) {
      if (!ec) s->close(ec);
    });
  }
  void cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<tcp::socket> sock_;
};

}  // namespace

std::optional<std::string> RequestHead::queryValue(std::string_view key) const {
  return core::http_util::queryValue(query, key);
}

// The raw pointers refer to locals of serveHttpConnection, so an Impl must not outlive its turn of
// the loop there.
struct HttpExchange::Impl {
  std::shared_ptr<tcp::socket> sock;
  beast::flat_buffer* buf = nullptr;
  http::request_parser<http::buffer_body>* parser = nullptr;
  Stall* stall = nullptr;
  const ConnectionOptions* opts = nullptr;
  std::vector<char>* piece = nullptr;
  RequestHead head;
  bool want_continue = false;
  bool continue_sent = false;
  bool replied = false;
  bool close_after = false;  // the connection ends after this exchange
  bool broken = false;       // the connection failed; nothing more can be sent

  // The caller must keep data alive until this completes. The time limit covers the whole write,
  // and a failure sets broken, which turns later replies into no-ops.
  asio::awaitable<bool> writeAll(std::string_view data) {
    stall->arm(opts->idle_timeout);
    auto [ec, n] =
        co_await asio::async_write(*sock, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    stall->cancel();
    if (ec) broken = true;
    co_return !ec;
  }

  // Reads the next piece of body into *piece; its length (0 is possible), or an error.
  asio::awaitable<core::Result<std::size_t>> readPiece() {
    // The parser writes into the given buffer and lowers size to the room left over. With 262144
    // bytes offered and 262000 still free, 144 were read.
    parser->get().body().data = piece->data();
    parser->get().body().size = piece->size();
    auto [ec, n] =
        co_await http::async_read(*sock, *buf, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // need_buffer only says that the buffer is full and the body goes on, so it counts as success.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      broken = true;
      co_return core::fail(core::Errc::kIo, "read body: " + ec.message());
    }
    co_return piece->size() - parser->get().body().size;
  }

  // Besides building the text, this decides whether the connection can be reused: body bytes left
  // unread would otherwise be taken for the next request. The handler should therefore finish
  // readBody() before it answers if the connection is to stay open.
  std::string headFor(int status, std::string_view content_type, std::uint64_t length) {
    if (!parser->is_done() || !parser->get().keep_alive()) close_after = true;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonOf(status));
    if (!content_type.empty()) {
      out += fmt::format("Content-Type: {}\r\nX-Content-Type-Options: nosniff\r\n", content_type);
    }
    // A 204 answer has no body, and HTTP forbids a Content-Length header on it.
    if (status != 204) out += fmt::format("Content-Length: {}\r\n", length);
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }
};

const RequestHead& HttpExchange::head() const { return impl_->head; }

bool HttpExchange::replied() const { return impl_->replied; }

asio::awaitable<core::Result<std::uint64_t>> HttpExchange::readBody(std::uint64_t limit,
                                                                    BodySink sink) {
  Impl& x = *impl_;
  if (x.replied) co_return core::fail(core::Errc::kProtocol, "body read after the answer");
  // The interim answer is sent at most once, and only while a body is still outstanding. A handler
  // that refuses the request without calling readBody() never invites the client to send it.
  if (!x.parser->is_done() && x.want_continue && !x.continue_sent) {
    x.continue_sent = true;
    const bool ok = co_await x.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
    if (!ok) co_return core::fail(core::Errc::kIo, "read body: connection lost");
  }
  std::uint64_t total = 0;
  while (!x.parser->is_done()) {
    x.stall->arm(x.opts->idle_timeout);
    auto got = co_await x.readPiece();
    x.stall->cancel();
    if (!got) co_return core::fail(got.error());
    // A read can make progress without delivering body bytes, for example on chunk framing, so
    // zero does not mean the end; is_done() does.
    if (*got == 0) continue;
    // total never exceeds limit, so the subtraction cannot wrap, whereas adding first could
    // overflow. With limit 10 and total 8, a piece of 3 fails because only 2 are left.
    if (*got > limit - total) co_return core::fail(core::Errc::kTooLarge, "body too large");
    total += *got;
    auto sunk = sink(std::string_view(x.piece->data(), *got));
    if (!sunk) co_return core::fail(sunk.error());
  }
  co_return total;
}

asio::awaitable<void> HttpExchange::reply(int status, std::string_view content_type,
                                          std::string body) {
  Impl& x = *impl_;
  if (x.replied || x.broken) co_return;
  // Set before the write, so an answer that fails halfway still counts as given and no second one
  // is started. Later calls return without sending.
  x.replied = true;
  std::string out = x.headFor(status, content_type, body.size());
  out += body;
  (void)co_await x.writeAll(out);
}

asio::awaitable<void> HttpExchange::replyText(int status, std::string_view message) {
  return reply(status, "text/plain; charset=utf-8", std::string(message) + "\n");
}

asio::awaitable<void> HttpExchange::replyNoContent() { return reply(204, {}, {}); }

// Once the head is out, a failure can no longer become an error status, so the paths below mark
// the connection broken instead. The caller keeps fd open until this returns and remains its
// owner.
asio::awaitable<core::Result<void>> HttpExchange::replyFile(int status,
                                                            std::string_view content_type, int fd,
                                                            std::uint64_t size) {
  Impl& x = *impl_;
  if (x.replied || x.broken) co_return core::fail(core::Errc::kProtocol, "answered already");
  x.replied = true;
  const std::string head = x.headFor(status, content_type, size);
  if (!co_await x.writeAll(head)) {
    co_return core::fail(core::Errc::kIo, "send head: connection lost");
  }
  error_code ec;
  // Makes sendfile return EAGAIN when the socket's send buffer is full, instead of blocking the
  // thread that runs the other coroutines.
  x.sock->native_non_blocking(true, ec);
  if (ec) {
    x.broken = true;
    co_return core::fail(core::Errc::kIo, "send body: " + ec.message());
  }
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kSendfilePiece, size - static_cast<std::uint64_t>(offset)));
    // sendfile reads at offset and advances it by the bytes sent, so the loop needs no sum of its
    // own and the position of fd is neither used nor moved.
    const ssize_t n = ::sendfile(x.sock->native_handle(), fd, &offset, want);
    if (n > 0) continue;
    // Content-Length already promised size bytes; closing the connection is the only way left to
    // tell the client that the file was shorter.
    if (n == 0) {
      x.broken = true;
      co_return core::fail(core::Errc::kIo, "send body: file ended early");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      x.broken = true;
      co_return core::fail(core::Errc::kIo, "send body: " + errnoText(errno));
    }
    // Each wait gets a fresh limit, so a slow client may take as long as it needs in total,
    // provided the socket becomes writable again in time.
    x.stall->arm(x.opts->idle_timeout);
    auto [wec] =
        co_await x.sock->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    x.stall->cancel();
    if (wec) {
      x.broken = true;
      co_return core::fail(core::Errc::kIo, "send body: " + wec.message());
    }
  }
  co_return core::ok();
}

namespace {

// Drops the unread rest of a request body, within the drain bounds.
asio::awaitable<void> drainBody(HttpExchange::Impl& x) {
  const auto deadline = std::chrono::steady_clock::now() + x.opts->drain_time;
  x.stall->armAt(deadline);
  std::uint64_t dropped = 0;
  while (!x.broken && !x.parser->is_done() && dropped < x.opts->drain_bytes) {
    auto got = co_await x.readPiece();
    if (!got) break;
    dropped += *got;
  }
}

// Splits before decoding, so an encoded "?" stays in the path: "/a%3Fb?x=1" gives path "/a?b" and
// query "x=1". The query stays raw because queryValue() decodes it. Returns false if the path
// cannot be decoded.
bool splitTarget(std::string_view target, RequestHead& head) {
  const auto q = target.find('?');
  auto path = core::http_util::percentDecode(target.substr(0, q), false);
  if (!path) return false;
  head.path = std::move(*path);
  head.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

}  // namespace

asio::awaitable<void> serveHttpConnection(std::shared_ptr<tcp::socket> sock,
                                          ExchangeHandler handler, ConnectionOptions options) {
  error_code ec;
  const auto peer = sock->remote_endpoint(ec);
  const std::string remote =
      ec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  Stall stall(co_await asio::this_coro::executor, sock);
  // The parser reads through this buffer; room for whole socket reads keeps them large (a
  // flat_buffer left at its initial size would be read into a few hundred bytes at a time).
  beast::flat_buffer buf;
  buf.reserve(kReadPiece);
  std::vector<char> piece(kReadPiece);
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one. buf stays outside
    // the loop because it may already hold the first bytes of the next request.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(options.header_limit);
    // Switches off Beast's own body limit; the bound is the one the handler passes to readBody().
    parser.body_limit(boost::none);
    stall.arm(options.idle_timeout);
    auto [rec, rn] =
        co_await http::async_read_header(*sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    // Only the client's own reads and writes are timed: the handler's work on the engine
    // (spooling a large file, for one) may take longer than the idle limit.
    stall.cancel();
    HttpExchange::Impl x;
    x.sock = sock;
    x.buf = &buf;
    x.parser = &parser;
    x.stall = &stall;
    x.opts = &options;
    x.piece = &piece;
    HttpExchange exchange(&x);
    if (rec) {
      // A clean end between requests, a stall or a reset ends the connection quietly; a
      // malformed head gets its answer first.
      const bool malformed =
          rec.category() == http::make_error_code(http::error::bad_method).category() &&
          rec != http::error::end_of_stream && rec != http::error::partial_message;
      if (malformed && sock->is_open()) {
        x.close_after = true;
        const std::string answer =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\nbad request\n";
        (void)co_await x.writeAll(answer);
      }
      break;
    }
    const auto& req = parser.get();
    x.head.method = std::string(req.method_string());
    x.head.remote = remote;
    if (auto length = parser.content_length()) x.head.content_length = *length;
    // After the head alone, the parser is already done if no body follows; this also covers
    // chunked bodies, which have no content length.
    x.head.has_body = !parser.is_done();
    auto expect = req.find(http::field::expect);
    x.want_continue =
        expect != req.end() &&
        core::http_util::iequals(
            core::http_util::trim(std::string_view(expect->value().data(), expect->value().size())),
            "100-continue");
    if (!splitTarget(std::string_view(req.target().data(), req.target().size()), x.head)) {
      co_await exchange.replyText(400, "bad request");
    } else {
      co_await handler(exchange);
      if (!x.replied && !x.broken) co_await exchange.replyText(500, "internal error");
    }
    // Checked before close_after, since a failed connection has nothing left to drain.
    if (x.broken) break;
    if (x.close_after) {
      co_await drainBody(x);
      break;
    }
  }
  // Disarms a deadline that drainBody may have left running. The stall timer may already have
  // closed the socket, so the errors of the two calls below are ignored.
  stall.cancel();
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
}

}  // namespace agent::workspace
