// Artifact downloads against a real loopback server: the verified file appears only when
// complete and correct, every failure leaves neither ".part" nor the destination, and the
// host check applies to every redirect hop.

#include "update/download.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "unit/update/test_support.hpp"

namespace agent::update {
namespace {

using ::testing::HasSubstr;
using testing::LocalServer;
using ::testing::StartsWith;
using testing::TempDir;

// Serves good, empty, missing and redirecting answers from one loopback server. Each handler
// counts its request in hits_, so a test can tell a refusal before the request from a failure
// after it.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body has 307,200 filler bytes and a distinct 16-byte tail.
    payload_ = std::string(300 * 1024, 'x') + "agent-binary-end";
    auto& s = local_.server();
    s.route("GET", "/agent",
            [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
              ++hits_;
              co_return core::ServerResponse{
                  200, {{"Content-Type", "application/octet-stream"}}, payload_};
            });
    s.route("GET", "/empty",
            [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
              ++hits_;
              co_return core::ServerResponse{200, {}, ""};
            });
    s.route("GET", "/missing",
            [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
              ++hits_;
              co_return core::ServerResponse::text(404, "no such release");
            });
    s.route("GET", "/redirect-same",
            [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
              ++hits_;
              co_return core::ServerResponse{302, {{"Location", "/agent"}}, ""};
            });
    s.route("GET", "/redirect-foreign",
            [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
              ++hits_;
              // port_ is still 0 when this route is registered; the handler reads it through this
              // at request time, after start() has set it. The target is the same server under a
              // name outside the allowed domain, so only the host check can stop the hop.
              co_return core::ServerResponse{
                  302, {{"Location", "http://localhost:" + std::to_string(port_) + "/agent"}}, ""};
            });
    s.route("GET", "/redirect-plain",
            [this](core::ServerRequest) -> boost::asio::awaitable<core::ServerResponse> {
              ++hits_;
              // "dl.127.0.0.1" passes as a subdomain of the allowed domain but is not a loopback
              // host, so the missing https is what gets it refused.
              co_return core::ServerResponse{302, {{"Location", "http://dl.127.0.0.1/agent"}}, ""};
            });
    port_ = local_.start();
    ASSERT_NE(port_, 0);
    // The "bin" directory does not exist yet, so a successful download has to create it.
    dest_ = dir_.path() / "bin" / "agent.new";
  }

  // Runs the coroutine to its end on the calling thread's behalf and returns its result. The
  // default domain matches the loopback server, which also makes plain http acceptable.
  core::Result<void> download(const std::string& path, const std::string& checksum,
                              std::string domain = "127.0.0.1") {
    DownloadOptions o;
    o.allowed_domain = std::move(domain);
    o.timeout = std::chrono::seconds(10);
    return core::runBlocking(
        downloadArtifact(core::Context::background(), local_.url(path), dest_, checksum, o));
  }

  void expectNothingLeft() {
    EXPECT_FALSE(std::filesystem::exists(dest_));
    EXPECT_FALSE(std::filesystem::exists(dest_.string() + ".part"));
  }

  TempDir dir_;
  LocalServer local_;
  unsigned short port_ = 0;
  std::string payload_;
  // Atomic because the server's thread increments it while the test thread reads and resets it.
  std::atomic<int> hits_{0};
  std::filesystem::path dest_;
};

// The checksum is compared without regard to case or surrounding white space. The second and third
// rounds also show that an existing destination is replaced.
TEST_F(DownloadTest, VerifiedFileAppearsExecutable) {
  for (const std::string& checksum :
       {core::sha256Hex(payload_), core::toUpperAscii(core::sha256Hex(payload_)),
        "  " + core::sha256Hex(payload_) + "\n"}) {
    SCOPED_TRACE(checksum);
    auto r = download("/agent", checksum);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(testing::readFile(dest_), payload_);
    struct stat st {};
    ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
    // The mask drops the file type bits; the permissions must be exactly 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(testing::listDir(dest_.parent_path()), std::vector<std::string>{"agent.new"});
  }
}

TEST_F(DownloadTest, FollowsARedirectToAnAllowedHost) {
  auto r = download("/redirect-same", core::sha256Hex(payload_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::readFile(dest_), payload_);
  // One request for the redirect and one for its target.
  EXPECT_EQ(hits_.load(), 2);
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  const std::string good = core::sha256Hex(payload_);
  const std::string wrong = core::sha256Hex("something else");
  struct Case {
    std::string path;
    std::string checksum;
    std::string error;  // prefix
    // Requests that reach the server; 0 means the call was refused before sending one.
    int hits;
  };
  // The "/empty" row passes the correct checksum of an empty body, so the emptiness itself is what
  // fails. The redirect rows expect one hit: following "/redirect-foreign" would reach "/agent" on
  // this same server and count a second.
  const std::vector<Case> cases = {
      {"/agent", wrong, "checksum mismatch: got " + good + " want " + wrong, 1},
      {"/empty", core::sha256Hex(""), "downloaded artifact is empty", 1},
      {"/missing", good, "download artifact: HTTP 404", 1},
      {"/redirect-foreign", good, "download artifact: ", 1},
      {"/redirect-plain", good, "download artifact: ", 1},
      {"/agent", "  ", "checksum_sha256 is required", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.checksum);
    // The rows share one server, so the count starts again for each.
    hits_ = 0;
    // A stale file from an earlier attempt is replaced, never served as the result.
    std::filesystem::create_directories(dest_.parent_path());
    testing::writeFile(dest_.string() + ".part", "stale");
    auto r = download(c.path, c.checksum);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_EQ(hits_.load(), c.hits);
    // The row with a blank checksum makes no request, and what happens to the stale ".part" is
    // left open there.
    if (c.hits > 0) expectNothingLeft();
  }
}

// The refusal is wrapped in the download error, so its text is searched for inside the message. It
// names the redirect target, not the URL first asked for.
TEST_F(DownloadTest, RefusedRedirectsNameTheHop) {
  auto foreign = download("/redirect-foreign", core::sha256Hex(payload_));
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(),
              HasSubstr("refusing artifact host \"localhost\" (Velunor only allows *.127.0.0.1)"));
  auto plain = download("/redirect-plain", core::sha256Hex(payload_));
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(),
              HasSubstr("refusing artifact url http://dl.127.0.0.1/agent: https is required"));
}

// The missing parent directory shows that the check comes before any change on disk, as well as
// before the first request.
TEST_F(DownloadTest, TheFirstUrlIsCheckedBeforeAnyRequest) {
  auto r = download("/agent", core::sha256Hex(payload_), "velunor.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refusing artifact host \"127.0.0.1\" (Velunor only allows *.velunor.test)");
  EXPECT_EQ(hits_.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dest_.parent_path()));
}

}  // namespace
}  // namespace agent::update
