// The sync server against the real Docker engine, on a job container made the way ordinary
// jobs are made: read-only root file system, /workspace a managed volume.

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "docker/container_create.hpp"
#include "unit/docker/executor_engine_fixture.hpp"
#include "unit/workspace/sync_test_support.hpp"
#include "workspace/chunk_table.hpp"
#include "workspace/sync_support.hpp"

namespace agent::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::Request;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Starts a job container and a sync server for it, then talks to the server over loopback with the
// port and token it returned. Files can also be examined from inside the container, which gives a
// second view that does not depend on the server.
class SyncEngineTest : public docker::spec_test::ExecutorEngineFixture {
 protected:
  std::string networkTag() const override { return "ws"; }

  void SetUp() override {
    ExecutorEngineFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here. TearDown runs even then, which is why it tests stop_, sync_ and root_ before
    // using them.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "h7-sync-engine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    SyncSettings settings;
    settings.work_dir = root_ / "workspace-sync";
    // Goes through the fixture's relay ports, so a test can count the registrations of the
    // server's port.
    settings.register_port = [this](std::int64_t p) { return relay_ports_.registerPort(p); };
    settings.chunks = &chunks_;
    auto created = WorkspaceSync::create(io_.io().get_executor(), client_, settings);
    ASSERT_TRUE(created) << created.error().message();
    sync_ = *created;
    // The directory has to end up with mode 0700, open to its owner alone.
    ASSERT_EQ(fs::status(settings.work_dir).permissions() & fs::perms::all, fs::perms::owner_all);

    job_id_ = jobId("sync");
    docker::JobSpec spec;
    spec.job_id = job_id_;
    spec.image = docker::spec_test::kTestImage;
    // Keeps the container running while the test works in it.
    spec.command = {"sh", "-c", "sleep 600"};
    container_ = startedJobContainer(spec);
    ASSERT_FALSE(container_.empty());

    std::shared_ptr<docker::SyncSupport> support = sync_;
    // On success yields the port and token, paired with the function that stops the server.
    auto server = testing::runOn(io_.io(), support->start(job_ctx_, container_, job_id_));
    ASSERT_TRUE(server) << server.error().message();
    port_ = static_cast<std::uint16_t>(server->first.port);
    token_ = server->first.token;
    stop_ = server->second;
  }

  // The order matters: stop the server and cancel the job first, then wait for its tasks while the
  // I/O threads can still run them, and only then stop the threads and delete the directory.
  void TearDown() override {
    if (stop_) stop_();
    job_ctx_.cancel();
    if (sync_) {
      EXPECT_TRUE(sync_->tasks().waitIdleBlocking(5s));
    }
    io_.stop();
    if (!root_.empty()) fs::remove_all(root_);
    ExecutorEngineFixture::TearDown();
  }

  std::string target(const std::string& route, const std::string& query) const {
    return "/workspace/" + job_id_ + "/" + route + "?token=" + token_ + (query.empty() ? "" : "&") +
           query;
  }
  Reply call(const std::string& method, const std::string& route, const std::string& query = "",
             std::string body = "") {
    Request r;
    r.method = method;
    r.target = target(route, query);
    r.body = std::move(body);
    return testing::send(port_, r);
  }
  // The pattern depends on the absolute offset, so chunks sent in any order add up to
  // patternBytes(0, total, 5), which the test can compare with the whole file.
  Reply putChunk(const std::string& path, std::uint64_t offset, std::uint64_t size,
                 std::uint64_t total) {
    Request r;
    r.method = "PUT";
    r.target = target("chunk", fmt::format("path={}&offset={}&total={}", path, offset, total));
    r.body = testing::patternBytes(offset, size, 5);
    return testing::send(port_, r);
  }
  docker::spec_test::ExecOutput inContainer(const std::string& script) {
    return exec(container_, {"sh", "-c", script}, 30s);
  }

  testing::IoThreads io_;
  fs::path root_;
  // Declared before sync_, which holds a pointer to it, so it is destroyed after the fixture's own
  // reference to the server object.
  ChunkTable chunks_;
  std::shared_ptr<WorkspaceSync> sync_;
  core::Context job_ctx_ = core::Context().withCancel();
  std::string job_id_;
  std::string container_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::function<void()> stop_;
};

TEST_F(SyncEngineTest, ListsReadsAndWritesTheWorkspaceOfAReadOnlyContainer) {
  // The container is what ordinary jobs get: its root file system refuses writes.
  EXPECT_NE(inContainer("touch /root-file").exit_code, 0);

  EXPECT_EQ(call("GET", "list").body, "{\"files\":null}\n");
  const std::string text = "first line\nsecond 'quoted' line\n";
  EXPECT_EQ(call("PUT", "file", "path=hello.txt", text).status, 204);
  const Reply back = call("GET", "file", "path=hello.txt");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, text);
  // Reads the file from inside the container, so the upload is proved without relying on the
  // server's own download route.
  EXPECT_EQ(inContainer("cat /workspace/hello.txt").output, text);
  EXPECT_EQ(inContainer("stat -c %a /workspace/hello.txt").output, "644\n");

  // A file is replaced as a whole.
  EXPECT_EQ(call("PUT", "file", "path=hello.txt", "short").status, 204);
  EXPECT_EQ(call("GET", "file", "path=hello.txt").body, "short");

  // Uploads do not create folders.
  const Reply missing_dir = call("PUT", "file", "path=sub%20dir/a%20b.txt", "spaced");
  EXPECT_EQ(missing_dir.status, 500);
  EXPECT_EQ(missing_dir.body, "write failed\n");
  ASSERT_EQ(inContainer("mkdir -p '/workspace/sub dir'").exit_code, 0);
  EXPECT_EQ(call("PUT", "file", "path=sub%20dir/a%20b.txt", "spaced").status, 204);
  // The same file under another encoding: a plus sign stands for a blank and %2F for the slash.
  EXPECT_EQ(call("GET", "file", "path=sub+dir%2Fa+b.txt").body, "spaced");

  const Reply list = call("GET", "list");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("{\"path\":\"sub dir/a b.txt\","), std::string::npos) << list.body;
  // "spaced" has six bytes and hello.txt now has five, so this size can only belong to the new
  // file. Searching for fragments keeps the check independent of the listing order.
  EXPECT_NE(list.body.find("\"size\":6}"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("{\"path\":\"hello.txt\","), std::string::npos) << list.body;

  // Only regular files can be read.
  EXPECT_EQ(call("GET", "file", "path=sub%20dir").status, 404);
  EXPECT_EQ(call("GET", "file", "path=nothing-here").status, 404);
}

// The chunks cover 16 to 20 MiB, then 0 to 8, then 8 to 16. The file may appear in the container
// only after the third one closes the gap.
TEST_F(SyncEngineTest, A20MiBUploadInOutOfOrderChunksLandsComplete) {
  constexpr std::uint64_t kTotal = 20 * kMiB;
  EXPECT_EQ(putChunk("big.bin", 16 * kMiB, 4 * kMiB, kTotal).status, 204);
  EXPECT_EQ(putChunk("big.bin", 0, 8 * kMiB, kTotal).status, 204);
  EXPECT_NE(inContainer("test -e /workspace/big.bin").exit_code, 0);  // not before it is whole
  EXPECT_EQ(putChunk("big.bin", 8 * kMiB, 8 * kMiB, kTotal).status, 204);

  const std::string want = testing::patternBytes(0, kTotal, 5);
  const auto sum = inContainer("sha256sum /workspace/big.bin");
  // sha256sum prints 64 hex digits followed by the file name, so only the digits are compared.
  EXPECT_EQ(sum.output.substr(0, 64), core::sha256Hex(want));
  const Reply back = call("GET", "file", "path=big.bin");
  EXPECT_EQ(back.status, 200);
  // Compared as a plain condition, so a mismatch reports the size instead of printing 20 MiB of
  // data.
  EXPECT_TRUE(back.body == want) << "downloaded " << back.body.size() << " bytes";
  EXPECT_EQ(testing::chunkFilesIn(root_ / "workspace-sync"), 0u);
}

TEST_F(SyncEngineTest, TheServerStopsWithTheJobAndItsChunkFilesGo) {
  executor_->trackJob(
      job_id_, container_, false, 0, [] {}, false);
  // Hands the stop function to the executor, so that untrackJob runs it. TearDown calls it again,
  // so a second call must do no harm.
  executor_->registerSyncCleanup(job_id_, stop_);
  // One of four MiB leaves the upload unfinished, which keeps its chunk file on disk until the job
  // ends.
  EXPECT_EQ(putChunk("part.bin", 0, kMiB, 4 * kMiB).status, 204);
  EXPECT_EQ(testing::chunkFilesIn(root_ / "workspace-sync"), 1u);
  EXPECT_EQ(relay_ports_.registrations(port_), 1u);

  executor_->untrackJob(job_id_);
  // The registration and the chunk file must be gone as soon as untrackJob returns, whereas the
  // listening socket may close a little later and is polled for below.
  EXPECT_EQ(relay_ports_.registrations(port_), 0u);
  EXPECT_EQ(testing::chunkFilesIn(root_ / "workspace-sync"), 0u);
  EXPECT_TRUE(testing::eventually([&] { return testing::connectLoopback(port_) < 0; }));
}

}  // namespace
}  // namespace agent::workspace
