// Start-up, accept loop, time to live and stop of a job's sync server.

#include "workspace/sync_server.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/task_group.hpp"
#include "workspace/chunk_table.hpp"
#include "workspace/sync_routes.hpp"

namespace agent::workspace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Source of owner marks. It starts at 1, so the first server's mark differs from the 0 that
// RouteState holds by default, and two servers of the same job still get different marks.
std::atomic<std::uint64_t> g_next_owner{1};

// The socket is built on the connection's own strand, and shutdown() posts its close there too, so
// closing does not race with the coroutine that serves it.
struct Connection {
  explicit Connection(asio::strand<asio::any_io_executor> s)
      : strand(s), sock(std::make_shared<tcp::socket>(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<tcp::socket> sock;
};

// One server; the acceptor lives on `strand`, each connection on a strand of its own.
struct Server : std::enable_shared_from_this<Server> {
  Server(asio::strand<asio::any_io_executor> s, std::shared_ptr<RouteState> r)
      : strand(s), acceptor(s), routes(std::move(r)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::shared_ptr<RouteState> routes;
  // Gives the relay port registration back. start() sets it before any task runs, and shutdown()
  // calls it.
  netpolicy::RelayPortRelease release;
  // Cancelled by shutdown: the TTL watcher and every request's engine calls end with it.
  core::Context life;
  core::TaskGroup* tasks = nullptr;
  ConnectionOptions connection;
  std::size_t max_connections = 0;

  std::atomic<bool> shut{false};
  std::mutex mu;
  std::set<std::shared_ptr<Connection>> conns;  // under mu

  // Runs at most once, from any thread, without blocking: the port leaves the registry, the
  // job's pending chunk uploads go, requests are cancelled, and the listener and every
  // connection close on their strands.
  void shutdown() {
    // exchange returns the old value, so only the first caller goes on; the stop function and the
    // TTL watcher may both arrive here.
    if (shut.exchange(true)) return;
    if (release) release();
    life.cancel();
    routes->chunks->dropOwner(routes->owner);
    // An acceptor must not be used from two threads at once, so it is closed on its strand. The
    // captured self keeps the server alive until that has run.
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
    // The set is emptied under the lock but the closes are posted outside it. A connection that
    // ends meanwhile calls forget(), whose erase then finds nothing and does no harm.
    std::set<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu);
      open.swap(conns);
    }
    for (const auto& c : open) {
      asio::post(c->strand, [c] {
        error_code ec;
        c->sock->close(ec);
      });
    }
  }

  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

asio::awaitable<void> serveConnection(std::shared_ptr<Server> server,
                                      std::shared_ptr<Connection> conn) {
  std::shared_ptr<const RouteState> routes = server->routes;
  // The handler holds its own reference to the routes, so they live as long as the connection can
  // still call it.
  ExchangeHandler handler = [routes](HttpExchange& ex) { return handleSyncRequest(routes, ex); };
  co_await serveHttpConnection(conn->sock, std::move(handler), server->connection);
  server->forget(conn);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server> server) {
  auto io = server->acceptor.get_executor();
  for (;;) {
    // Each accept gets a fresh strand and socket, so separate connections can run in parallel
    // while the work of one stays in order.
    auto conn = std::make_shared<Connection>(asio::make_strand(io));
    auto [ec] =
        co_await server->acceptor.async_accept(*conn->sock, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // shutdown() closes the acceptor, which makes the pending accept fail. Only an error without
      // a shutdown is worth a warning, but both end the loop.
      if (!server->shut.load()) {
        server->routes->logger.warn("workspace sync server stopped", {{"error", ec.message()}});
      }
      co_return;
    }
    bool admitted = false;
    {
      std::lock_guard lock(server->mu);
      // shut is read under mu because shutdown() sets it before it takes mu to empty the set. A
      // connection is thus either inserted in time to be closed by shutdown() or refused here.
      if (!server->shut.load() && server->conns.size() < server->max_connections) {
        server->conns.insert(conn);
        admitted = true;
      }
    }
    // No coroutine serves this socket yet, so it can be closed directly. Over the limit the loop
    // goes on accepting, so new clients get in once others leave.
    if (!admitted) {
      conn->sock->close(ec);
      if (server->shut.load()) co_return;
      continue;
    }
    server->tasks->spawnOn(conn->strand, "workspace sync connection " + server->routes->job_id,
                           serveConnection(server, conn));
  }
}

// Also carries the end of the job's context: life derives from it, so the sleep ends early and
// shutdown() runs without the expiry message. After an explicit stop the second shutdown() returns
// at once.
asio::awaitable<void> watchTtl(std::shared_ptr<Server> server, std::chrono::nanoseconds ttl) {
  const bool expired = co_await server->life.sleep(ttl);
  if (expired) server->routes->logger.info("workspace sync TTL expired");
  server->shutdown();
}

}  // namespace

std::string syncBasePath(std::string_view job_id) {
  return "/workspace/" + core::escapePathSegment(job_id);
}

// Sets up in the order the steps depend on: check the input, open the owner in the chunk table,
// listen, register the port, then start the tasks. A failure after openOwner() must drop the owner
// again.
asio::awaitable<core::Result<SyncServer>> start(core::Context ctx,
                                                std::shared_ptr<docker::engine::Client> client,
                                                std::string container_id, std::string job_id,
                                                SyncOptions options) {
  // A client is needed only to build the default container files, so a caller that passes its own
  // files may leave it null.
  if (!client && !options.files) {
    co_return core::fail(core::Errc::kInvalidArgument, "docker client is required");
  }
  if (container_id.empty()) {
    co_return core::fail(core::Errc::kInvalidArgument, "container ID is required");
  }
  if (job_id.empty()) co_return core::fail(core::Errc::kInvalidArgument, "job ID is required");
  if (options.work_dir.empty()) {
    co_return core::fail(core::Errc::kInvalidArgument, "work dir is required");
  }
  AGENT_CHECK(options.tasks != nullptr);
  std::string token = options.token;
  if (token.empty()) {
    auto made = core::randomToken();
    if (!made) co_return core::fail(made.error().wrap("generate token"));
    token = std::move(*made);
  }

  auto routes = std::make_shared<RouteState>();
  routes->job_id = job_id;
  routes->token = token;
  // Not escaped, unlike syncBasePath(), because it is compared with the decoded request path.
  routes->prefix = "/workspace/" + job_id;
  routes->work_dir = options.work_dir.string();
  routes->chunks = options.chunks ? options.chunks : &ChunkTable::global();
  routes->owner = g_next_owner.fetch_add(1);
  routes->chunks->openOwner(routes->owner);
  routes->files = options.files ? options.files : engineContainerFiles(client, container_id);
  routes->logger = options.logger.with("component", "workspace-sync").with("job_id", job_id);

  auto io = co_await asio::this_coro::executor;
  auto server = std::make_shared<Server>(asio::make_strand(io), routes);
  server->tasks = options.tasks;
  server->connection = options.connection;
  server->max_connections = options.max_connections > 0 ? options.max_connections : 1;

  error_code ec;
  // Port 0 lets the system choose a free port, which is read back after listening since the
  // registration and the URL need the real number.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  server->acceptor.open(loopback.protocol(), ec);
  if (!ec) server->acceptor.bind(loopback, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    routes->chunks->dropOwner(routes->owner);
    co_return core::failf(core::Errc::kIo, "listen: {}", ec.message());
  }
  const unsigned short port = server->acceptor.local_endpoint(ec).port();

  auto registered =
      options.register_port ? options.register_port(port) : netpolicy::registerRelayLocalPort(port);
  if (!registered) {
    server->acceptor.close(ec);
    routes->chunks->dropOwner(routes->owner);
    co_return core::fail(registered.error());
  }
  // release, life and the routes' ctx are set before the tasks are spawned, because the tasks use
  // them without a lock.
  server->release = std::move(*registered);
  server->life = ctx.withCancel();
  routes->ctx = server->life;

  const std::chrono::nanoseconds ttl =
      options.ttl > std::chrono::nanoseconds::zero()
          ? options.ttl
          : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultSyncTtl);
  options.tasks->spawnOn(server->strand, "workspace sync server " + job_id, acceptLoop(server));
  options.tasks->spawnOn(server->strand, "workspace sync ttl " + job_id, watchTtl(server, ttl));

  SyncServer out;
  const std::string host = options.public_host.empty() ? "127.0.0.1" : options.public_host;
  out.info.url = fmt::format("http://{}:{}{}?token={}", host, port, syncBasePath(job_id),
                             core::escapeQueryValue(token));
  out.info.token = token;
  out.info.port = port;
  routes->logger.info("workspace sync server started", {{"port", static_cast<int>(port)}});
  // A weak reference, so a stop function kept after the server has ended does not hold the server
  // in memory, and calling it then does nothing.
  std::weak_ptr<Server> weak = server;
  out.stop = [weak] {
    if (auto s = weak.lock()) s->shutdown();
  };
  co_return out;
}

}  // namespace agent::workspace
