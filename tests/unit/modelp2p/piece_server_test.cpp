// The piece server over real sockets: routes, token checks, where pieces are found, and the
// start-up scan of the cache.

#include "modelp2p/piece_server.hpp"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/http_client.hpp"
#include "modelp2p/downloader.hpp"
#include "p2p_test_support.hpp"

namespace agent::modelp2p {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each test starts with a server that is already listening but has no key yet, so a test that
// expects a 200 must call setAuth first. Pieces lie in both layouts the server looks in: a hidden
// .pieces-<artifact> directory, and loose in the artifact's own directory.
class PieceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ =
        std::make_unique<PieceServer>(core::log::Logger(), "127.0.0.1:0", cache_.path().string());
    // Port 0 lets the system choose a free port, which get() then reads back from the server. The
    // pieces are written after this call, so they have to be found on disk at request time.
    ASSERT_TRUE(server_->listen(io_.executor()));
    writeFile(cache_.path() / "A" / ".pieces-A" / "piece-000000.bin", "piece zero");
    writeFile(cache_.path() / "A" / "piece-000005.bin", "loose five");
    writeFile(cache_.path() / "B" / ".pieces-B" / "piece-000000.bin", "b zero");
  }

  // The token is computed over artifact, host and expiry, and the same expiry is sent beside it in
  // clear. Changing one argument therefore gives a well-formed token that is wrong for the request
  // in just that respect.
  std::string query(const std::string& artifact, std::int64_t expires,
                    const std::string& host = "host-1") const {
    return fmt::format("?token={}&expires={}", pieceToken(key_, artifact, host, expires), expires);
  }

  core::HttpResponse get(const std::string& path_and_query, const std::string& method = "GET") {
    core::HttpClientOptions options;
    // A proxy taken from the environment could divert these loopback requests away from the server
    // under test.
    options.use_env_proxy = false;
    options.decode_gzip = false;
    const core::HttpClient client(options);
    core::HttpRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", server_->port(), path_and_query);
    // The timeout turns a server that never answers into a failed test instead of a hung one.
    auto r = core::runBlocking(client.request(core::Context().withTimeout(10s), std::move(req)));
    EXPECT_TRUE(r) << r.error().message();
    // A transport failure is already recorded above; the empty response only lets the caller carry
    // on to its own checks.
    return r ? *r : core::HttpResponse{};
  }

  const std::string key_ = hostScopedP2pKey("host one key");
  const std::int64_t later_ = std::time(nullptr) + 600;
  IoThread io_;
  TempDir cache_;
  // Declared last and so destroyed first, while the I/O thread and the cache directory it uses
  // still exist.
  std::unique_ptr<PieceServer> server_;
};

TEST_F(PieceServerTest, UnauthorizedUntilSetAuth) {
  // This token is already right for the key set below, so the 401 comes only from the missing
  // setAuth. The same request succeeds once the key is there.
  auto r = get("/model-p2p/piece/A/0" + query("A", later_));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized\n");
  server_->setAuth(key_, "host-1");
  r = get("/model-p2p/piece/A/0" + query("A", later_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "piece zero");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/octet-stream");
}

TEST_F(PieceServerTest, Routes) {
  server_->setAuth(key_, "host-1");
  const std::int64_t past = std::time(nullptr) - 5;
  // Artifact, host and expiry all match the request; only the signing key differs.
  const std::string other_key_token = fmt::format(
      "?token={}&expires={}", pieceToken(hostScopedP2pKey("other"), "A", "host-1", later_), later_);
  struct Case {
    std::string target;
    std::string method;
    int status;
    std::string body;
  };
  // Nearly all rows carry a token valid for A, so the status shows which check answered. Piece 5
  // exists, yet A/5/extra is a 404 because of the extra segment, while empty segments, as in
  // //A/0/, are ignored. B/0 exists too, but a token for A gets 401.
  const std::vector<Case> cases = {
      {"/model-p2p/piece/A/0" + query("A", later_), "GET", 200, "piece zero"},
      {"/model-p2p/piece/A/5" + query("A", later_), "GET", 200, "loose five"},
      {"/model-p2p/piece//A/0/" + query("A", later_), "GET", 200, "piece zero"},
      {fmt::format("/model-p2p/piece/A/0?expires={}&token={}", later_,
                   pieceToken(key_, "A", "host-1", later_)),
       "GET", 200, "piece zero"},
      {"/model-p2p/piece/A/3" + query("A", later_), "GET", 404, "not found\n"},
      {"/model-p2p/piece/A/5/extra" + query("A", later_), "GET", 404, "not found\n"},
      {"/model-p2p/piece/A" + query("A", later_), "GET", 404, "not found\n"},
      {"/other" + query("A", later_), "GET", 404, "not found\n"},
      {"/model-p2p/piece/A/x" + query("A", later_), "GET", 400, "invalid piece index\n"},
      {"/model-p2p/piece/A/-1" + query("A", later_), "GET", 400, "invalid piece index\n"},
      {"/model-p2p/piece/A/0" + query("A", later_), "POST", 405, "method not allowed\n"},
      // Tokens: for another artifact, another host, expired, another key, missing, junk expiry.
      {"/model-p2p/piece/B/0" + query("A", later_), "GET", 401, "unauthorized\n"},
      {"/model-p2p/piece/A/0" + query("A", later_, "host-2"), "GET", 401, "unauthorized\n"},
      {"/model-p2p/piece/A/0" + query("A", past), "GET", 401, "unauthorized\n"},
      {"/model-p2p/piece/A/0" + other_key_token, "GET", 401, "unauthorized\n"},
      {"/model-p2p/piece/A/0", "GET", 401, "unauthorized\n"},
      {"/model-p2p/piece/A/0?token=abc&expires=soon", "GET", 401, "unauthorized\n"},
      // A valid token for a name that is not one path component reaches no file.
      {"/model-p2p/piece/%2E%2E/0" + query("..", later_), "GET", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = get(c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(PieceServerTest, LargePieceIsStreamedWhole) {
  server_->setAuth(key_, "host-1");
  // That is 3145745 bytes; the odd 17 keep the length off a round chunk size, so a short last
  // chunk is covered as well.
  const std::string big = patternBytes(3 * 1024 * 1024 + 17);  // several send chunks
  writeFile(cache_.path() / "A" / ".pieces-A" / "piece-000002.bin", big);
  auto r = get("/model-p2p/piece/A/2" + query("A", later_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(r.body == big);
}

TEST_F(PieceServerTest, RegisteredDirectoryAndReconcile) {
  server_->setAuth(key_, "host-1");
  writeFile(cache_.path() / "elsewhere" / "piece-000001.bin", "registered one");
  // No directory is named C under the cache root, so the piece can only be found through this
  // registration.
  server_->registerArtifact("C", (cache_.path() / "elsewhere").string());
  EXPECT_EQ(get("/model-p2p/piece/C/1" + query("C", later_)).body, "registered one");

  // The scan: A and B hold pieces, D an assembled artifact and an unpacked tree, E nothing,
  // hidden and unsafe names and plain files are skipped.
  writeFile(cache_.path() / "D" / "artifact.bin", "whole");
  writeFile(cache_.path() / "D" / "extracted" / "w.bin", "w");
  // The directory exists but is empty, and an empty tree must not count as an unpacked artifact.
  fs::create_directories(cache_.path() / "E" / "extracted");
  writeFile(cache_.path() / ".hidden" / "artifact.bin", "x");
  writeFile(cache_.path() / "plain-file", "x");
  // The pair holds artifacts first, then unpacked trees. D counts in both: A, B and D make 3, and
  // D alone makes 1.
  auto [artifacts, extracted] = server_->reconcileLocalCache();
  EXPECT_EQ(artifacts, 3);
  EXPECT_EQ(extracted, 1);
  EXPECT_EQ(server_->registeredExtracted("D").value_or(""),
            (cache_.path() / "D" / "extracted").string());
  EXPECT_FALSE(server_->registeredExtracted("E"));

  PieceServer missing(core::log::Logger(), "127.0.0.1:0", (cache_.path() / "nope").string());
  // A cache root that does not exist yields zero counts rather than an error.
  EXPECT_EQ(missing.reconcileLocalCache(), (std::pair<int, int>{0, 0}));
}

TEST(PieceServerAddr, BindAndPublicUrl) {
  struct Case {
    const char* given;
    bool bind_all;
    const char* bound;
  };
  // Without bind_all, the wildcard address on port 9876 is narrowed to loopback, but on another
  // port, such as 9877, it is kept. An empty address stands for port 9876, on loopback or on the
  // wildcard depending on the flag.
  const Case cases[] = {
      {"", false, "127.0.0.1:9876"},           {"0.0.0.0:9876", false, "127.0.0.1:9876"},
      {"0.0.0.0:9876", true, "0.0.0.0:9876"},  {"", true, "0.0.0.0:9876"},
      {"0.0.0.0:9877", false, "0.0.0.0:9877"}, {"10.0.0.2:9876", false, "10.0.0.2:9876"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(pieceServerBindAddr(c.given, c.bind_all), c.bound);
  }
  PieceServer s(core::log::Logger(), "0.0.0.0:9877", "/tmp/x");
  // The port comes from the bind address even though this server never listens. The host is
  // trimmed, and an empty one falls back to loopback, not to the wildcard address.
  EXPECT_EQ(s.publicUrl(" 203.0.113.9 "), "http://203.0.113.9:9877");
  EXPECT_EQ(s.publicUrl(""), "http://127.0.0.1:9877");
  PieceServer d(core::log::Logger(), "", "/tmp/x");
  EXPECT_EQ(d.publicUrl("host.example"), "http://host.example:9876");
}

}  // namespace
}  // namespace agent::modelp2p
