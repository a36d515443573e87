/*
 * Runs the accept loop and the per-connection input and output of a small HTTP file server, using
 * Asio coroutines on one strand. An accepted socket is recorded in the hub and handed to a spawned
 * task, which reads a head, sends a reply and lets the connection object clean up. Socket errors
 * come back as values rather than exceptions. Shutdown works by closing sockets: pending
 * operations then complete with an error, and the coroutines waiting on them run to their end.
 */
#include "core/file_serve.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace agent::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kSendChunk = 1024 * 1024;

}  // namespace

ServeHub::ServeHub(asio::strand<asio::any_io_executor> strand)
    : strand_(strand), acceptor_(strand) {}

bool ServeHub::close(const std::function<void()>& first) {
  // The atomic exchange lets exactly one caller through, even when several threads close at once.
  if (closing_.exchange(true)) return false;
  if (first) first();
  // The caller may be on another thread, so the work is posted to the strand that owns the
  // acceptor and the set. The captured shared_ptr keeps the hub alive until it has run.
  asio::post(strand_, [self = shared_from_this()] {
    error_code ec;
    self->acceptor_.close(ec);
    for (const auto& c : self->conns_) c->close(ec);
    self->conns_.clear();
  });
  return true;
}

asio::awaitable<void> acceptConnections(
    std::shared_ptr<ServeHub> hub, TaskGroup* tasks, std::string task_name,
    std::size_t max_connections,
    std::function<asio::awaitable<void>(std::shared_ptr<ServeHub::Socket>)> serve,
    std::function<void(const std::string&)> on_stop) {
  for (;;) {
    auto sock = std::make_shared<ServeHub::Socket>(hub->strand());
    auto [ec] = co_await hub->acceptor().async_accept(*sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor also fails the pending accept; that expected error is not reported.
      if (!hub->closing() && on_stop) on_stop(ec.message());
      co_return;
    }
    // An accept can complete after close() was called but before this coroutine resumes. Such a
    // socket must not be tracked, as the posted cleanup may already have emptied the set.
    if (hub->closing()) {
      sock->close(ec);
      co_return;
    }
    if (max_connections != 0 && hub->openConnections() >= max_connections) {
      sock->close(ec);
      continue;
    }
    // Tracking comes before the spawn, so the next pass counts this connection even if its task
    // has not started.
    hub->track(sock);
    tasks->spawnOn(hub->strand(), task_name, serve(sock));
  }
}

ServedConnection::ServedConnection(std::shared_ptr<ServeHub> hub,
                                   std::shared_ptr<ServeHub::Socket> socket,
                                   std::chrono::nanoseconds idle_limit)
    : hub_(std::move(hub)),
      socket_(std::move(socket)),
      idle_limit_(idle_limit),
      stall_(hub_->strand()) {}

ServedConnection::~ServedConnection() {
  error_code ec;
  socket_->close(ec);
  // This touches the hub's set, so destruction must happen on the strand. If close() has already
  // cleared the set, erasing does nothing.
  hub_->forget(socket_);
  stall_.cancel();
}

void ServedConnection::arm() {
  // Setting a new expiry cancels the earlier wait, whose handler then gets an error and leaves the
  // socket open. The guard keeps running after an operation ends, until the next arm() or the
  // destructor.
  stall_.expires_after(idle_limit_);
  // The handler holds the socket itself and not this object, so it may run after the connection
  // object is gone.
  stall_.async_wait([s = socket_](error_code ec) {
    if (!ec) s->close(ec);
  });
}

asio::awaitable<RequestHead> ServedConnection::readHead() {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  // With a limit of zero, a request that announces a body with a non-zero Content-Length fails
  // with body_limit, which is mapped to kBodySent below.
  parser.body_limit(0);
  arm();
  auto [ec, n] =
      co_await http::async_read(*socket_, buffer, parser, asio::as_tuple(asio::use_awaitable));
  RequestHead head;
  if (ec) {
    head.status = ec == http::error::body_limit ? RequestHead::Status::kBodySent
                                                : RequestHead::Status::kBroken;
    co_return head;
  }
  const auto& req = parser.get();
  head.status = RequestHead::Status::kOk;
  // The method and target are copied because the parser's storage ends with this coroutine.
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  co_return head;
}

asio::awaitable<void> ServedConnection::sendText(int status, std::string_view reason,
                                                 std::string_view body) {
  // The reply lives in the coroutine frame, so the buffer stays valid while the write is
  // suspended.
  const std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  arm();
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(reply),
                                            asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<std::string> ServedConnection::sendFile(int fd, std::uint64_t size,
                                                        std::string_view content_type,
                                                        std::string (*errno_text)(int)) {
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      content_type, size);
  arm();
  auto [hec, hn] =
      co_await asio::async_write(*socket_, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  std::string failure = hec ? hec.message() : std::string();
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kSendChunk, size)) + 1);
  std::uint64_t sent = 0;
  // The head has already promised `size` bytes: a file that grows is cut off there, and one that
  // shrinks ends in a failure. If writing the head failed, the loop is skipped.
  while (failure.empty() && sent < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
    // pread takes its own offset, so the descriptor's file position is neither used nor moved.
    const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) {
        failure = "file ended early";
      } else {
        const int err = errno;
        failure = errno_text ? errno_text(err) : std::string(std::strerror(err));
      }
      break;
    }
    // The guard restarts for each chunk, so a large file may take far longer than the idle limit
    // in total.
    arm();
    auto [wec, wn] = co_await asio::async_write(
        *socket_, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
        asio::as_tuple(asio::use_awaitable));
    if (wec) failure = wec.message();
    sent += static_cast<std::uint64_t>(got);
  }
  co_return failure;
}

void ServedConnection::finish() {
  error_code ec;
  // Only the sending direction is shut down; the socket itself is closed by the destructor. An
  // error here is ignored.
  socket_->shutdown(ServeHub::Socket::shutdown_send, ec);
}

}  // namespace agent::core
