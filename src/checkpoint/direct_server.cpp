// The short-lived bundle server of direct transfer (serveCheckpoint).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "checkpoint/files.hpp"
#include "checkpoint/transfer.hpp"
#include "checkpoint/uri.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/file_serve.hpp"
#include "core/http_util.hpp"
#include "core/task_group.hpp"

namespace agent::checkpoint {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace log = core::log;

namespace {

// A client that sends no complete request head in this time, or stops reading the bundle for
// this long, is dropped.
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Everything of one server; its hub lives on one strand, shared by its tasks.
struct Server {
  // The hub is built here on the given strand; release and watcher_ctx are filled in later by
  // serveCheckpoint, before it spawns the tasks that read them.
  Server(asio::strand<asio::any_io_executor> s, std::string bundle, std::string job,
         std::string tok, std::string route_path, log::Logger l)
      : hub(std::make_shared<core::ServeHub>(s)),
        bundle_path(std::move(bundle)),
        job_id(std::move(job)),
        token(std::move(tok)),
        route(std::move(route_path)),
        logger(std::move(l)) {}

  std::shared_ptr<core::ServeHub> hub;
  const std::string bundle_path;
  const std::string job_id;
  const std::string token;
  const std::string route;
  const log::Logger logger;
  // Empty until the port is registered, which is why shutdown tests it before the call.
  netpolicy::RelayPortRelease release;
  // Derived from the context given to serveCheckpoint; stop cancels it to wake watchTtl before the
  // TTL is over.
  core::Context watcher_ctx;

  // Runs at most once, from any thread: the port leaves the registry at once; the listener
  // and every open connection close on the strand.
  void shutdown() {
    hub->close([this] {
      if (release) release();
    });
  }
};

struct Reply {
  int status = 200;
  std::string body;
};

// Covers the statuses serveConnection sends; 500 takes the default text.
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

// Owns one descriptor and closes it however the coroutine is left. A negative number means nothing
// is open; copying is deleted because two owners would close the same descriptor twice.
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

asio::awaitable<void> sendRefusal(core::ServedConnection& conn, const Reply& r) {
  co_await conn.sendText(r.status, reasonOf(r.status), r.body);
}

// Reads one request head, settles on a refusal or opens the bundle, then streams it. The shared
// pointers keep the server and socket alive across each suspension, and every request opens the
// bundle anew, so parallel downloads share no file offset.
asio::awaitable<void> serveConnection(std::shared_ptr<Server> server,
                                      std::shared_ptr<tcp::socket> sock) {
  error_code ec;
  // The overload with an error code is used because the peer may be gone already; the log then
  // says "unknown" and nothing is thrown.
  const auto peer = sock->remote_endpoint(ec);
  const std::string remote =
      ec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  core::ServedConnection conn(server->hub, sock, kIdleLimit);

  const core::RequestHead req = co_await conn.readHead();
  if (req.status != core::RequestHead::Status::kOk) {
    // Of the statuses other than kOk, only kBodySent gets an answer; for the rest the coroutine
    // ends without sending one.
    if (req.status == core::RequestHead::Status::kBodySent) {
      const Reply bad{400, "bad request\n"};
      co_await sendRefusal(conn, bad);
    }
    co_return;
  }
  const std::string_view target = req.target;
  const auto qmark = target.find('?');
  const std::string_view path = target.substr(0, qmark);
  // "/a/b?token=t" splits into "/a/b" and "token=t". Without a '?' the query must be set empty by
  // hand: npos + 1 wraps to 0, and substr would return the whole target.
  const std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  // The first failing check decides: a wrong path gives 404 even with the right token, and a POST
  // to the right path gives 405 before the token is looked at.
  std::optional<Reply> refusal;
  if (path != server->route) {
    refusal = Reply{404, "404 page not found\n"};
  } else if (req.method != "GET") {
    refusal = Reply{405, "method not allowed\n"};
  } else if (!core::constantTimeEquals(core::http_util::queryValue(query, "token").value_or(""),
                                       server->token)) {
    // A missing token is compared as an empty string. The comparison takes constant time, so the
    // delay does not tell how much of a guess was right.
    refusal = Reply{403, "forbidden\n"};
  }
  // After a refusal nothing is opened and Fd just holds -1. A failed open is answered with 404
  // whatever its cause, so the client learns neither path nor reason.
  Fd fd(refusal ? -1 : ::open(server->bundle_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!refusal && fd.get() < 0) refusal = Reply{404, "not found\n"};
  if (!refusal && ::fstat(fd.get(), &st) != 0) refusal = Reply{500, "internal error\n"};
  if (refusal) {
    co_await sendRefusal(conn, *refusal);
    co_return;
  }

  // The size comes from the open descriptor, so it belongs to the file being sent even if the path
  // is replaced meanwhile.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string failure =
      co_await conn.sendFile(fd.get(), size, "application/gzip", &errnoText);
  // An empty text means success. After a failure part of the response may be out already, so it is
  // logged and no error status is sent.
  if (!failure.empty()) {
    server->logger.warn("checkpoint serve interrupted",
                        {{log::keys::kJobId, server->job_id}, {log::keys::kError, failure}});
    co_return;
  }
  server->logger.info("checkpoint bundle served",
                      {{log::keys::kJobId, server->job_id}, {"remote", remote}});
  conn.finish();
}

// Not a coroutine itself: the callbacks go straight into the accept loop's frame.
asio::awaitable<void> acceptLoop(std::shared_ptr<Server> server, core::TaskGroup* tasks) {
  // Each callback holds its own reference to the server, which therefore lives as long as the
  // accept loop keeps them.
  auto serve = [server](std::shared_ptr<tcp::socket> sock) {
    return serveConnection(server, std::move(sock));
  };
  auto on_stop = [server](const std::string& error) {
    server->logger.warn("checkpoint server stopped",
                        {{log::keys::kJobId, server->job_id}, {log::keys::kError, error}});
  };
  return core::acceptConnections(server->hub, tasks, "checkpoint serve " + server->job_id, 0,
                                 std::move(serve), std::move(on_stop));
}

// The sleep gives true when the full TTL has passed and false when the context ended first. Only
// expiry is logged, but both shut the server down.
asio::awaitable<void> watchTtl(std::shared_ptr<Server> server, std::chrono::nanoseconds ttl) {
  const bool expired = co_await server->watcher_ctx.sleep(ttl);
  if (expired) {
    server->logger.info("checkpoint serve TTL expired", {{log::keys::kJobId, server->job_id}});
  }
  server->shutdown();
}

}  // namespace

// Checks the bundle, listens on a loopback port, registers that port, then spawns the accept loop
// and the TTL watcher. These tasks own the server; the caller gets a URL and a stop function that
// holds only a weak reference.
asio::awaitable<core::Result<Served>> serveCheckpoint(core::Context ctx, std::string bundle_path,
                                                      std::string job_id, ServeOptions options) {
  if (bundle_path.empty())
    co_return core::fail(core::Errc::kInvalidArgument, "bundle path is required");
  if (job_id.empty()) co_return core::fail(core::Errc::kInvalidArgument, "job ID is required");
  AGENT_CHECK(options.tasks != nullptr);
  struct stat st {};
  // Checked up front, so that a missing bundle fails this call and does not first show as a 404 to
  // a client.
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
  // serveConnection compares the request path undecoded with this string, so a client must send
  // the escaped spelling used here.
  const std::string route = fmt::format("/checkpoints/{}/{}", escapeSegment(job_id), kBundleName);
  auto server = std::make_shared<Server>(strand, bundle_path, job_id, token, route, options.logger);
  auto& acceptor = server->hub->acceptor();

  error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return core::failf(core::Errc::kIo, "listen: {}", ec.message());
  const unsigned short port = acceptor.local_endpoint(ec).port();

  auto registered =
      options.register_port ? options.register_port(port) : netpolicy::registerRelayLocalPort(port);
  if (!registered) {
    acceptor.close(ec);
    co_return core::fail(registered.error());
  }
  server->release = std::move(*registered);
  server->watcher_ctx = ctx.withCancel();

  // A zero or negative TTL selects the default; it does not mean "no limit".
  const std::chrono::nanoseconds ttl =
      options.ttl > std::chrono::nanoseconds::zero() ? options.ttl : kDefaultServeTtl;
  options.tasks->spawnOn(strand, "checkpoint server " + job_id, acceptLoop(server, options.tasks));
  options.tasks->spawnOn(strand, "checkpoint serve ttl " + job_id, watchTtl(server, ttl));

  const std::string host = options.public_host.empty() ? "127.0.0.1" : options.public_host;
  Served served;
  served.url =
      fmt::format("http://{}:{}{}?token={}", host, port, route, core::escapeQueryValue(token));
  // Logs the port but not the URL, which carries the token.
  options.logger.info("checkpoint direct serve started",
                      {{log::keys::kJobId, job_id}, {log::keys::kPort, static_cast<int>(port)}});
  std::weak_ptr<Server> weak = server;
  served.stop = [weak] {
    if (auto s = weak.lock()) {
      // Wakes watchTtl, which would otherwise hold the server until the TTL is over; its own
      // shutdown call is then a harmless repeat.
      s->watcher_ctx.cancel();
      s->shutdown();
    }
  };
  co_return served;
}

}  // namespace agent::checkpoint
