// The short-lived bundle server of direct transfer (serveCheckpoint).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "checkpoint/files.hpp"
#include "checkpoint/transfer.hpp"
#include "checkpoint/uri.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/http_util.hpp"
#include "core/task_group.hpp"

namespace agent::checkpoint {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace log = core::log;

namespace {

constexpr std::size_t kSendChunk = 1024 * 1024;
// A client that sends no complete request head in this time, or stops reading the bundle for
// this long, is dropped.
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Everything of one server; lives on one strand, shared by its tasks.
struct Server : std::enable_shared_from_this<Server> {
  Server(asio::strand<asio::any_io_executor> s, std::string bundle, std::string job,
         std::string tok, std::string route_path, log::Logger l)
      : strand(s),
        acceptor(s),
        bundle_path(std::move(bundle)),
        job_id(std::move(job)),
        token(std::move(tok)),
        route(std::move(route_path)),
        logger(std::move(l)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  const std::string bundle_path;
  const std::string job_id;
  const std::string token;
  const std::string route;
  const log::Logger logger;
  netpolicy::RelayPortRelease release;
  core::Context watcher_ctx;

  std::atomic<bool> shut{false};
  // Open connections, touched only on the strand.
  std::set<std::shared_ptr<tcp::socket>> conns;

  // Runs at most once, from any thread: the port leaves the registry at once; the listener
  // and every open connection close on the strand.
  void shutdown() {
    if (shut.exchange(true)) return;
    if (release) release();
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
      for (const auto& c : self->conns) c->close(ec);
      self->conns.clear();
    });
  }
};

struct Reply {
  int status = 200;
  std::string body;
};

std::string_view reasonOf(int status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 400:
      return "Bad Request";
    default:
      return "Internal Server Error";
  }
}

std::string errorHead(const Reply& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      r.status, reasonOf(r.status), r.body.size(), r.body);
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

// Closes the socket when one read or write stalls for kIdleLimit.
struct Stall {
  explicit Stall(asio::any_io_executor ex, std::shared_ptr<tcp::socket> s)
      : timer(ex), sock(std::move(s)) {}
  asio::steady_timer timer;
  std::shared_ptr<tcp::socket> sock;
  void arm() {
    timer.expires_after(kIdleLimit);
    timer.async_wait([s = sock](error_code ec) {
      if (!ec) s->close(ec);
    });
  }
  ~Stall() { timer.cancel(); }
};

asio::awaitable<void> serveConnection(std::shared_ptr<Server> server,
                                      std::shared_ptr<tcp::socket> sock) {
  error_code ec;
  const auto peer = sock->remote_endpoint(ec);
  const std::string remote =
      ec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  Stall stall(server->strand, sock);
  struct Forget {
    Server& s;
    std::shared_ptr<tcp::socket> sock;
    ~Forget() {
      error_code e;
      sock->close(e);
      s.conns.erase(sock);
    }
  } forget{*server, sock};

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(0);
  stall.arm();
  auto [rec, rn] =
      co_await http::async_read(*sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    if (rec == http::error::body_limit) {
      Reply bad{400, "bad request\n"};
      std::string head = errorHead(bad);
      stall.arm();
      auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(head),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wec;
    }
    co_return;
  }
  const auto& req = parser.get();
  const std::string_view target(req.target().data(), req.target().size());
  const auto qmark = target.find('?');
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  std::optional<Reply> refusal;
  if (path != server->route) {
    refusal = Reply{404, "404 page not found\n"};
  } else if (req.method() != http::verb::get) {
    refusal = Reply{405, "method not allowed\n"};
  } else if (!core::constantTimeEquals(core::http_util::queryValue(query, "token").value_or(""),
                                       server->token)) {
    refusal = Reply{403, "forbidden\n"};
  }
  Fd fd(refusal ? -1 : ::open(server->bundle_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!refusal && fd.get() < 0) refusal = Reply{404, "not found\n"};
  if (!refusal && ::fstat(fd.get(), &st) != 0) refusal = Reply{500, "internal error\n"};
  if (refusal) {
    std::string head = errorHead(*refusal);
    stall.arm();
    auto [wec, wn] =
        co_await asio::async_write(*sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)wec;
    co_return;
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      size);
  stall.arm();
  auto [hec, hn] =
      co_await asio::async_write(*sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  std::string failure = hec ? hec.message() : std::string();
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kSendChunk, size)) + 1);
  std::uint64_t sent = 0;
  while (failure.empty() && sent < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
    const ssize_t got = ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(sent));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failure = got == 0 ? "file ended early" : errnoText(errno);
      break;
    }
    stall.arm();
    auto [wec, wn] =
        co_await asio::async_write(*sock, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                                   asio::as_tuple(asio::use_awaitable));
    if (wec) failure = wec.message();
    sent += static_cast<std::uint64_t>(got);
  }
  if (!failure.empty()) {
    server->logger.warn("checkpoint serve interrupted",
                        {{log::keys::kJobId, server->job_id}, {log::keys::kError, failure}});
    co_return;
  }
  server->logger.info("checkpoint bundle served",
                      {{log::keys::kJobId, server->job_id}, {"remote", remote}});
  sock->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server> server, core::TaskGroup* tasks) {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(server->strand);
    auto [ec] = co_await server->acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!server->shut.load()) {
        server->logger.warn("checkpoint server stopped", {{log::keys::kJobId, server->job_id},
                                                          {log::keys::kError, ec.message()}});
      }
      co_return;
    }
    if (server->shut.load()) {
      sock->close(ec);
      co_return;
    }
    server->conns.insert(sock);
    tasks->spawnOn(server->strand, "checkpoint serve " + server->job_id,
                   serveConnection(server, sock));
  }
}

asio::awaitable<void> watchTtl(std::shared_ptr<Server> server, std::chrono::nanoseconds ttl) {
  const bool expired = co_await server->watcher_ctx.sleep(ttl);
  if (expired) {
    server->logger.info("checkpoint serve TTL expired", {{log::keys::kJobId, server->job_id}});
  }
  server->shutdown();
}

}  // namespace

asio::awaitable<core::Result<Served>> serveCheckpoint(core::Context ctx, std::string bundle_path,
                                                      std::string job_id, ServeOptions options) {
  if (bundle_path.empty())
    co_return core::fail(core::Errc::kInvalidArgument, "bundle path is required");
  if (job_id.empty()) co_return core::fail(core::Errc::kInvalidArgument, "job ID is required");
  AGENT_CHECK(options.tasks != nullptr);
  struct stat st {};
  if (::stat(bundle_path.c_str(), &st) != 0) {
    co_return core::failf(errno == ENOENT ? core::Errc::kNotFound : core::Errc::kIo,
                          "bundle file: stat {}: {}", bundle_path, errnoText(errno));
  }
  std::string token = options.token;
  if (token.empty()) {
    auto made = core::randomToken();
    if (!made) co_return core::fail(made.error().wrap("generate token"));
    token = std::move(*made);
  }

  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  const std::string route = fmt::format("/checkpoints/{}/{}", escapeSegment(job_id), kBundleName);
  auto server = std::make_shared<Server>(strand, bundle_path, job_id, token, route, options.logger);

  error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  server->acceptor.open(loopback.protocol(), ec);
  if (!ec) server->acceptor.bind(loopback, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return core::failf(core::Errc::kIo, "listen: {}", ec.message());
  const unsigned short port = server->acceptor.local_endpoint(ec).port();

  auto registered =
      options.register_port ? options.register_port(port) : netpolicy::registerRelayLocalPort(port);
  if (!registered) {
    server->acceptor.close(ec);
    co_return core::fail(registered.error());
  }
  server->release = std::move(*registered);
  server->watcher_ctx = ctx.withCancel();

  const std::chrono::nanoseconds ttl =
      options.ttl > std::chrono::nanoseconds::zero() ? options.ttl : kDefaultServeTtl;
  options.tasks->spawnOn(strand, "checkpoint server " + job_id, acceptLoop(server, options.tasks));
  options.tasks->spawnOn(strand, "checkpoint serve ttl " + job_id, watchTtl(server, ttl));

  const std::string host = options.public_host.empty() ? "127.0.0.1" : options.public_host;
  Served served;
  served.url =
      fmt::format("http://{}:{}{}?token={}", host, port, route, core::escapeQueryValue(token));
  options.logger.info("checkpoint direct serve started",
                      {{log::keys::kJobId, job_id}, {log::keys::kPort, static_cast<int>(port)}});
  std::weak_ptr<Server> weak = server;
  served.stop = [weak] {
    if (auto s = weak.lock()) {
      s->watcher_ctx.cancel();
      s->shutdown();
    }
  };
  co_return served;
}

}  // namespace agent::checkpoint
