#include "checkpoint/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "unit/checkpoint/test_support.hpp"

namespace agent::checkpoint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readFile;
using testing::S3Server;
using testing::ScriptedServer;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

core::Context ctx() { return core::Context().withTimeout(std::chrono::seconds(60)); }

core::Result<std::shared_ptr<const Storage>> makeStore(config::CheckpointStorage s,
                                                       StorageOptions o = {}) {
  return core::runBlocking(Storage::create(std::move(s), std::move(o)));
}

TEST(CheckpointStorage, WithoutEndpointOrBucketTheStoreIsDisabled) {
  const std::vector<config::CheckpointStorage> cases = {
      {"", "bucket", "k", "s", false, ""},
      {"127.0.0.1:1", "", "k", "s", false, ""},
      {},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + "|" + c.bucket);
    auto store = makeStore(c);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE((*store)->enabled());
    EXPECT_FALSE(storageEnabled(*store));
    auto up = core::runBlocking((*store)->uploadFile(ctx(), "/etc/hostname", "k"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), "storage not configured");
    auto down = core::runBlocking((*store)->downloadToFile(ctx(), "s3://bucket/k", "/tmp/x"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "storage not configured");
  }
  EXPECT_FALSE(storageEnabled(nullptr));
}

TEST(CheckpointStorage, AnEndpointIsAHostAndAnOptionalPortOnly) {
  for (const std::string endpoint : {"http://127.0.0.1:9000", "127.0.0.1:9000/x", "u@h", "h:0"}) {
    SCOPED_TRACE(endpoint);
    auto store = makeStore({endpoint, "b", "k", "s", false, ""});
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "s3 client: invalid endpoint \"" + endpoint + "\"");
  }
}

TEST(CheckpointStorage, AStoreThatDoesNotAnswerEndsTheBucketCheckInItsOwnTime) {
  // Accepts connections (the kernel's backlog) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  StorageOptions o;
  o.bucket_check_timeout = std::chrono::milliseconds(200);
  auto store = makeStore({endpoint, "b", "k", "s", false, ""}, o);
  ::close(fd);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), StartsWith("check bucket: "));
  EXPECT_EQ(store.error().code(), core::Errc::kDeadlineExceeded);

  auto refused = makeStore({"127.0.0.1:1", "b", "k", "s", false, ""});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("check bucket: HEAD http://127.0.0.1:1/b: "));
}

// Against the signature-checking S3 server.
class CheckpointStorageS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new S3Server();
    error_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { CHECKPOINT_NEED(error_.empty(), error_); }

  config::CheckpointStorage settings(const std::string& bucket) const {
    return {server_->endpoint(), bucket, S3Server::kAccessKey, S3Server::kSecretKey, false, ""};
  }
  static std::string bucketName(const std::string& tag) {
    auto token = core::randomToken();
    return "ckpt-" + tag + "-" + token->substr(0, 8);
  }

  static S3Server* server_;
  static std::string error_;
};
S3Server* CheckpointStorageS3::server_ = nullptr;
std::string CheckpointStorageS3::error_;

TEST_F(CheckpointStorageS3, AMissingBucketIsCreatedAndAnObjectRoundTrips) {
  const std::string bucket = bucketName("rt");
  auto store = makeStore(settings(bucket));
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->enabled());
  EXPECT_EQ((*store)->bucket(), bucket);
  // The bucket exists now: a second client only checks it.
  auto again = makeStore(settings(bucket));
  ASSERT_TRUE(again) << again.error().message();

  TempDir dir;
  const std::string data = testing::patternBytes(300000);
  writeFile(dir / "bundle.tar.gz", data);
  auto uri = core::runBlocking((*store)->uploadFile(ctx(), (dir / "bundle.tar.gz").string(),
                                                    "/checkpoints/j1/bundle.tar.gz"));
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_EQ(*uri, "s3://" + bucket + "/checkpoints/j1/bundle.tar.gz");

  const fs::path target = dir / "restore/deeper/bundle.tar.gz";
  auto got = core::runBlocking((*again)->downloadToFile(ctx(), *uri, target.string()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(target), data);
  EXPECT_EQ(testing::fileMode(dir / "restore"), 0700u);

  // A body signed with its digest, and an empty object.
  writeFile(dir / "empty", "");
  auto signed_uri = core::runBlocking(
      (*store)->uploadFile(ctx(), (dir / "empty").string(), "k/empty", core::sha256Hex("")));
  ASSERT_TRUE(signed_uri) << signed_uri.error().message();
  got = core::runBlocking((*store)->downloadToFile(ctx(), *signed_uri, (dir / "e2").string()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fs::file_size(dir / "e2"), 0u);
}

TEST_F(CheckpointStorageS3, LargeFilesGoUpInParts) {
  const std::string bucket = bucketName("mp");
  StorageOptions o;
  o.multipart_threshold = 5 * 1024 * 1024;
  o.part_size = 5 * 1024 * 1024;
  auto store = makeStore(settings(bucket), o);
  ASSERT_TRUE(store) << store.error().message();
  TempDir dir;
  const std::string data = testing::patternBytes(12 * 1024 * 1024 + 3, 7);
  writeFile(dir / "big", data);
  auto uri = core::runBlocking((*store)->uploadFile(ctx(), (dir / "big").string(), "big/object"));
  ASSERT_TRUE(uri) << uri.error().message();
  auto info = core::runBlocking((*store)->statObject(ctx(), "big/object"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, data.size());
  EXPECT_FALSE(info->etag.empty());
  auto got = core::runBlocking((*store)->downloadToFile(ctx(), *uri, (dir / "back").string()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(readFile(dir / "back") == data);
}

TEST_F(CheckpointStorageS3, AWrongSecretOrUnknownKeyIsRefused) {
  const std::string bucket = bucketName("auth");
  ASSERT_TRUE(makeStore(settings(bucket)));
  config::CheckpointStorage wrong = settings(bucket);
  wrong.secret_key = "not-the-secret";
  auto store = makeStore(wrong);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "check bucket: HTTP 403");
  EXPECT_EQ(store.error().code(), core::Errc::kRejectedCredentials);
  EXPECT_EQ(store.error().message().find("not-the-secret"), std::string::npos);

  config::CheckpointStorage unknown = settings(bucketName("new"));
  unknown.access_key = "nobody";
  store = makeStore(unknown);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), StartsWith("check bucket: HTTP 403"));
}

TEST_F(CheckpointStorageS3, DownloadsAreCheckedBeforeAndAfterTheTransfer) {
  const std::string bucket = bucketName("dl");
  auto store = makeStore(settings(bucket));
  ASSERT_TRUE(store) << store.error().message();
  TempDir dir;
  const std::string target = (dir / "out/bundle.tar.gz").string();

  auto other = core::runBlocking((*store)->downloadToFile(ctx(), "s3://elsewhere/k", target));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "bucket mismatch: expected \"" + bucket + "\", got \"elsewhere\"");

  auto bad = core::runBlocking((*store)->downloadToFile(ctx(), "s3://" + bucket, target));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid s3 URI: \"s3://" + bucket + "\"");

  auto missing =
      core::runBlocking((*store)->downloadToFile(ctx(), "s3://" + bucket + "/nope", target));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("stat object: HTTP 404"));
  EXPECT_EQ(missing.error().code(), core::Errc::kNotFound);
  EXPECT_FALSE(fs::exists(target));
}

TEST(CheckpointStorage, UploadsAreCheckedBeforeAnyTraffic) {
  // A store whose bucket check passes against a scripted endpoint that answers only that.
  ScriptedServer s3([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto store = makeStore({"127.0.0.1:" + std::to_string(s3.port()), "b", "k", "s", false, ""});
  ASSERT_TRUE(store) << store.error().message();
  const std::size_t before = s3.heads().size();
  TempDir dir;
  const fs::path huge = dir / "huge";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxObjectBytes + 1)), 0);  // sparse
    ::close(fd);
  }
  auto up = core::runBlocking((*store)->uploadFile(ctx(), huge.string(), "k"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "checkpoint object exceeds 68719476736 bytes");
  up = core::runBlocking((*store)->uploadFile(ctx(), (dir / "absent").string(), "k"));
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(), StartsWith("stat upload file: stat "));
  EXPECT_EQ(s3.heads().size(), before);
}

TEST(CheckpointStorage, AnObjectThatEndsEarlyOrRunsLongLeavesNoFile) {
  struct Case {
    std::string what;
    std::string get_answer;
  };
  const std::string head_answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::vector<Case> cases = {
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(90, 'a')},
      {"long", "HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n" + std::string(120, 'a')},
      {"long without length",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(150, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer s3([&](const std::string& head) {
      if (head.starts_with("GET ")) return c.get_answer;
      return head_answer;
    });
    auto store = makeStore({"127.0.0.1:" + std::to_string(s3.port()), "b", "k", "s", false, ""});
    ASSERT_TRUE(store) << store.error().message();
    TempDir dir;
    auto got = core::runBlocking((*store)->downloadToFile(
        ctx(), "s3://b/checkpoints/j/bundle.tar.gz", (dir / "f").string()));
    ASSERT_FALSE(got);
    EXPECT_FALSE(fs::exists(dir / "f"));
    if (c.what != "short") {
      EXPECT_EQ(got.error().message(), "checkpoint object size mismatch: expected 100 got 101");
    }
  }
}

// The multipart exchange as the store sees it (the test server only concatenates the parts, so
// the requests themselves are checked here): initiate, the parts in order with their sizes,
// complete; and a failed part aborts the upload.
TEST(CheckpointStorage, MultipartUploadsInitiateSendPartsAndCompleteOrAbort) {
  for (const bool fail_part : {false, true}) {
    SCOPED_TRACE(fail_part ? "a part fails" : "all parts pass");
    ScriptedServer s3([fail_part](const std::string& head) -> std::string {
      if (head.starts_with("POST /b/k?uploads=")) {
        const std::string xml =
            "<InitiateMultipartUploadResult><UploadId>up/1</UploadId>"
            "</InitiateMultipartUploadResult>";
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" +
               xml;
      }
      if (head.starts_with("PUT /b/k?partNumber=2&") && fail_part) {
        return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      }
      if (head.starts_with("PUT /b/k?partNumber=")) {
        return "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n";
      }
      return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    });
    StorageOptions o;
    o.multipart_threshold = 5 * 1024 * 1024;
    o.part_size = 5 * 1024 * 1024;
    auto store = makeStore({"127.0.0.1:" + std::to_string(s3.port()), "b", "k", "s", false, ""}, o);
    ASSERT_TRUE(store) << store.error().message();
    TempDir dir;
    writeFile(dir / "big", std::string(12 * 1024 * 1024 + 3, 'x'));
    auto up = core::runBlocking((*store)->uploadFile(ctx(), (dir / "big").string(), "k"));
    std::vector<std::string> lines;
    for (const auto& h : s3.heads()) {
      std::string line = h.substr(0, h.find(" HTTP/1.1"));
      const auto at = h.find("Content-Length: ");
      if (at != std::string::npos) line += " " + h.substr(at + 16, h.find('\r', at) - at - 16);
      lines.push_back(line);
    }
    if (!fail_part) {
      ASSERT_TRUE(up) << up.error().message();
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[0], "HEAD /b");
      EXPECT_EQ(lines[1], "POST /b/k?uploads= 0");
      // Parts go up two at a time; the pair may reach the store in either order.
      EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
                  ::testing::UnorderedElementsAre("PUT /b/k?partNumber=1&uploadId=up%2F1 5242880",
                                                  "PUT /b/k?partNumber=2&uploadId=up%2F1 5242880"));
      EXPECT_EQ(lines[4], "PUT /b/k?partNumber=3&uploadId=up%2F1 2097155");
      EXPECT_THAT(lines[5], StartsWith("POST /b/k?uploadId=up%2F1 "));
    } else {
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().message(), "put object: upload part 2: HTTP 500");
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[1], "POST /b/k?uploads= 0");
      EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
                  ::testing::UnorderedElementsAre(StartsWith("PUT /b/k?partNumber=1&"),
                                                  StartsWith("PUT /b/k?partNumber=2&")));
      EXPECT_EQ(lines[4], "DELETE /b/k?uploadId=up%2F1");
    }
  }
}

}  // namespace
}  // namespace agent::checkpoint
