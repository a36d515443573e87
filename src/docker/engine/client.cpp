// The client object, API version negotiation and the request machinery.

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "core/json.hpp"
#include "docker/engine/api_version.hpp"
#include "docker/engine/client_impl.hpp"
#include "docker/engine/errors.hpp"

namespace asio = boost::asio;

namespace agent::docker::engine {

namespace {

// Gives each client its own id, by which it finds its connections in pools shared with other
// clients.
std::atomic<std::uint64_t> g_next_client_id{1};

// Cap on the body read from error answers and from ping.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Encodes byte by byte, leaving unreserved characters and those in keep. With an empty keep, "a b"
// becomes "a%20b" and the UTF-8 bytes C3 BC become "%C3%BC".
std::string percentEncode(std::string_view v, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Bytes from 0x80 up may be negative as char, and shifting one would index outside kHex.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace

std::string escapeQueryValue(std::string_view v) { return percentEncode(v, ""); }
// Keeps the separators of image references: "library/nginx:1.25" stays as it is, while
// escapeQueryValue() gives "library%2Fnginx%3A1.25".
std::string escapePathSegment(std::string_view v) { return percentEncode(v, "/:@"); }

// Appends one pair and places "&" only between pairs; open() adds the leading "?".
void addQuery(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query.push_back('&');
  query.append(escapeQueryValue(key)).push_back('=');
  query.append(escapeQueryValue(value));
}

// Gives an object of string arrays such as {"label":["a","b"]}. The text is not yet escaped for a
// URL.
std::string filtersJson(const Filters& filters) {
  boost::json::object o;
  for (const auto& [key, values] : filters) {
    boost::json::array a;
    for (const auto& v : values) a.emplace_back(v);
    o[key] = std::move(a);
  }
  return boost::json::serialize(o);
}

// ---------------------------------------------------------------------------------------------
// Exchange

Exchange::~Exchange() {
  close_sub.reset();
  // finish() clears conn, so this closes only an exchange that was abandoned before its end.
  if (conn) conn->close();
}

core::Error Exchange::mapError(const core::Error& e) const {
  // The order matters: call_ctx derives from ctx, so a cancellation by the caller ends both and
  // would otherwise be reported as a timeout. These checks come first because ending a context
  // closes the connection, which shows up here as a mere I/O error.
  if (ctx.done()) return ctx.errOrCancelled();
  if (call_ctx.done()) return core::Error(core::Errc::kDeadlineExceeded, what + ": timeout");
  return e.wrap(what);
}

// Ends the exchange after its body was read; further calls do nothing. Dropping the subscription
// first keeps a later timeout of this call from closing a connection that already serves another
// request.
void Exchange::finish() {
  close_sub.reset();
  if (!conn) return;
  // If call_ctx has ended, a close may already be queued for this connection, so it must not enter
  // the pool.
  if (reader && reader->reusable() && !call_ctx.done() && pool) {
    poolPut(*pool, client_id, std::move(conn), max_idle);
  } else {
    conn->close();
  }
  conn.reset();
}

// finish() runs only after a complete read. On failure conn stays set and the destructor closes
// it.
Task<Result<std::string>> Exchange::readAll(std::size_t max_bytes) {
  auto body = co_await reader->readBodyAll(max_bytes);
  if (!body) co_return core::fail(mapError(body.error()));
  finish();
  co_return std::move(*body);
}

// ---------------------------------------------------------------------------------------------
// Impl

void Client::Impl::rememberPool(const std::shared_ptr<PoolState>& pool) {
  std::lock_guard lock(mu);
  bool found = false;
  // Records each pool once for closeIdleConnections(). The references are weak, so the client does
  // not keep pools alive, and expired ones are removed on the way.
  for (auto it = pools.begin(); it != pools.end();) {
    auto p = it->lock();
    if (!p) {
      it = pools.erase(it);
      continue;
    }
    if (p == pool) found = true;
    ++it;
  }
  if (!found) pools.push_back(pool);
}

// Sends a request and returns once the response head is in; the body is still unread. The caller
// reads it and then calls finish(), or drops the Exchange to close the connection. Statuses from
// 400 up become errors unless pass_errors is set.
Task<Result<std::unique_ptr<Exchange>>> Client::Impl::open(const Context& ctx, Request req) {
  std::string pre;
  if (req.versioned) {
    auto p = co_await prefix(ctx);
    if (!p) co_return core::fail(p.error());
    pre = std::move(*p);
  }
  std::string target = transport->basePath() + pre + req.path;
  if (!req.query.empty()) target += "?" + req.query;
  std::string what = fmt::format("{} {}{}", req.method, pre, req.path);

  Context call_ctx = ctx;
  // The limit starts before connecting and also covers reading the body, because the Exchange
  // keeps call_ctx. For example, 30 s plus 10 s extra gives 40 s for the whole call. A
  // request_timeout of 0 turns it off.
  if (req.bounded && options.request_timeout.count() > 0) {
    call_ctx = ctx.withTimeout(options.request_timeout + req.extra_timeout);
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto pool = poolFor(ex);
  rememberPool(pool);

  core::HttpHeaders headers = req.headers;
  if (req.upgrade) {
    headers.emplace_back("Connection", "Upgrade");
    headers.emplace_back("Upgrade", "tcp");
  }
  // POST and PUT without a body announce length 0. Length stays unset for other requests without a
  // body and for a streamed one, which is sent in chunks.
  std::optional<std::uint64_t> length;
  if (req.body) {
    length = req.body->size();
  } else if (!req.body_source && (req.method == "POST" || req.method == "PUT")) {
    length = 0;
  }
  std::string head = serializeRequestHead(req.method, target, transport->hostHeader(), headers,
                                          length, req.body_source != nullptr);

  // Only the first attempt may use a pooled connection. The second makes a new one, so a stale
  // pool costs one repeat at most.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    std::shared_ptr<Connection> conn = attempt == 0 ? poolTake(*pool, id) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      Context connect_ctx = call_ctx.withTimeout(options.connect_timeout);
      auto made = co_await transport->connect(connect_ctx, ex);
      if (!made) {
        if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
        // connect_ctx also ends with call_ctx, so either limit is reported as a connect timeout;
        // the caller's own cancellation was ruled out just above.
        if (connect_ctx.done()) {
          co_return core::failf(core::Errc::kDeadlineExceeded, "connect {}: timeout",
                                transport->describe());
        }
        co_return core::fail(made.error());
      }
      conn = std::move(*made);
    }
    auto x = std::make_unique<Exchange>();
    x->ctx = ctx;
    x->call_ctx = call_ctx;
    x->what = what;
    x->conn = conn;
    x->pool = pool;
    x->client_id = id;
    x->max_idle = options.max_idle_connections;
    {
      // The callback holds a weak reference so that it does not prolong the connection's life. The
      // close is posted to the connection's executor because the context may end on another
      // thread.
      std::weak_ptr<Connection> weak = conn;
      asio::any_io_executor conn_ex = conn->executor();
      x->close_sub = call_ctx.onDone([weak, conn_ex] {
        asio::post(conn_ex, [weak] {
          if (auto c = weak.lock()) c->close();
        });
      });
    }

    // Write the request.
    std::optional<core::Error> write_error;
    if (!req.body_source) {
      // Head and body go out in a single write. Both originals stay untouched for a possible
      // second attempt.
      std::string data = head;
      if (req.body) data += *req.body;
      auto [ec, n] = co_await conn->writeAll(asio::buffer(data));
      (void)n;
      if (ec) write_error = core::Error(core::Errc::kIo, "write request: " + ec.message());
    } else {
      auto [ec, n] = co_await conn->writeAll(asio::buffer(head));
      (void)n;
      if (ec) write_error = core::Error(core::Errc::kIo, "write request: " + ec.message());
      // The empty last piece is framed and written before the loop ends, since it tells the engine
      // that the body is complete. If the source fails, that frame is never sent and the
      // connection closes.
      while (!write_error) {
        auto piece = co_await req.body_source->next();
        if (!piece) {
          // The body cannot be completed: the engine must not take a partial upload.
          co_return core::fail(piece.error());
        }
        std::string framed = chunkFrame(*piece);
        auto [wec, wn] = co_await conn->writeAll(asio::buffer(framed));
        (void)wn;
        if (wec) write_error = core::Error(core::Errc::kIo, "write request: " + wec.message());
        if (piece->empty()) break;
      }
    }
    if (write_error && ctx.done()) co_return core::fail(ctx.errOrCancelled());

    // Read the answer head (also after a failed write: the engine may have answered early).
    x->reader = std::make_unique<ResponseReader>(conn);
    auto h = co_await x->reader->readHeader();
    if (!h) {
      // Repeats only if a reused connection gave no byte at all, the body can be sent again and
      // time is left. The continue destroys x, which closes the dead connection.
      if (reused && !x->reader->receivedAny() && !req.body_source && !call_ctx.done()) {
        continue;  // a pooled connection the engine had closed: try once more on a new one
      }
      // A write failure is preferred over the read failure that followed it, being the earlier
      // cause.
      co_return core::fail(x->mapError(write_error ? *write_error : h.error()));
    }
    int status = x->reader->head().status;
    if (status >= 400 && !req.pass_errors) {
      auto body = co_await x->reader->readBodyAll(kErrorBodyLimit);
      // An unreadable or oversized error body does not hide the status: classification goes on
      // with empty text, and the connection is not reused.
      std::string text = body ? std::move(*body) : std::string();
      if (body) x->finish();
      co_return core::fail(classifyEngineError(status, text));
    }
    co_return x;
  }
  co_return core::failf(core::Errc::kIo, "{}: connection lost", what);
}

// Reads the whole answer, up to max_body_bytes. Status and headers are copied because the Exchange
// ends with this function.
Task<Result<Response>> Client::Impl::roundTrip(const Context& ctx, Request req) {
  auto x = co_await open(ctx, std::move(req));
  if (!x) co_return core::fail(x.error());
  Response r;
  r.status = (*x)->status();
  r.headers = (*x)->reader->head().headers;
  auto body = co_await (*x)->readAll(options.max_body_bytes);
  if (!body) co_return core::fail(body.error());
  r.body = std::move(*body);
  co_return r;
}

Task<Result<boost::json::value>> Client::Impl::getJson(const Context& ctx, Request req) {
  // Built before req is moved away, for the decode error below.
  std::string what = fmt::format("{} {}", req.method, req.path);
  auto r = co_await roundTrip(ctx, std::move(req));
  if (!r) co_return core::fail(r.error());
  auto v = core::json::parse(r->body);
  if (!v) co_return core::fail(v.error().wrap(fmt::format("decode answer of {}", what)));
  co_return std::move(*v);
}

Task<Result<PingInfo>> Client::Impl::ping(const Context& ctx) {
  Request req;
  req.method = "GET";
  req.path = "/_ping";
  // prefix() calls ping() to learn the version, so a versioned ping would call itself without end.
  req.versioned = false;
  req.pass_errors = true;
  auto x = co_await open(ctx, std::move(req));
  if (!x) co_return core::fail(x.error());
  PingInfo info;
  const ResponseHead& head = (*x)->reader->head();
  info.api_version = head.header("Api-Version").value_or("");
  info.os_type = head.header("Ostype").value_or("");
  info.experimental = head.header("Docker-Experimental").value_or("") == "true";
  int status = head.status;
  auto body = co_await (*x)->readAll(kErrorBodyLimit);
  if (!body) co_return core::fail(body.error());
  // An error status that still names an API version counts as an answer, since negotiation needs
  // only the header.
  if (status >= 400 && info.api_version.empty())
    co_return core::fail(classifyEngineError(status, *body));
  co_return info;
}

// Returns "/v1.41" or the like, or an empty string for unversioned paths. The first call pings the
// engine and later ones use the stored result. A failed ping stores nothing, so the next call
// tries again.
Task<Result<std::string>> Client::Impl::prefix(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    // The lock ends with this block: holding a std::mutex across co_await could unlock it on
    // another thread.
    if (have_version) co_return version.empty() ? std::string() : "/v" + version;
  }
  auto info = co_await ping(ctx);
  if (!info) co_return core::fail(info.error());
  std::optional<std::string_view> engine_version;
  if (!info->api_version.empty()) engine_version = info->api_version;
  std::string chosen = engine::negotiateApiVersion(kClientApiVersion, engine_version).value_or("");
  std::lock_guard lock(mu);
  // Several first calls may ping at the same time. The first to finish decides, and the others
  // return its version.
  if (!have_version) {
    version = chosen;
    have_version = true;
  }
  co_return version.empty() ? std::string() : "/v" + version;
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops only pooled connections; one held by a running Exchange is left to that Exchange.
Client::~Client() { closeIdleConnections(); }

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  auto address = parseDockerHost(options.host, options.tls.has_value());
  if (!address) return core::fail(address.error());
  // Checked up front because the text becomes part of every versioned request path.
  if (!options.api_version.empty() && !isValidApiVersion(options.api_version)) {
    return core::failf(core::Errc::kInvalidArgument, "docker api version: invalid value {}",
                       options.api_version);
  }
  auto transport = makeTransport(*address, options.tls);
  if (!transport) return core::fail(transport.error());
  return withTransport(std::move(*transport), std::move(options));
}

Result<std::shared_ptr<Client>> Client::fromEnvironment() {
  auto options = optionsFromEnvironment();
  if (!options) return core::fail(options.error());
  return create(std::move(*options));
}

std::shared_ptr<Client> Client::withTransport(std::shared_ptr<Transport> transport,
                                              ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->transport = std::move(transport);
  impl->id = g_next_client_id.fetch_add(1);
  if (!options.api_version.empty()) {
    // A configured version counts as known, so prefix() does not ping.
    impl->version = options.api_version;
    impl->have_version = true;
  }
  impl->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const ClientOptions& Client::options() const { return impl_->options; }

// Empty before negotiation, and also after it if the engine named no usable version.
std::string Client::apiVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

Task<Result<std::string>> Client::negotiateApiVersion(const Context& ctx) {
  auto p = co_await impl_->prefix(ctx);
  if (!p) co_return core::fail(p.error());
  // The prefix itself is not needed; prefix() has stored the version by now.
  co_return apiVersion();
}

void Client::closeIdleConnections() {
  std::vector<std::shared_ptr<PoolState>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& weak : impl_->pools) {
      // Live pools are gathered under the lock and emptied after it is released, so mu is not held
      // while poolDrop() works. Passing the id spares other clients' connections in the same
      // pools.
      if (auto p = weak.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& p : live) poolDrop(*p, impl_->id);
}

Task<Result<PingInfo>> Client::ping(const Context& ctx) { return impl_->ping(ctx); }

}  // namespace agent::docker::engine
