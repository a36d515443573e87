// The TCP+TLS transport (DOCKER_HOST=tcp://…, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH) against a
// small HTTPS server that demands a client certificate, with certificates made for the test.
// Without openssl or python3 the tests are skipped, and fail under CI=true.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "docker/engine/engine.hpp"
#include "engine_test_support.hpp"

// The suite makes two certificate authorities and a server and client certificate with the openssl
// tool, then spawns a Python server that reports its port through a pipe. Directory, pid, port and
// skip reason are static, so SetUpTestSuite does this once and the tests share it; a non-empty
// skip reason stops each test in SetUp. Tests pass their variables as a map through envOptions,
// which leaves the real environment alone, then create a client and run a version call on a loop.
// TearDownTestSuite stops the server before deleting its files.
extern char** environ;

namespace agent::docker::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Loop;

// Port 0 lets the kernel pick a free port, which the script prints once the socket is wrapped for
// TLS. The flush matters because Python buffers output to a pipe, and startServer would otherwise
// wait for the line forever. CERT_REQUIRED rejects a client without a certificate signed by
// ca.pem.
const char* kServer = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/_ping":
            body = b"OK"
        else:
            body = b'{"Version":"tls-fake","ApiVersion":"1.41","MinAPIVersion":"1.12"}'
        self.send_response(200)
        self.send_header("Api-Version", "1.41")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
d = sys.argv[1]
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + "/server.pem", d + "/server.key")
ctx.load_verify_locations(d + "/ca.pem")
ctx.verify_mode = ssl.CERT_REQUIRED
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

class EngineTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/openssl") || !fs::exists("/usr/bin/python3")) {
      skip_ = "needs /usr/bin/openssl and /usr/bin/python3";
      return;
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/engine-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The client dials an IP address, so verification needs that address as an IP entry in the
    // certificate. Both .ext files must exist before the signing steps read them.
    std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir_ / "client.ext") << "extendedKeyUsage=clientAuth\n";
    std::string d = dir_.string();
    // The authorities come first because the signing steps below need ca.key. With -nodes the keys
    // are unencrypted and nothing asks for a passphrase.
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key",
         "-out", d + "/ca.pem", "-subj", "/CN=engine-test-ca", "-days", "2"},
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/other-ca.key",
         "-out", d + "/other-ca.pem", "-subj", "/CN=other-ca", "-days", "2"},
    };
    // Each name takes two steps, a key with a signing request and then the signature by the first
    // authority: "server" yields server.key, server.csr and server.pem.
    for (const char* who : {"server", "client"}) {
      std::string w = who;
      steps.push_back({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       d + "/" + w + ".key", "-out", d + "/" + w + ".csr", "-subj",
                       w == "server" ? "/CN=127.0.0.1" : "/CN=client"});
      steps.push_back({"openssl", "x509", "-req", "-in", d + "/" + w + ".csr", "-CA", d + "/ca.pem",
                       "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/" + w + ".pem",
                       "-days", "2", "-extfile", d + "/" + w + ".ext"});
    }
    core::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    opts.merge_stderr = true;
    for (const auto& argv : steps) {
      auto r = core::runProcess(Context::background(), argv, opts);
      // An empty result means the command could not be run to its end, so its error is reported;
      // otherwise the output of the failed command is. dir_ is already set, so the tear-down still
      // deletes what was made.
      if (!r || r->exit_code != 0) {
        skip_ = "openssl failed: " + (r ? r->stdout_text : r.error().message());
        return;
      }
    }
    // Client files as DOCKER_CERT_PATH lays them out.
    fs::create_directories(dir_ / "certs");
    fs::copy_file(dir_ / "ca.pem", dir_ / "certs" / "ca.pem");
    fs::copy_file(dir_ / "client.pem", dir_ / "certs" / "cert.pem");
    fs::copy_file(dir_ / "client.key", dir_ / "certs" / "key.pem");
    startServer();
  }

  static void startServer() {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
      skip_ = "cannot make a pipe for the TLS test server";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is where the script prints
    // its port.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::string dir = dir_.string();
    // With -c, Python puts "-c" in sys.argv[0], so the directory arrives as sys.argv[1]. The array
    // points into `dir`, which must live until the spawn returns.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                               const_cast<char*>(kServer), dir.data(), nullptr};
    int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
      ::close(pipefd[0]);
      // The pid is unspecified after a failed spawn, and the tear-down signals any positive value.
      pid_ = -1;
      skip_ = "cannot start python3";
      return;
    }
    // The parent has closed its write end, so a child that dies early ends this loop with end of
    // file instead of blocking it.
    std::string line;
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipefd[0]);
    // "43127" gives port 43127; an empty line or a non-number gives 0, which counts as a failed
    // start.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) skip_ = "the TLS test server did not start";
  }

  static void TearDownTestSuite() {
    // The guard also keeps -1 away from kill, where it would address every process this user may
    // signal. Waiting reaps the child before its files go.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A missing openssl, python3 or test server is a failure under CI=true, a skip elsewhere.
  void SetUp() override {
    if (skip_.empty()) return;
    // Both macros return from SetUp and GoogleTest then leaves out the test body, so the tests
    // need no check of their own.
    if (testing::underCi()) FAIL() << skip_ << " (required under CI=true)";
    GTEST_SKIP() << skip_;
  }

  // The map is taken by value so that DOCKER_HOST can be set to the server's port, replacing any
  // value the caller gave.
  Result<ClientOptions> envOptions(std::map<std::string, std::string> env) const {
    env["DOCKER_HOST"] = "tcp://127.0.0.1:" + std::to_string(port_);
    auto get = [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return optionsFromEnvironment(get);
  }

  inline static fs::path dir_;
  inline static pid_t pid_ = -1;
  inline static int port_ = 0;
  inline static std::string skip_;
};

TEST_F(EngineTls, VerifiedMutualTlsFromTheEnvironment) {
  auto opts =
      envOptions({{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", (dir_ / "certs").string()}});
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  auto client = Client::create(*opts);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  Loop loop;
  auto v =
      loop.run((*client)->version(Context::background().withTimeout(std::chrono::seconds(10))));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // This text comes from the server's JSON, so reading it shows that both sides accepted the
  // other's certificate.
  EXPECT_EQ(v->version, "tls-fake");
  EXPECT_EQ((*client)->apiVersion(), "1.41");
}

TEST_F(EngineTls, RefusesAnEngineCertificateFromAnotherCa) {
  // Only the authority differs from the "certs" directory. The client pair stays valid, so a
  // refusal must come from the client's check of the server.
  fs::create_directories(dir_ / "wrong");
  fs::copy_file(dir_ / "other-ca.pem", dir_ / "wrong" / "ca.pem",
                fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ / "client.pem", dir_ / "wrong" / "cert.pem",
                fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ / "client.key", dir_ / "wrong" / "key.pem",
                fs::copy_options::overwrite_existing);
  auto opts =
      envOptions({{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", (dir_ / "wrong").string()}});
  ASSERT_TRUE(opts.has_value());
  auto client = Client::create(*opts).value();
  Loop loop;
  auto v = loop.run(client->version(Context::background().withTimeout(std::chrono::seconds(10))));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code(), core::Errc::kIo);
  EXPECT_THAT(v.error().message(), HasSubstr("tls handshake"));

  // Without DOCKER_TLS_VERIFY the engine's certificate is not checked (the client certificate
  // is still presented), as the standard client does.
  auto unverified = envOptions({{"DOCKER_CERT_PATH", (dir_ / "wrong").string()}});
  ASSERT_TRUE(unverified.has_value());
  auto lax = Client::create(*unverified).value();
  auto ok = loop.run(lax->version(Context::background().withTimeout(std::chrono::seconds(10))));
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST_F(EngineTls, PlainTcpToATlsEngineFails) {
  auto opts = envOptions({});
  ASSERT_TRUE(opts.has_value());
  EXPECT_FALSE(opts->tls.has_value());
  // The context below has no deadline, so this limit bounds the wait if neither side ends the
  // mismatched exchange.
  opts->request_timeout = std::chrono::seconds(3);
  auto client = Client::create(*opts).value();
  Loop loop;
  auto v = loop.run(client->version(Context::background()));
  ASSERT_FALSE(v.has_value());
}

}  // namespace
}  // namespace agent::docker::engine
