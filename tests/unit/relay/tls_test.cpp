// The platform dialer over wss://: a TLS platform on 127.0.0.1 whose certificates are made
// here at run time (a test CA, leaves signed by it, and an untrusted self-signed leaf).

#include <stdlib.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/encoding.hpp"
#include "relay/dialer.hpp"
#include "support.hpp"

namespace agent::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using testing::FakeRelayApi;
using testing::Handshake;
using testing::httpResponse;
using testing::IoRunner;
using testing::PortGrant;
using testing::RawHttpServer;

// ---------------------------------------------------------------------------------------
// Certificates

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The function-pointer deleters have no usable default, so both members must be initialised with
// one, even while they hold null.
struct Issued {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
};

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, at the end when given -1, so the extension made here is freed whether or not adding it
// worked.
bool addExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A P-256 key and a certificate for it named `cn` with subjectAltName `san` (none when
// empty), signed by `issuer`, or self-signed when `issuer` is null.
std::optional<Issued> issue(const std::string& cn, const std::string& san, bool is_ca,
                            const Issued* issuer) {
  // Gives each certificate its own serial number, as certificates from one issuer must not share
  // one.
  static std::atomic<long> next_serial{1};
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return std::nullopt;
  X509* x = out.cert.get();
  // When self-signed, the certificate acts as its own issuer, and its own key signs it.
  X509* signer = issuer != nullptr ? issuer->cert.get() : x;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : out.key.get();
  // Version 2 means X.509 v3, because the field counts from zero, and v3 is what allows
  // extensions. Validity runs from an hour ago to a day ahead. The subject is set before the
  // issuer name because a self-signed certificate copies its own subject there; the && chain keeps
  // this order and stops at the first failure.
  bool ok = X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), next_serial.fetch_add(1)) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr &&
            X509_set_pubkey(x, out.key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
  if (!ok) return std::nullopt;
  X509V3_CTX v3;
  // The context is an uninitialised local and X509V3_set_ctx does not fill in its configuration
  // database, so this has to clear it.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signer, x, nullptr, nullptr, 0);
  // Chain validation accepts a certificate as an issuer only with CA:TRUE and the right to sign
  // certificates. Leaves get neither and are limited to server authentication.
  if (is_ca) {
    ok = addExtension(x, &v3, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = addExtension(x, &v3, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(x, &v3, NID_key_usage, "critical,digitalSignature") &&
         addExtension(x, &v3, NID_ext_key_usage, "serverAuth");
  }
  if (ok && !san.empty()) ok = addExtension(x, &v3, NID_subject_alt_name, san.c_str());
  // Signing comes last because the signature covers the names, dates, key and extensions; any
  // change after it would make the signature invalid. X509_sign returns the signature's size, so 0
  // means failure.
  if (!ok || X509_sign(x, signer_key, EVP_sha256()) == 0) return std::nullopt;
  return out;
}

bool writeCertPem(const fs::path& path, X509* cert) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) return false;
  const bool ok = PEM_write_bio_X509(bio, cert) == 1;
  BIO_free(bio);
  return ok;
}

bool writeKeyPem(const fs::path& path, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) return false;
  // No cipher and no passphrase are given, so the key is written unencrypted and the server can
  // load it without a password callback.
  const bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  return ok;
}

// A server identity written as PEM files.
struct Identity {
  std::string cert_file;
  std::string key_file;
};

// The files every test here uses, made once for the suite in a temporary directory.
struct TestPki {
  fs::path dir;
  std::string ca_file;          // the test CA, trusted by adding it as the extra CA file
  Identity good;                // IP:127.0.0.1 and DNS:localhost, signed by the test CA
  Identity other_name;          // DNS:other.test only, signed by the test CA
  Identity self_signed;         // IP:127.0.0.1 and DNS:localhost, self-signed
  std::string missing_ca_file;  // a path that does not exist
};

// The name becomes the stem of both files: "good" gives good.pem and good.key in the directory. A
// failure may leave one of them behind, which goes away with the directory.
std::optional<Identity> writeIdentity(const fs::path& dir, const std::string& name,
                                      const Issued& issued) {
  Identity id{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  if (!writeCertPem(id.cert_file, issued.cert.get()) ||
      !writeKeyPem(id.key_file, issued.key.get())) {
    return std::nullopt;
  }
  return id;
}

// Returns nothing only if the directory could not be made. Later failures return the directory
// with an empty ca_file, so that the suite can still remove it while SetUp() sees that the
// certificates are unusable.
std::optional<TestPki> makePki() {
  std::string tmpl = (fs::temp_directory_path() / "relay-tls-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, and tmpl holds the
  // real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  TestPki pki;
  pki.dir = tmpl;
  const std::string both = "IP:127.0.0.1,DNS:localhost";
  auto ca = issue("Relay Test CA", "", true, nullptr);
  if (!ca) return pki;
  auto good = issue("relay test server", both, false, &*ca);
  auto other = issue("other.test", "DNS:other.test", false, &*ca);
  // Same names as the good certificate but no issuer, so the missing trust is what sets the two
  // apart.
  auto self = issue("relay test server", both, false, nullptr);
  if (!good || !other || !self) return pki;
  pki.ca_file = (pki.dir / "ca.pem").string();
  // Only the path is built and nothing is written there, which gives a test a CA file that cannot
  // be loaded.
  pki.missing_ca_file = (pki.dir / "absent-ca.pem").string();
  auto good_id = writeIdentity(pki.dir, "good", *good);
  auto other_id = writeIdentity(pki.dir, "other", *other);
  auto self_id = writeIdentity(pki.dir, "self", *self);
  if (!writeCertPem(pki.ca_file, ca->cert.get()) || !good_id || !other_id || !self_id) {
    // The certificates count as usable only when the whole set was written; an empty ca_file marks
    // the set as failed.
    pki.ca_file.clear();
    return pki;
  }
  pki.good = *good_id;
  pki.other_name = *other_id;
  pki.self_signed = *self_id;
  return pki;
}

// ---------------------------------------------------------------------------------------
// A TLS WebSocket server playing the platform

using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// One connection, from before its TLS handshake onwards. The queue and the flag are used by
// coroutines and handlers on the io thread, without a lock.
struct TlsSession {
  TlsSession(tcp::socket socket, ssl::context& tls) : ws(std::move(socket), tls) {}
  TlsWs ws;
  std::deque<std::string> outq;
  bool writing = false;
};

// Accepts TLS connections on a loopback port, upgrades them to WebSocket and exchanges text
// messages with the agent. One thread runs the accept, session and writer coroutines, while the
// public methods lock shared results or post work to that thread. Failed TLS handshakes are
// counted apart from completed ones, so a test can tell at which stage a dial was refused.
class TlsPlatform {
 public:
  explicit TlsPlatform(const Identity& identity);
  ~TlsPlatform();
  TlsPlatform(const TlsPlatform&) = delete;
  TlsPlatform& operator=(const TlsPlatform&) = delete;

  [[nodiscard]] std::string baseUrl(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  // TLS handshakes that completed / failed on the server's side.
  [[nodiscard]] int tlsAccepted() const;
  [[nodiscard]] int tlsFailed() const;
  // Connections upgraded to WebSocket.
  [[nodiscard]] int sessions() const;
  [[nodiscard]] std::vector<Handshake> handshakes() const;
  // Sends a text message on the latest session.
  void send(std::string text);
  // The next text message from the agent, waiting at most `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct TlsPlatform::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Filled before the TLS handshake, so the destructor can also close connections that never
  // became sessions.
  std::vector<std::shared_ptr<TlsSession>> accepted;  // every connection (io thread only)
  // Guards the members below, which the test thread reads while the io thread changes them.
  mutable std::mutex mu;
  std::condition_variable cv;
  int tls_accepted = 0;
  int tls_failed = 0;
  std::vector<Handshake> handshakes;
  std::vector<std::shared_ptr<TlsSession>> sessions;
  std::deque<std::string> inbox;
};

asio::awaitable<void> tlsWriter(std::shared_ptr<TlsSession> s) {
  s->writing = true;
  while (!s->outq.empty()) {
    // The text stays in the coroutine frame for the whole write, since the buffer passed to
    // async_write only points at it.
    std::string data = std::move(s->outq.front());
    s->outq.pop_front();
    s->ws.text(true);
    auto [ec, n] =
        co_await s->ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  s->writing = false;
}

asio::awaitable<void> tlsSession(std::shared_ptr<TlsPlatform::Impl> impl,
                                 std::shared_ptr<TlsSession> s) {
  // The layers are brought up from the bottom: first TLS on the layer under the WebSocket, then
  // the HTTP upgrade request, then the WebSocket accept. A failure at any stage ends the session
  // there.
  auto [hec] = co_await s->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(impl->mu);
    // Both operands are int members, so the conditional yields the counter itself and the
    // increment changes it in place.
    ++(hec ? impl->tls_failed : impl->tls_accepted);
  }
  impl->cv.notify_all();
  if (hec) co_return;

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // Reading the request here keeps its target and headers for the test; async_accept then answers
  // that same request rather than reading another.
  auto [rec, rn] = co_await http::async_read(s->ws.next_layer(), buffer, req,
                                             asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  Handshake hs;
  hs.target = std::string(req.target());
  for (const auto& f : req) {
    hs.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  auto [aec] = co_await s->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  {
    // Handshake and session are added under one lock, so a test that has seen sessions() reach 1
    // can take handshakes().at(0) at once.
    std::lock_guard lock(impl->mu);
    impl->handshakes.push_back(std::move(hs));
    impl->sessions.push_back(s);
  }
  impl->cv.notify_all();

  beast::flat_buffer in;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    {
      std::lock_guard lock(impl->mu);
      impl->inbox.push_back(beast::buffers_to_string(in.data()));
    }
    // Empties the buffer before the next read, which would otherwise append to the old message.
    in.consume(in.size());
    impl->cv.notify_all();
  }
}

asio::awaitable<void> tlsAccept(std::shared_ptr<TlsPlatform::Impl> impl) {
  for (;;) {
    tcp::socket socket(impl->io);
    auto [ec] = co_await impl->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The session takes over the connected socket, and the next turn of the loop makes a new one.
    auto s = std::make_shared<TlsSession>(std::move(socket), impl->tls);
    impl->accepted.push_back(s);
    asio::co_spawn(impl->io, tlsSession(impl, s), asio::detached);
  }
}

TlsPlatform::TlsPlatform(const Identity& identity) : impl_(std::make_shared<Impl>()) {
  // These calls throw if a file cannot be loaded. At this point the thread has not been started,
  // so an exception leaves nothing to join.
  impl_->tls.use_certificate_chain_file(identity.cert_file);
  impl_->tls.use_private_key_file(identity.key_file, ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, tlsAccept(impl_), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

TlsPlatform::~TlsPlatform() {
  asio::post(impl_->io, [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
    // Closes TCP directly, without a WebSocket close or a TLS shutdown, so no peer can delay the
    // join. Sessions waiting in a handshake or a read fail and return, and run() then runs out of
    // work.
    for (auto& s : impl->accepted) beast::get_lowest_layer(s->ws).close(ec);
  });
  thread_.join();
}

int TlsPlatform::tlsAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_accepted;
}

int TlsPlatform::tlsFailed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_failed;
}

int TlsPlatform::sessions() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

std::vector<Handshake> TlsPlatform::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

void TlsPlatform::send(std::string text) {
  asio::post(impl_->io, [impl = impl_, text = std::move(text)]() mutable {
    std::shared_ptr<TlsSession> s;
    {
      // The lock covers only the lookup. The queue belongs to the io thread, where this handler
      // runs. With no session yet the text is dropped, so tests wait for sessions() first.
      std::lock_guard lock(impl->mu);
      if (impl->sessions.empty()) return;
      s = impl->sessions.back();
    }
    s->outq.push_back(std::move(text));
    if (!s->writing) asio::co_spawn(impl->io, tlsWriter(s), asio::detached);
  });
}

std::optional<std::string> TlsPlatform::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // The condition is checked before waiting, so a message that came in earlier is returned without
  // delay.
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

// ---------------------------------------------------------------------------------------
// One connection of the dialer (connectAndServe) in a task of its own

class DialAttempt {
 public:
  // Starts the dial at once on a strand of the runner, so the server and the API's base_url have
  // to be ready before this object is made. The CA file is set before connectAndServe is called
  // for the same reason.
  DialAttempt(IoRunner& io, FakeRelayApi& api, std::string default_local, std::string extra_ca_file)
      : dialer_(&api, core::log::Logger(), std::move(default_local), io.io().get_executor()) {
    dialer_.extra_ca_file = std::move(extra_ca_file);
    auto task = dialer_.connectAndServe(ctx_);
    // The handler holds the state by shared pointer, so storing the result does not depend on this
    // object's lifetime. An exception becomes a failed result with the text "threw", which
    // waitError() then returns like any other error.
    asio::co_spawn(
        io.strand(), std::move(task), [state = state_](std::exception_ptr e, core::Result<void> r) {
          std::lock_guard lock(state->mu);
          state->result =
              e ? core::Result<void>(core::fail(core::Errc::kIo, "threw")) : std::move(r);
        });
  }

  // A successful dial keeps serving, so it has to be cancelled before waiting for its end. The
  // task uses dialer_, and streams may still be in flight after it returns, so both are waited for
  // before the members are destroyed.
  ~DialAttempt() {
    ctx_.cancel();
    EXPECT_TRUE(testing::waitUntil([&] { return finished(); }));
    EXPECT_TRUE(testing::waitUntil([&] { return dialer_.inflightCount() == 0; }));
  }
  DialAttempt(const DialAttempt&) = delete;
  DialAttempt& operator=(const DialAttempt&) = delete;

  PlatformDialer& dialer() { return dialer_; }
  [[nodiscard]] bool finished() const {
    std::lock_guard lock(state_->mu);
    return state_->result.has_value();
  }
  // Waits for the task's end (at most 5 s); the error it ended with, "" for success.
  std::optional<std::string> waitError() {
    // An empty optional means the dial is still running after the wait, which differs from the
    // empty string of a successful end.
    if (!testing::waitUntil([&] { return finished(); })) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return *state_->result ? std::string() : state_->result->error().message();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::optional<core::Result<void>> result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  core::Context ctx_ = core::Context::background().withCancel();
  PlatformDialer dialer_;
};

// The certificates are made once and shared by the tests through the static pointer, while each
// test gets its own runner and fake API. Being fixture members, those two outlive the servers and
// dial attempts local to a test body.
class TlsDialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = makePki();
    // If no directory could be made the pointer stays null, and SetUp() then fails each test with
    // a message instead of letting it run without certificates.
    if (made) pki_ = std::make_unique<TestPki>(std::move(*made));
  }
  static void TearDownTestSuite() {
    if (!pki_) return;
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not disturb the
    // test results.
    fs::remove_all(pki_->dir, ec);
    pki_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(pki_ && !pki_->ca_file.empty()) << "could not make the test certificates";
  }

  static std::unique_ptr<TestPki> pki_;
  IoRunner io;
  FakeRelayApi api;
};

std::unique_ptr<TestPki> TlsDialerTest::pki_;

// Turns a timeout or an undecodable frame into a non-fatal failure and a default frame. Callers
// can therefore go on comparing fields without checking an optional each time.
PlatformFrame decodeOrFail(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "no frame from the agent";
    return {};
  }
  auto f = decodeFrame(*text);
  EXPECT_TRUE(f.has_value()) << *text;
  return f ? *f : PlatformFrame{};
}

TEST_F(TlsDialerTest, ServesARequestEndToEndOverWssWithTheTestCaTrusted) {
  TlsPlatform platform(pki_->good);
  RawHttpServer service(
      testing::immediate(httpResponse(200, {{"content-type", "text/plain"}}, "over tls")));
  // Registers the service's port before the dial starts; the grant is declared ahead of the
  // attempt and so is released after the attempt has ended.
  PortGrant grant(service.port());
  api.base_url = platform.baseUrl("127.0.0.1");
  // Declared last so that it is destroyed first: the dial is cancelled and drained while the
  // platform and the service are still up.
  DialAttempt attempt(io, api, service.baseUrl(), pki_->ca_file);
  // Also stops waiting when the dial ends early, so a refused connection is reported at once with
  // its error instead of after the full limit.
  ASSERT_TRUE(testing::waitUntil([&] { return platform.sessions() == 1 || attempt.finished(); }));
  ASSERT_EQ(platform.sessions(), 1) << attempt.waitError().value_or("still running");
  // The server can register the session before the dialer has processed the upgrade response, so
  // this is polled rather than checked once.
  EXPECT_TRUE(testing::waitUntil([&] { return attempt.dialer().connected(); }));
  const Handshake hs = platform.handshakes().at(0);
  EXPECT_EQ(hs.target, kDialPath);
  EXPECT_EQ(core::findHeader(hs.headers, "X-Host-Key"), "hk-test");

  PlatformFrame req;
  req.stream_id = "t1";
  req.type = "req";
  req.path = "/v1/models";
  platform.send(encodeFrame(req));
  const PlatformFrame head = decodeOrFail(platform.next());
  EXPECT_EQ(head.type, "resp_head");
  EXPECT_EQ(head.stream_id, "t1");
  EXPECT_EQ(head.status, 200);
  std::string body;
  // The body may come in any number of chunks, so they are joined until a frame of another type
  // arrives, which has to be the end frame. Each chunk is decoded separately, and bad base64 shows
  // up in the comparison as "<bad base64>".
  PlatformFrame f = decodeOrFail(platform.next());
  while (f.type == "resp_chunk") {
    body += core::base64Decode(f.data_b64).value_or("<bad base64>");
    f = decodeOrFail(platform.next());
  }
  EXPECT_EQ(f.type, "resp_end");
  EXPECT_EQ(f.stream_id, "t1");
  EXPECT_EQ(body, "over tls");
  ASSERT_EQ(service.requestCount(), 1);
  EXPECT_TRUE(service.requests().at(0).starts_with("GET /v1/models HTTP/1.1\r\n"));
  // Finishing a request must not end the connection: the dial is still being served.
  EXPECT_FALSE(attempt.finished());
}

// Which certificates the dial accepts: the trusted chain with a matching name (IP or DNS),
// and nothing else. A refused dial fails in the TLS handshake, before any WebSocket
// upgrade, so no request can reach the agent.
TEST_F(TlsDialerTest, AcceptsOnlyATrustedCertificateForTheDialedName) {
  // Each row combines the certificate the server presents, the host name dialed and the CA file
  // added. An empty CA file means that the test CA is not added.
  struct Case {
    const char* name;
    const Identity* served;
    std::string host;
    std::string extra_ca_file;
    const char* error;  // nullptr: the dial succeeds
  };
  const Case cases[] = {
      {"trusted, IP name", &pki_->good, "127.0.0.1", pki_->ca_file, nullptr},
      {"trusted, DNS name", &pki_->good, "localhost", pki_->ca_file, nullptr},
      {"other name, IP dialed", &pki_->other_name, "127.0.0.1", pki_->ca_file,
       "tls handshake: certificate verify failed"},
      {"other name, DNS dialed", &pki_->other_name, "localhost", pki_->ca_file,
       "tls handshake: certificate verify failed"},
      {"untrusted self-signed", &pki_->self_signed, "127.0.0.1", pki_->ca_file,
       "tls handshake: certificate verify failed"},
      {"test CA not added", &pki_->good, "127.0.0.1", "",
       "tls handshake: certificate verify failed"},
      {"CA file missing", &pki_->good, "127.0.0.1", pki_->missing_ca_file, "load CA file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform and service for each row, so the counters compared below start from zero. All
    // of them are gone, the attempt first, before the next row changes base_url.
    TlsPlatform platform(*c.served);
    RawHttpServer service(testing::immediate(httpResponse(200, {}, "x")));
    api.base_url = platform.baseUrl(c.host);
    DialAttempt attempt(io, api, service.baseUrl(), c.extra_ca_file);
    // A dial that succeeds does not end by itself, so these rows check the live connection and
    // leave stopping it to the attempt's destructor. Calling waitError() here would only run into
    // its time limit.
    if (c.error == nullptr) {
      EXPECT_TRUE(testing::waitUntil([&] { return platform.sessions() == 1; }));
      EXPECT_TRUE(testing::waitUntil([&] { return attempt.dialer().connected(); }));
      EXPECT_EQ(platform.tlsAccepted(), 1);
      EXPECT_FALSE(attempt.finished());
      continue;
    }
    const auto error = attempt.waitError();
    // Fatal, because the checks below dereference the error.
    ASSERT_TRUE(error.has_value()) << "the dial did not end";
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    EXPECT_NE(error->find("wss://" + c.host + ":"), std::string::npos) << *error;
    // The server saw the attempt end inside the TLS handshake.
    EXPECT_TRUE(testing::waitUntil([&] { return platform.tlsFailed() == 1; }));
    // Checked after the failure count has reached 1, so the one connection is known to be settled.
    // The row with the missing CA file goes through the same checks: its connection too ends on
    // the server as a failed handshake.
    EXPECT_EQ(platform.tlsAccepted(), 0);
    EXPECT_EQ(platform.sessions(), 0);
    EXPECT_FALSE(attempt.dialer().connected());
    // The local service must not have been contacted at all by a dial that was refused.
    EXPECT_EQ(service.accepted(), 0);
  }
}

}  // namespace
}  // namespace agent::relay
