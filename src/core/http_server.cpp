/*
 * Runs an HTTP/1.1 listener as coroutines: one accept loop on its own strand, and one session per
 * connection on a strand of that connection. A session reads a request, splits its target, looks
 * up a handler, awaits it and writes the answer, then loops while keep-alive holds. The coroutines
 * share one ServerState, whose mutex guards the routes, the connection table and the closed flag;
 * it is not held while a handler runs. close() sets the flag first and then closes the sockets on
 * their strands, which ends pending reads and writes.
 */
#include "core/http_server.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "core/http_util.hpp"
#include "core/log.hpp"

namespace agent::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Splits the raw query first and decodes afterwards, so an encoded & or = inside a name or value
// does not cut it. With "a=1&a=2" the name a gives "1"; with "a&b=2" it gives an empty string,
// since a pair without = counts as present. A pair whose name or value cannot be decoded is passed
// over, and a later pair of the same name can still answer.
std::optional<std::string> ServerRequest::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = http_util::percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = http_util::percentDecode(pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

ServerResponse ServerResponse::text(int status, std::string body) {
  return ServerResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return ServerResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

namespace {

// Shared by the session and the connection table, so close() can reach the stream while the
// session is suspended.
struct Conn {
  explicit Conn(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;  // its executor is the connection's strand
};

struct Route {
  std::string method;
  HttpHandler handler;
};

// The server's shared state: owned by HttpServer and by every coroutine it started.
struct ServerState {
  ServerState(asio::any_io_executor ex, HttpServerOptions opts)
      : executor(ex),
        options(opts),
        acceptor_strand(asio::make_strand(ex)),
        acceptor(acceptor_strand) {}

  asio::any_io_executor executor;
  HttpServerOptions options;
  // Must be declared before acceptor, which is constructed from it.
  asio::any_io_executor acceptor_strand;
  tcp::acceptor acceptor;  // used on acceptor_strand once accepting
  // Atomic so that port() can read it without the lock; 0 until listen() succeeds.
  std::atomic<unsigned short> port{0};

  std::mutex mu;  // guards everything below
  std::map<std::string, std::vector<Route>> routes;
  HttpHandler fallback;
  // Set by close() and not cleared again, so listen() refuses from then on.
  bool closed = false;
  bool listening = false;
  // Starts at 1, which leaves 0 free to mean "not registered" in acceptLoop.
  std::uint64_t next_conn = 1;
  // Filled by acceptLoop, emptied by each session as it ends; its size is measured against
  // max_connections.
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
};

using ImplPtr = std::shared_ptr<ServerState>;

// A response the server builds itself (errors, refusals).
ServerResponse plainText(int status, std::string_view text) {
  return ServerResponse::text(status, std::string(text) + "\n");
}

// Headers about framing and connection reuse, which writeResponse settles itself; a handler's own
// values for them are not sent.
bool isClientOwnedHeader(std::string_view name) {
  return http_util::iequals(name, "Content-Length") ||
         http_util::iequals(name, "Transfer-Encoding") || http_util::iequals(name, "Connection");
}

// Sends one answer within timeout and returns the write error, leaving the close to the caller.
// For HEAD the length is announced but the body left out: a 5-byte body gives Content-Length 5 and
// no bytes after the header.
asio::awaitable<error_code> writeResponse(beast::tcp_stream& stream, ServerResponse resp,
                                          bool keep_alive, bool head,
                                          std::chrono::milliseconds timeout) {
  // Beast throws for a status above 999, so an out-of-range value is turned into a 500 first. The
  // handler's headers and body go with it.
  if (resp.status < 100 || resp.status > 999) resp = plainText(500, "internal server error");
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers) {
    // Headers that would break the framing or split the answer are dropped.
    if (isClientOwnedHeader(name) || !http_util::isToken(name) ||
        http_util::hasLineBreakOrNul(value)) {
      continue;
    }
    // insert keeps earlier fields of the same name, so repeated headers such as Set-Cookie all go
    // out.
    res.insert(name, value);
  }
  res.keep_alive(keep_alive);
  // HTTP gives these statuses no body; bytes sent after one would be taken for the start of the
  // next answer on a kept connection.
  const bool bodyless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (!bodyless) res.content_length(resp.body.size());
  if (!head && !bodyless) res.body() = std::move(resp.body);
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Reads and drops what the client still sends (briefly), so that closing the socket does not
// reset the connection before the client has read our refusal.
asio::awaitable<void> drainBriefly(beast::tcp_stream& stream) {
  error_code ec;
  // Ending our side first lets the client see the end of the answer while we still read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  stream.expires_after(std::chrono::seconds(1));
  // Bounded twice: by about 1 MiB, and by one second in total, since the deadline is not renewed
  // for each read.
  while (total < 1024 * 1024) {
    auto [rec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

// Splits a request target into the decoded path and the raw query.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view raw_path;
  if (target.starts_with('/')) {
    // The cut at the first ? comes before decoding, so "/a%3Fb?x=1" gives the path "/a?b" and the
    // query "x=1".
    auto q = target.find('?');
    raw_path = target.substr(0, q);
    if (q != std::string_view::npos) query = std::string(target.substr(q + 1));
  } else if (target == "*") {
    path = "*";
    return true;
  } else {
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed) return false;
    raw_path = parsed->encoded_path();
    if (raw_path.empty()) raw_path = "/";
    if (parsed->has_query()) query = std::string(parsed->encoded_query());
  }
  auto decoded = http_util::percentDecode(raw_path, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Picks the handler for method and path; an empty handler comes with the answer to send.
HttpHandler findHandler(ServerState& impl, const std::string& method, const std::string& path,
                        ServerResponse& refusal) {
  // The handler is returned as a copy, so it can run without the lock, and a route() call that
  // replaces it meanwhile does not disturb this request.
  std::lock_guard lock(impl.mu);
  auto it = impl.routes.find(path);
  if (it == impl.routes.end()) {
    // Consulted for unknown paths only; a known path with the wrong method gets the 405 below even
    // when a fallback is set.
    if (impl.fallback) return impl.fallback;
    refusal = plainText(404, "404 page not found");
    return {};
  }
  std::string allow;
  for (const auto& route : it->second) {
    // The first match in order of registration wins, so a "*" entry hides methods added after it
    // on the same path. Methods are compared exactly: a GET route does not answer HEAD.
    if (route.method == "*" || route.method == method) return route.handler;
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  refusal = plainText(405, "method not allowed");
  refusal.headers.emplace_back("Allow", allow);
  return {};
}

asio::awaitable<void> session(ImplPtr impl, std::shared_ptr<Conn> conn, std::uint64_t id) {
  // A guard, so that the table entry goes on every way out of the coroutine, exceptions included.
  // Until then the connection counts towards max_connections.
  struct Unregister {
    ServerState& impl;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(impl.mu);
      impl.conns.erase(id);
    }
  } unregister{*impl, id};

  auto& stream = conn->stream;
  std::string remote;
  {
    // If the peer's address cannot be read, it stays empty; that is not treated as an error.
    error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = http_util::joinHostPort(ep.address().to_string(), ep.port());
  }
  const auto timeout = impl->options.read_timeout;
  // Kept across requests: a read may take in the start of a pipelined request, which the next pass
  // has to parse first.
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(impl->mu);
      if (impl->closed) break;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(impl->options.max_body_bytes);
    // Not renewed before the 100-continue answer or the body read, so all of them share this one
    // deadline.
    stream.expires_after(timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser,
                                                      asio::as_tuple(asio::use_awaitable));
    std::optional<ServerResponse> refusal;
    // A declared length over the limit shows up here, before the body is read; a chunked body
    // shows its size only in the body read below.
    if (hec == http::error::body_limit) {
      refusal = plainText(413, "request body too large");
    } else if (hec == http::error::end_of_stream || hec == http::error::partial_message) {
      break;
    } else if (hec && hec.category() == http::make_error_code(http::error::bad_target).category()) {
      // The test is by category, so Beast's HTTP parse errors land here, an oversized header
      // included. Timeouts and socket errors take the next branch and end the connection without
      // an answer.
      refusal = plainText(400, "bad request");
    } else if (hec) {
      break;
    }
    if (!refusal && !parser.is_done()) {
      auto expect = parser.get()[http::field::expect];
      // Such a client may hold its body back until told to go on. A request already refused does
      // not get here, so its body is not invited.
      if (http_util::iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [cec, cn] =
            co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
        if (cec) break;
      }
      auto [bec, bn] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (bec == http::error::body_limit) {
        refusal = plainText(413, "request body too large");
      } else if (bec) {
        break;
      }
    }
    if (refusal) {
      auto wec = co_await writeResponse(stream, std::move(*refusal), false, false, timeout);
      if (!wec) co_await drainBriefly(stream);
      break;
    }
    // The handler's own time is not limited; writeResponse sets a new deadline for the answer.
    stream.expires_never();

    auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!splitTarget(req.target, req.path, req.query)) {
      auto wec =
          co_await writeResponse(stream, plainText(400, "bad request"), false, false, timeout);
      if (!wec) co_await drainBriefly(stream);
      break;
    }
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    req.remote_address = remote;
    // This and the next two values are saved now because req is moved into the handler.
    const bool head = req.method == "HEAD";
    const bool wants_keep_alive = msg.keep_alive();
    const std::string path = req.path;

    ServerResponse resp;
    // An empty handler means resp already holds the 404 or 405. It is written like a handler's
    // answer, so keep-alive survives it.
    HttpHandler handler = findHandler(*impl, req.method, req.path, resp);
    if (handler) {
      std::string failure;
      try {
        // The call itself is inside the try, because a handler that is a plain function can throw
        // before it returns an awaitable.
        auto pending = handler(std::move(req));
        resp = co_await std::move(pending);
      } catch (const std::exception& e) {
        failure = e.what();
        // failure is also the flag tested below, so it must not stay empty when what() is.
        if (failure.empty()) failure = "exception";
      } catch (...) {
        failure = "unknown exception";
      }
      if (!failure.empty()) {
        log::warn("http handler failed", {{log::keys::kPath, path}, {log::keys::kError, failure}});
        // The exception's text goes to the log; the client gets a fixed message.
        resp = plainText(500, "internal server error");
      }
    }

    bool keep_alive = wants_keep_alive;
    {
      // Checked again because close() may have run while the handler was busy.
      std::lock_guard lock(impl->mu);
      if (impl->closed) keep_alive = false;
    }
    auto wec = co_await writeResponse(stream, std::move(resp), keep_alive, head, timeout);
    if (wec || !keep_alive) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

asio::awaitable<void> acceptLoop(ImplPtr impl) {
  for (;;) {
    // The accepted socket takes this strand as its executor, so session() and the closures of
    // close() do not touch the stream at the same time.
    asio::any_io_executor conn_strand = asio::make_strand(impl->executor);
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      bool closed = false;
      {
        std::lock_guard lock(impl->mu);
        closed = impl->closed;
      }
      if (closed || !impl->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection reset before accept: pause a little, go on.
      log::warn("http accept failed", {{log::keys::kError, ec.message()}});
      asio::steady_timer pause(impl->acceptor_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(socket));
    std::uint64_t id = 0;
    bool full = false;
    {
      // Testing closed and adding the entry under one lock leaves no gap: either close() finds the
      // connection in the table, or the loop sees closed here.
      std::lock_guard lock(impl->mu);
      if (!impl->closed) {
        const std::size_t cap = impl->options.max_connections;
        // With a cap of 2 and two entries in the table, the third connection is full.
        full = cap > 0 && impl->conns.size() >= cap;
        if (!full) {
          id = impl->next_conn++;
          impl->conns.emplace(id, conn);
        }
      }
    }
    if (full) {
      // Over the cap: closed unanswered, and the next connection is accepted.
      conn->stream.close();
      continue;
    }
    // id is still 0 only when the server was closed, so the loop ends too.
    if (id == 0) {
      conn->stream.close();
      co_return;
    }
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, session(impl, conn, id), asio::detached);
  }
}

}  // namespace

struct HttpServer::Impl {
  ImplPtr state;
};

HttpServer::HttpServer(asio::any_io_executor executor, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<ServerState>(executor, options)})) {}

HttpServer::~HttpServer() { close(); }

// Registering the same method and path again swaps the handler in its old place. A new method goes
// to the end of the list, behind the entries findHandler tries first.
void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  auto& st = *impl_->state;
  std::lock_guard lock(st.mu);
  auto& list = st.routes[path];
  for (auto& existing : list) {
    if (existing.method == method) {
      existing.handler = std::move(handler);
      return;
    }
  }
  list.push_back(Route{std::move(method), std::move(handler)});
}

void HttpServer::fallback(HttpHandler handler) {
  auto& st = *impl_->state;
  std::lock_guard lock(st.mu);
  st.fallback = std::move(handler);
}

Result<unsigned short> HttpServer::listen(const std::string& host, unsigned short port) {
  auto& st = *impl_->state;
  const std::string where = http_util::joinHostPort(host, port);
  // Held throughout, so that a concurrent close() sees either no acceptor or an open one.
  std::lock_guard lock(st.mu);
  if (st.closed) return failf(Errc::kIo, "listen {}: server closed", where);
  if (st.listening) return failf(Errc::kConflict, "listen {}: already listening", where);
  // No name lookup is done. An empty host means all IPv4 interfaces, localhost the IPv4 loopback,
  // and brackets come off, so "[::1]" becomes "::1". Anything else must be a literal address.
  std::string text = host;
  if (text.empty()) text = "0.0.0.0";
  if (http_util::iequals(text, "localhost")) text = "127.0.0.1";
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return failf(Errc::kInvalidArgument, "listen {}: invalid address", where);
  tcp::endpoint endpoint(address, port);
  auto& acceptor = st.acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return failf(Errc::kIo, "listen {}: {}", where, ec.message());
  }
  // Helps a restarted server bind while old connections on the port linger. A failure here is not
  // fatal: bind sets ec anew.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    acceptor.close(ec);
    return failf(Errc::kIo, "listen {}: {}", where, ec.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    acceptor.close(ec);
    return failf(Errc::kIo, "listen {}: {}", where, ec.message());
  }
  // With port 0 the system has picked the port by now, so it is read back.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) {
    acceptor.close(ec);
    return failf(Errc::kIo, "listen {}: {}", where, ec.message());
  }
  st.port = bound.port();
  st.listening = true;
  asio::co_spawn(st.acceptor_strand, acceptLoop(impl_->state), asio::detached);
  return bound.port();
}

unsigned short HttpServer::port() const { return impl_->state->port; }

void HttpServer::close() {
  // The closures below share this pointer, because the destructor calls close() and they may run
  // after it has returned.
  ImplPtr impl = impl_->state;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl->mu);
    impl->closed = true;
    // A copy, so that the sockets are closed outside the lock. It misses none, as acceptLoop adds
    // no entry once closed is set.
    conns = impl->conns;
  }
  asio::dispatch(impl->acceptor_strand, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& entry : conns) {
    std::shared_ptr<Conn> conn = entry.second;
    // The stream belongs to its strand, so the close is handed over there. A session suspended in
    // a read or write then wakes with an error and ends.
    asio::dispatch(conn->stream.get_executor(), [conn] {
      error_code ec;
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      conn->stream.close();
    });
  }
}

}  // namespace agent::core
