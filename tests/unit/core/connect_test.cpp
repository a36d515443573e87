// connectStream() against real sockets on 127.0.0.1: plain and TLS servers with certificates
// made here at run time, a listener that never answers, a listener whose queue is full (so a
// TCP connect stays pending), a CONNECT proxy.

#include "core/connect.hpp"

#include <stdlib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace agent::core {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Kind = ConnectError::Kind;
using boost::system::error_code;

// Operations given this token resume with the error code as the first tuple element instead of
// throwing, so the coroutines below unpack it with structured bindings and end on an error with a
// plain co_return or break.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Clients and servers share this text: a server writes it as it stands and readGreeting() sizes
// its buffer from it, so changing the length needs no other edit.
constexpr std::string_view kGreeting = "hello";

// ---------------------------------------------------------------------------------------
// Certificates: self-signed (CA:TRUE) leaves, trusted by naming the leaf as the extra CA file.

struct TempDir {
  TempDir() {
    // mkdtemp() overwrites the six X in place, so the template must be a writable string. The
    // pointer it returns points into `tmpl`, and `path` copies the text before `tmpl` goes out of
    // scope.
    std::string tmpl = (fs::temp_directory_path() / "connect-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Writes <dir>/<name>.pem and <dir>/<name>.key for a certificate with subjectAltName `san`.
bool makeSelfSigned(const fs::path& dir, const std::string& name, const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) return false;
  // X.509 counts versions from zero, so 2 means version 3, the one that may carry extensions.
  // Validity starts an hour (3600 s) in the past and ends a day (86400 s) ahead, so the
  // certificate is valid at once. Issuer and subject are the same name, as a self-signed
  // certificate needs.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr &&
            X509_set_pubkey(x, key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("connect test"), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(x)) == 1;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Once a step has failed, `ok` keeps the later extensions from being built. X509_add_ext()
  // stores a copy, so each `ext` is freed in its own pass; freeing a null one does nothing.
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = ok ? X509V3_EXT_conf_nid(nullptr, &v3, nid, value) : nullptr;
    ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // The signature covers the public key, names, dates and extensions, so signing must come after
  // all of them are set. X509_sign() returns the signature's size, hence the test for more than 0
  // rather than for 1.
  ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  BIO* cert_out = BIO_new_file((dir / (name + ".pem")).c_str(), "w");
  ok = ok && cert_out != nullptr && PEM_write_bio_X509(cert_out, x) == 1;
  BIO_free(cert_out);
  BIO* key_out = BIO_new_file((dir / (name + ".key")).c_str(), "w");
  // With a null cipher the key is written unencrypted, so serverTls() can load it without a
  // password callback.
  ok = ok && key_out != nullptr &&
       PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(key_out);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Servers. Everything runs on the fixture's io_context, on the test thread.

tcp::acceptor listenOnLoopback(asio::io_context& io, int backlog) {
  tcp::acceptor acceptor(io);
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. Callers
  // read the chosen port back from local_endpoint().
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  // From here on the kernel completes TCP connects by itself until the queue is full, even if
  // nobody calls accept. The listeners that stay silent in the tests below depend on this.
  acceptor.listen(backlog);
  return acceptor;
}

// What the servers saw.
struct Seen {
  // Raised by serveGreeting() before any TLS handshake, so connections whose handshake fails count
  // too. serveProxy() leaves it alone and records request heads instead.
  int accepted = 0;
  std::vector<std::string> server_names;  // SNI of each TLS handshake ("" when none was sent)
  std::vector<std::string> proxy_heads;   // request heads received by the proxy
};

// Greets one connection with kGreeting, after a TLS handshake when `tls` is set, and holds it
// open until the client closes it.
asio::awaitable<void> greet(tcp::socket socket, ssl::context* tls, Seen& seen) {
  char byte = 0;
  if (tls == nullptr) {
    co_await asio::async_write(socket, asio::buffer(kGreeting), kTuple);
    // The clients send nothing after connecting, so this read ends only when the connection closes
    // or fails. Returning without it would destroy the socket straight after the greeting.
    co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
    co_return;
  }
  // The stream only refers to `socket`, which lives in this coroutine's frame and so outlasts it.
  ssl::stream<tcp::socket&> stream(socket, *tls);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  // A failed handshake leaves no entry in `server_names`, so the size of that list counts the
  // handshakes that succeeded.
  if (hec) co_return;
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  seen.server_names.emplace_back(sni != nullptr ? sni : "");
  co_await asio::async_write(stream, asio::buffer(kGreeting), kTuple);
  // This reads from the socket beneath TLS, so a closing alert, the end of the stream or an error
  // each end the wait.
  co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
}

// The coroutine keeps `acceptor`, `tls` and `seen` by reference or pointer, so the caller must
// keep them alive for as long as it runs the io_context.
asio::awaitable<void> serveGreeting(tcp::acceptor& acceptor, ssl::context* tls, Seen& seen) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    ++seen.accepted;
    // Each connection gets its own coroutine because greet() stays suspended until its client
    // closes; awaiting it here would hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), greet(std::move(socket), tls, seen), asio::detached);
  }
}

// Copies one direction of a tunnel. Two pumps share both sockets; whichever ends first closes
// both, which makes the other one's pending read or write fail, so it ends as well.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// An HTTP proxy: answers every CONNECT with `answer`; on a 200 it tunnels to 127.0.0.1:`port`
// whatever the request named.
asio::awaitable<void> serveProxy(tcp::acceptor& acceptor, std::string answer, std::uint16_t port,
                                 Seen& seen) {
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    auto client = std::make_shared<tcp::socket>(std::move(accepted));
    asio::streambuf head;
    // The proxy handles one client at a time up to the start of its tunnel; only then does it
    // accept the next.
    auto [rec, n] = co_await asio::async_read_until(*client, head, "\r\n\r\n", kTuple);
    if (rec) continue;
    // async_read_until() may have read past the blank line. `n` counts the bytes up to and
    // including it, so only the request head is recorded.
    seen.proxy_heads.emplace_back(asio::buffers_begin(head.data()),
                                  asio::buffers_begin(head.data()) + static_cast<long>(n));
    co_await asio::async_write(*client, asio::buffer(answer), kTuple);
    // On any other answer `client` is the sole owner of the socket, so going on to the next round
    // closes the connection right after the refusal is written.
    if (!answer.starts_with("HTTP/1.1 200")) continue;
    auto upstream = std::make_shared<tcp::socket>(acceptor.get_executor());
    auto [cec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) continue;
    // Both pumps get both pointers, so neither socket is destroyed while one of the directions
    // still uses it.
    asio::co_spawn(acceptor.get_executor(), pump(client, upstream), asio::detached);
    asio::co_spawn(acceptor.get_executor(), pump(upstream, client), asio::detached);
  }
}

// Reads the greeting through whichever stream the connect returned.
asio::awaitable<std::string> readGreeting(ConnectedStream& stream) {
  // async_read() completes only when the whole buffer is full or an error occurs, so the result is
  // either the full greeting or an error text, never a part of the greeting.
  std::string got(kGreeting.size(), '\0');
  error_code ec;
  if (auto* tls = std::get_if<TlsStream>(&stream)) {
    auto [rec, n] = co_await asio::async_read(*tls, asio::buffer(got), kTuple);
    ec = rec;
  } else {
    auto [rec, n] =
        co_await asio::async_read(std::get<TcpSocket>(stream), asio::buffer(got), kTuple);
    ec = rec;
  }
  // The error is returned as text, so a failed comparison with kGreeting prints the reason.
  co_return ec ? "read: " + ec.message() : got;
}

// ---------------------------------------------------------------------------------------

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "good" covers every host the tests dial, including the one that only the proxy is asked for.
    // "other" names a host that no test dials, so even when it is trusted it cannot match
    // 127.0.0.1.
    ASSERT_TRUE(
        makeSelfSigned(dir_.path, "good", "DNS:localhost,DNS:example.invalid,IP:127.0.0.1"));
    ASSERT_TRUE(makeSelfSigned(dir_.path, "other", "DNS:other.invalid"));
  }

  // Runs `aw` to its end, waiting at most 5 s; nullopt when it did not end in time.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool finished = false;
    // store() puts the value into `out`, so the completion handler has only an exception to carry.
    // That is kept and rethrown below, which makes it surface in the calling test rather than
    // inside the io_context.
    asio::co_spawn(io_, store(std::move(aw), &out), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
    });
    waitFor([&] { return finished; });
    if (failure) std::rethrow_exception(failure);
    return out;
  }

  // Runs the io_context until `done()` holds, at most 5 s; returns done().
  bool waitFor(const std::function<bool()>& done) {
    // One limit covers the whole wait, however many handlers run in between.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      // run_one_until() returns 0 when the limit passes and also when the io_context has no work
      // left. The second case leaves it stopped, and until restart() every further call would
      // return at once without running anything.
      if (io_.run_one_until(limit) == 0 && io_.stopped()) io_.restart();
    }
    return done();
  }

  // The result has two layers: an empty optional means the connect did not end within the 5 s of
  // run(), and the ConnectResult inside holds a stream or an error. Tests check `result` before
  // `*result` for this reason.
  std::optional<ConnectResult> connect(Context ctx, ConnectOptions options) {
    return run(connectStream(std::move(ctx), std::move(options)));
  }

  // This only queues the accept loop; it first runs when a later connect(), run() or waitFor()
  // drives the io_context.
  void serve(tcp::acceptor& acceptor, ssl::context* tls, Seen& seen) {
    asio::co_spawn(io_, serveGreeting(acceptor, tls, seen), asio::detached);
  }

  // A TLS server context for <dir>/<name>.pem.
  std::unique_ptr<ssl::context> serverTls(const std::string& name) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file((dir_.path / (name + ".pem")).string());
    ctx->use_private_key_file((dir_.path / (name + ".key")).string(), ssl::context::pem);
    return ctx;
  }

  // TLS that trusts <dir>/<ca>.pem besides the system store (nothing extra when empty).
  ConnectTls trusting(const std::string& ca) {
    // The path is passed on without checking that the file exists; the case with a missing CA file
    // below depends on that.
    return ConnectTls{.config = std::make_shared<TlsClientConfig>(
                          ca.empty() ? std::string() : (dir_.path / (ca + ".pem")).string())};
  }

  static ConnectOptions to(std::string host, std::uint16_t port) {
    ConnectOptions options;
    options.host = std::move(host);
    options.port = port;
    return options;
  }

  // Servers and clients share this context and only the test thread runs it, so handlers never
  // overlap and the Seen counters need no lock.
  asio::io_context io_;
  TempDir dir_;

 private:
  template <typename T>
  static asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>* out) {
    out->emplace(co_await std::move(aw));
  }
};

TEST_F(ConnectTest, ConnectsByAddressAndByNameToTheCheckedAddresses) {
  tcp::acceptor acceptor = listenOnLoopback(io_, 16);
  Seen seen;
  serve(acceptor, nullptr, seen);
  const std::uint16_t port = acceptor.local_endpoint().port();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const bool no_delay : {false, true}) {
      SCOPED_TRACE(host + (no_delay ? " no_delay" : ""));
      std::vector<std::string> checked;
      ConnectOptions options = to(host, port);
      options.no_delay = no_delay;
      // The hook runs while connect() drives the io_context, so the locals it captures are still
      // alive. Returning ok() lets the dial go ahead.
      options.check_resolved = [&](std::string_view name, const std::vector<std::string>& addrs) {
        EXPECT_EQ(name, host);
        checked = addrs;
        return ok();
      };
      auto result = connect(Context(), std::move(options));
      ASSERT_TRUE(result) << "the connect did not end";
      ASSERT_TRUE(*result) << result->error().error.message();
      ASSERT_TRUE(std::holds_alternative<TcpSocket>(**result));
      EXPECT_EQ(checked, std::vector<std::string>{"127.0.0.1"});
      tcp::no_delay option;
      lowestLayer(**result).get_option(option);
      EXPECT_EQ(option.value(), no_delay);
      EXPECT_EQ(run(readGreeting(**result)), kGreeting);
    }
  }
  // Two hosts times two no_delay values make four connects.
  EXPECT_EQ(seen.accepted, 4);
}

TEST_F(ConnectTest, RefusedAddressesAreNeverDialed) {
  tcp::acceptor acceptor = listenOnLoopback(io_, 16);
  Seen seen;
  serve(acceptor, nullptr, seen);
  ConnectOptions options = to("localhost", acceptor.local_endpoint().port());
  options.check_resolved = [](std::string_view, const std::vector<std::string>&) -> Result<void> {
    return fail(Errc::kPermission, "address 127.0.0.1 is not allowed");
  };
  auto result = connect(Context(), std::move(options));
  ASSERT_TRUE(result) << "the connect did not end";
  ASSERT_FALSE(*result);
  // The hook's error must come through unchanged; the kind alone tells a refusal by the hook from
  // a dial that failed, which is kIo in RefusedPortNamesTheAddress.
  EXPECT_EQ(result->error().kind, Kind::kRefused);
  EXPECT_EQ(result->error().error, Error(Errc::kPermission, "address 127.0.0.1 is not allowed"));
  EXPECT_EQ(seen.accepted, 0);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to it
// stays pending (for minutes of SYN retries) until something ends it.
struct FullListener {
  explicit FullListener(asio::io_context& io) : acceptor(listenOnLoopback(io, 1)) {
    // With a backlog of 1 the queue holds two connections; the fillers take both places.
    for (auto& filler : fillers) {
      // These connects block, yet they return without an accept because the kernel completes them
      // into the queue.
      filler.emplace(io);
      filler->connect(acceptor.local_endpoint());
    }
  }
  tcp::acceptor acceptor;
  // A socket cannot be made without an executor, so the array holds optionals that the constructor
  // fills.
  std::array<std::optional<tcp::socket>, 2> fillers;
};

TEST_F(ConnectTest, TimeLimitsEndAStalledStep) {
  FullListener full(io_);
  tcp::acceptor silent = listenOnLoopback(io_, 16);  // completes TCP, never answers TLS
  const std::uint16_t full_port = full.acceptor.local_endpoint().port();
  const std::uint16_t silent_port = silent.local_endpoint().port();
  struct Case {
    const char* name;
    std::uint16_t port;
    bool tls;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds deadline;
    ConnectStage stage;
    Kind kind;
    const char* message;
  };
  // In each row one limit is 200 ms and the other 60 s. As run() gives up after 5 s, a connect
  // that obeyed the wrong limit would show up as "did not end" instead of passing slowly.
  const Case cases[] = {
      {"tcp connect, connect time-out first", full_port, false, 200ms, 60s, ConnectStage::kConnect,
       Kind::kConnectTimeout, "connect timeout"},
      {"tcp connect, deadline first", full_port, false, 60s, 200ms, ConnectStage::kConnect,
       Kind::kTimeout, "timeout"},
      {"tls handshake, deadline", silent_port, true, 60s, 200ms, ConnectStage::kTls, Kind::kTimeout,
       "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOptions options = to("127.0.0.1", c.port);
    options.connect_timeout = c.connect_timeout;
    // The deadline is a point in time, so it is computed afresh for each case; otherwise the
    // earlier cases would use it up.
    options.deadline = Context::Clock::now() + c.deadline;
    if (c.tls) options.tls = trusting("good");
    auto result = connect(Context(), std::move(options));
    ASSERT_TRUE(result) << "the connect did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().stage, c.stage);
    EXPECT_EQ(result->error().kind, c.kind);
    // Both kinds of time-out share one error code, so the kind and the message are what tell them
    // apart.
    EXPECT_EQ(result->error().error, Error(Errc::kDeadlineExceeded, c.message));
  }
}

TEST_F(ConnectTest, EndingTheContextEndsAPendingStep) {
  FullListener full(io_);
  tcp::acceptor silent = listenOnLoopback(io_, 16);
  struct Case {
    const char* name;
    std::uint16_t port;
    bool tls;
    ConnectStage stage;
  };
  const Case cases[] = {
      {"tcp connect", full.acceptor.local_endpoint().port(), false, ConnectStage::kConnect},
      {"tls handshake", silent.local_endpoint().port(), true, ConnectStage::kTls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context().withCancel();
    asio::steady_timer cancel_later(io_, 100ms);
    // The timer runs on the same io_context as the connect, so it fires while connect() is
    // waiting. The 100 ms leave time to reach the stalled step, and the captured copy of `ctx`
    // ends the same context that the connect was given.
    cancel_later.async_wait([ctx](error_code) { ctx.cancel(); });
    ConnectOptions options = to("127.0.0.1", c.port);  // no time limit of its own
    if (c.tls) options.tls = trusting("good");
    auto result = connect(ctx, std::move(options));
    ASSERT_TRUE(result) << "the connect did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().stage, c.stage);
    EXPECT_EQ(result->error().kind, Kind::kContext);
    EXPECT_EQ(result->error().error, Error(Errc::kCancelled, "context canceled"));
  }

  Context ended = Context().withCancel();
  ended.cancel();
  // This listener would complete the TCP connect, so the failure can only come from the context
  // having ended beforehand.
  auto result = connect(ended, to("127.0.0.1", silent.local_endpoint().port()));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, Kind::kContext);
}

TEST_F(ConnectTest, RefusedPortNamesTheAddress) {
  std::uint16_t port = 0;
  {
    // Opening a listener and closing it at the end of the block yields a port number on which
    // nothing listens, so the connect is refused at once instead of stalling.
    tcp::acceptor closed = listenOnLoopback(io_, 1);
    port = closed.local_endpoint().port();
  }
  auto result = connect(Context(), to("127.0.0.1", port));
  ASSERT_TRUE(result) << "the connect did not end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().stage, ConnectStage::kConnect);
  EXPECT_EQ(result->error().kind, Kind::kIo);
  // `cause` holds the bare system text, while `error` puts the step and the address in front of
  // it.
  EXPECT_EQ(result->error().cause, "Connection refused");
  EXPECT_EQ(result->error().error,
            Error(Errc::kIo, "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused"));
}

// Which certificates a TLS connect accepts, and the server name it sends.
TEST_F(ConnectTest, TlsChecksTheCertificateForTheHostAndSendsNamesOnly) {
  auto good = serverTls("good");
  auto other = serverTls("other");
  tcp::acceptor good_listener = listenOnLoopback(io_, 16);
  tcp::acceptor other_listener = listenOnLoopback(io_, 16);
  Seen good_seen;
  Seen other_seen;
  serve(good_listener, good.get(), good_seen);
  serve(other_listener, other.get(), other_seen);
  struct Case {
    const char* name;
    bool other_server;
    std::string host;
    std::string ca;
    bool verify;
    bool sni_for_address;
    const char* error;        // nullptr: connected
    const char* server_name;  // the SNI the server saw
  };
  // Rows differ from a working connect in one respect where they can: the "other" certificate is
  // trusted in the fourth row, so only its name can fail. Five of the seven rows dial the good
  // server, which is the count the last check waits for.
  const Case cases[] = {
      {"trusted, by address", false, "127.0.0.1", "good", true, false, nullptr, ""},
      {"trusted, by name", false, "localhost", "good", true, false, nullptr, "localhost"},
      {"address sent as server name", false, "127.0.0.1", "good", true, true, nullptr, "127.0.0.1"},
      {"certificate for another name", true, "127.0.0.1", "other", true, false,
       "tls handshake: certificate verify failed", nullptr},
      {"another name, not verified", true, "127.0.0.1", "", false, false, nullptr, ""},
      {"untrusted", false, "127.0.0.1", "", true, false, "tls handshake: certificate verify failed",
       nullptr},
      {"CA file missing", false, "127.0.0.1", "missing", true, false, "load CA file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen& seen = c.other_server ? other_seen : good_seen;
    tcp::acceptor& listener = c.other_server ? other_listener : good_listener;
    // The listeners serve several rows, so the handshake count is taken before each connect and
    // compared with its value afterwards.
    const std::size_t handshakes = seen.server_names.size();
    ConnectOptions options = to(c.host, listener.local_endpoint().port());
    options.tls = trusting(c.ca);
    options.tls->verify = c.verify;
    options.tls->sni_for_address = c.sni_for_address;
    auto result = connect(Context(), std::move(options));
    ASSERT_TRUE(result) << "the connect did not end";
    if (c.error != nullptr) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().stage, ConnectStage::kTls);
      EXPECT_EQ(result->error().error.code(), Errc::kIo);
      // Only the start of the message is fixed, which leaves room for details after it.
      EXPECT_TRUE(result->error().error.message().starts_with(c.error))
          << result->error().error.message();
      continue;
    }
    ASSERT_TRUE(*result) << result->error().error.message();
    ASSERT_TRUE(std::holds_alternative<TlsStream>(**result));
    EXPECT_EQ(run(readGreeting(**result)), kGreeting);
    // greet() records the server name before it sends the greeting, so once the greeting has been
    // read the entry is there and no extra wait is needed.
    ASSERT_EQ(seen.server_names.size(), handshakes + 1);
    EXPECT_EQ(seen.server_names.back(), c.server_name);
  }
  // The connect comes first: even the missing CA file is found with a connection open.
  EXPECT_TRUE(waitFor([&] { return good_seen.accepted == 5; })) << good_seen.accepted;
}

TEST_F(ConnectTest, TlsThroughAConnectProxyChecksTheTargetName) {
  auto good = serverTls("good");
  tcp::acceptor tls_listener = listenOnLoopback(io_, 16);
  Seen tls_seen;
  serve(tls_listener, good.get(), tls_seen);
  const std::uint16_t tls_port = tls_listener.local_endpoint().port();
  tcp::acceptor open_proxy = listenOnLoopback(io_, 16);
  tcp::acceptor refusing_proxy = listenOnLoopback(io_, 16);
  Seen open_seen;
  Seen refusing_seen;
  // Both proxies are given the same TLS port, so `tls_seen` shows which of them really opened a
  // tunnel. TLS runs from end to end through it; the pumps only copy its bytes.
  asio::co_spawn(
      io_,
      serveProxy(open_proxy, "HTTP/1.1 200 Connection established\r\n\r\n", tls_port, open_seen),
      asio::detached);
  asio::co_spawn(
      io_,
      serveProxy(refusing_proxy,
                 "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
                 tls_port, refusing_seen),
      asio::detached);

  // Only the proxy knows where example.invalid is; the name is checked and sent all the same.
  ConnectOptions options = to("example.invalid", 8443);
  // The third field goes out as it stands in the Proxy-Authorization header, as the request head
  // checked below shows.
  options.proxy = http_proxy::Proxy{"127.0.0.1", open_proxy.local_endpoint().port(), "Basic dTpw"};
  options.tls = trusting("good");
  auto result = connect(Context(), std::move(options));
  ASSERT_TRUE(result) << "the connect did not end";
  ASSERT_TRUE(*result) << result->error().error.message();
  EXPECT_EQ(run(readGreeting(**result)), kGreeting);
  ASSERT_EQ(open_seen.proxy_heads.size(), 1u);
  EXPECT_EQ(open_seen.proxy_heads[0],
            "CONNECT example.invalid:8443 HTTP/1.1\r\nHost: example.invalid:8443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  // The server sees the target's name and not the proxy's address, and the certificate passes
  // because "good" lists that name.
  EXPECT_EQ(tls_seen.server_names, std::vector<std::string>{"example.invalid"});

  // The first connect moved from `options`, so they are built anew.
  options = to("example.invalid", 8443);
  options.proxy = http_proxy::Proxy{"127.0.0.1", refusing_proxy.local_endpoint().port(), ""};
  options.tls = trusting("good");
  result = connect(Context(), std::move(options));
  ASSERT_TRUE(result) << "the connect did not end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().stage, ConnectStage::kProxy);
  // The error repeats the status line without its HTTP version.
  EXPECT_EQ(result->error().error,
            Error(Errc::kIo, "proxy CONNECT: 407 Proxy Authentication Required"));
  ASSERT_EQ(refusing_seen.proxy_heads.size(), 1u);
  EXPECT_EQ(refusing_seen.proxy_heads[0].find("Proxy-Authorization"), std::string::npos);
  // The count is still the one from the first connect: after a 407 the proxy never dials the TLS
  // server.
  EXPECT_EQ(tls_seen.accepted, 1);
}

}  // namespace
}  // namespace agent::core
