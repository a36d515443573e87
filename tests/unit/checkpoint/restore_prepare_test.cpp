// Restore preparation from every checkpoint URI form; no engine needed.

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "checkpoint/bundle.hpp"
#include "checkpoint/checkpointer.hpp"
#include "checkpoint/uri.hpp"
#include "core/async.hpp"
#include "core/task_group.hpp"
#include "unit/checkpoint/test_support.hpp"

namespace agent::checkpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::readFile;
using testing::S3Server;
using testing::ScriptedServer;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

class RestorePreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    // A bundle as another host's export makes it: a docker checkpoint folder and a log.
    writeFile(src_ / "cp-src-job/pstree.img", "tree");
    writeFile(src_ / "cp-src-job/pages-1.img", testing::patternBytes(200000));
    writeFile(src_ / "dump.log", "log");
    auto packed = packBundle(src_.path(), src_ / "bundle.tar.gz", "bundle.tar.gz");
    ASSERT_TRUE(packed) << packed.error().message();
    digest_ = packed->sha256_hex;
  }
  void TearDown() override {
    for (auto& s : stops_) s();
    EXPECT_TRUE(tasks_.waitIdleBlocking(5s));
    work_.reset();
    io_.stop();
    runner_.join();
  }

  Checkpointer checkpointer(std::shared_ptr<const Storage> storage = nullptr) {
    CheckpointSettings s;
    s.data_dir = data_.path();
    s.blocking = &pool_;
    s.tasks = &tasks_;
    s.register_port = [this](std::int64_t p) { return registry_.registerPort(p); };
    return Checkpointer(s, nullptr, std::move(storage));
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }

  // The source bundle offered for direct transfer; its direct:// URI.
  std::string offer() {
    ServeOptions o;
    o.tasks = &tasks_;
    o.register_port = [this](std::int64_t p) { return registry_.registerPort(p); };
    auto served =
        run(serveCheckpoint(core::Context(), (src_ / "bundle.tar.gz").string(), "src-job", o));
    EXPECT_TRUE(served) << served.error().message();
    if (!served) return {};
    stops_.push_back(served->stop);
    return directUri(served->url);
  }

  void expectRestored(const PreparedRestore& p, const std::string& job) {
    EXPECT_EQ(p.dir, (data_ / ("checkpoints/" + job + "/restore")).string());
    EXPECT_EQ(p.name, "cp-src-job");
    EXPECT_EQ(readFile(fs::path(p.dir) / "cp-src-job/pstree.img"), "tree");
    EXPECT_FALSE(fs::exists(fs::path(p.dir) / "bundle.tar.gz"));
    EXPECT_EQ(testing::fileMode(data_ / "checkpoints"), 0700u);
    EXPECT_EQ(testing::fileMode(p.dir), 0700u);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  asio::thread_pool pool_{1};
  core::TaskGroup tasks_{io_.get_executor(), "restore-test"};
  netpolicy::RelayPortRegistry registry_;
  TempDir data_;
  TempDir src_;
  std::string digest_;
  std::vector<std::function<void()>> stops_;
};

TEST_F(RestorePreparation, DirectAndHttpBundlesAreFetchedCheckedAndUnpacked) {
  const std::string uri = offer();
  ASSERT_FALSE(uri.empty());
  Checkpointer c = checkpointer();
  auto prepared = run(c.prepareRestore(core::Context().withTimeout(30s), uri, "dst-1", digest_));
  ASSERT_TRUE(prepared) << prepared.error().message();
  expectRestored(*prepared, "dst-1");

  auto url = resolveUrl(uri);
  ASSERT_TRUE(url);
  prepared = run(c.prepareRestore(core::Context().withTimeout(30s), *url, "dst-2"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  expectRestored(*prepared, "dst-2");

  // A bundle whose digest is not the one the export reported is refused and cleaned up.
  auto wrong =
      run(c.prepareRestore(core::Context().withTimeout(30s), uri, "dst-3", std::string(64, '0')));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(),
              StartsWith("verify checkpoint: checkpoint bundle digest mismatch: expected 0000"));
  EXPECT_FALSE(fs::exists(data_ / "checkpoints/dst-3/restore"));
}

TEST_F(RestorePreparation, TheLocalFormUsesTheJobsOwnExportFolder) {
  Checkpointer c = checkpointer();
  writeFile(data_ / "checkpoints/dst/cp-dst/pstree.img", "tree");
  auto prepared = run(c.prepareRestore(core::Context(), "orvane://whatever", "dst"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->dir, (data_ / "checkpoints/dst").string());
  EXPECT_EQ(prepared->name, "cp-dst");
  EXPECT_FALSE(fs::exists(data_ / "checkpoints/dst/restore"));

  auto missing = run(c.prepareRestore(core::Context(), "orvane://x", "other"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("local checkpoint not found: "));
}

TEST_F(RestorePreparation, ABareCriuImageSetIsGatheredUnderItsName) {
  TempDir bare;
  writeFile(bare / "pstree.img", "tree");
  writeFile(bare / "pages-1.img", "pages");
  writeFile(bare / "dump.log", "log");
  ASSERT_TRUE(packBundle(bare.path(), bare / "bundle.tar.gz", "bundle.tar.gz"));
  ServeOptions o;
  o.tasks = &tasks_;
  o.register_port = [this](std::int64_t p) { return registry_.registerPort(p); };
  auto served = run(serveCheckpoint(core::Context(), (bare / "bundle.tar.gz").string(), "b", o));
  ASSERT_TRUE(served) << served.error().message();
  stops_.push_back(served->stop);
  Checkpointer c = checkpointer();
  auto prepared = run(c.prepareRestore(core::Context().withTimeout(30s), served->url, "dst"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->name, "cp-restore");
  EXPECT_EQ(readFile(fs::path(prepared->dir) / "cp-restore/pstree.img"), "tree");
  EXPECT_EQ(readFile(fs::path(prepared->dir) / "cp-restore/pages-1.img"), "pages");
}

TEST_F(RestorePreparation, FailuresNameTheStepAndRemoveTheRestoreFolder) {
  TempDir hostile_dir;
  ScriptedServer missing([](const std::string&) {
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  Checkpointer c = checkpointer();
  struct Case {
    std::string uri;
    std::string job;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"ftp://h/x", "j1", "unsupported checkpoint URI: \"ftp://h/x\""},
      {"s3://b/checkpoints/j/bundle.tar.gz", "j2", "s3 checkpoint requires configured storage"},
      {missing.url("/checkpoints/j/bundle.tar.gz?token=t"), "j3",
       "download direct checkpoint: download checkpoint: HTTP 404"},
      {"direct://%zz", "j4", "download direct checkpoint: decode direct URI: invalid URL escape"},
      {"http://h/x", "../escape", "invalid job ID \"../escape\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uri);
    auto prepared = run(c.prepareRestore(core::Context().withTimeout(30s), k.uri, k.job));
    ASSERT_FALSE(prepared);
    EXPECT_THAT(prepared.error().message(), StartsWith(k.error_prefix));
    EXPECT_FALSE(fs::exists(data_ / ("checkpoints/" + k.job + "/restore")));
  }
  EXPECT_FALSE(fs::exists(data_.path().parent_path() / "escape"));
}

TEST_F(RestorePreparation, AnS3BundleComesThroughTheStore) {
  S3Server server;
  const std::string error = server.start();
  CHECKPOINT_NEED(error.empty(), error);
  auto store = core::runBlocking(Storage::create(
      {server.endpoint(), "restore-prep", S3Server::kAccessKey, S3Server::kSecretKey, false, ""}));
  ASSERT_TRUE(store) << store.error().message();
  auto uri = core::runBlocking((*store)->uploadFile(core::Context().withTimeout(30s),
                                                    (src_ / "bundle.tar.gz").string(),
                                                    bundleObjectKey("src-job")));
  ASSERT_TRUE(uri) << uri.error().message();
  Checkpointer c = checkpointer(*store);
  auto prepared = run(c.prepareRestore(core::Context().withTimeout(30s), *uri, "dst", digest_));
  ASSERT_TRUE(prepared) << prepared.error().message();
  expectRestored(*prepared, "dst");

  auto absent = run(c.prepareRestore(core::Context().withTimeout(30s),
                                     "s3://restore-prep/checkpoints/none/bundle.tar.gz", "dst"));
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), StartsWith("download checkpoint: stat object: HTTP 404"));
  EXPECT_FALSE(fs::exists(data_ / "checkpoints/dst/restore"));
}

}  // namespace
}  // namespace agent::checkpoint
