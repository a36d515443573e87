// The sync server's answers, with a host folder standing in for the container's /workspace.

#include "workspace/sync_server.hpp"

#include <stdlib.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/task_group.hpp"
#include "unit/workspace/sync_test_support.hpp"
#include "workspace/chunk_table.hpp"

namespace agent::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::Request;

constexpr std::uint64_t kMiB = 1024 * 1024;
// It has the shape of a generated token, 32 lower-case hex digits, which SyncInfoNamesTheServer
// checks for.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Gives each test its own temporary folder: root_/ws plays the container's /workspace and
// root_/work holds the chunk files. The server runs on io_'s threads while the test thread blocks
// in the client helpers. call and putChunk talk to port_, which is the server started last.
class SyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "h7-sync-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and tmpl holds the real
    // folder name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    ASSERT_TRUE(ensurePrivateDir(work_));
    // FolderFiles refuses a write whose parent folder is missing, so "dir" must exist before a
    // test can put a file into it.
    fs::create_directories(root_ / "ws" / "dir");
    files_ = std::make_shared<testing::FolderFiles>(root_ / "ws");
    tasks_ = std::make_unique<core::TaskGroup>(io_.io().get_executor(), "sync-test");
  }

  // The order matters: stop the servers so that their tasks can end, wait for those tasks while
  // the io threads still run them, then stop the threads, and delete the folders last, when
  // nothing uses them.
  void TearDown() override {
    for (auto& stop : stops_) stop();
    EXPECT_TRUE(tasks_->waitIdleBlocking(5s));
    io_.stop();
    fs::remove_all(root_);
  }

  // The options point into the fixture (tasks_, ports_, chunks_), so a server must not outlive it;
  // TearDown waits for that. Servers started in the same test share one chunk table and one work
  // folder.
  SyncOptions options() {
    SyncOptions o;
    o.token = kToken;
    o.work_dir = work_;
    o.tasks = tasks_.get();
    o.register_port = [this](std::int64_t p) { return ports_.registerPort(p); };
    o.chunks = &chunks_;
    o.files = files_;
    return o;
  }

  // Starts the server of "job-1" and keeps its stop for TearDown.
  SyncServer startServer(SyncOptions o, core::Context ctx = core::Context().withCancel()) {
    // runOn blocks the test thread until start has finished on the io threads. The docker client
    // may be null because the options already carry files.
    auto started =
        testing::runOn(io_.io(), start(ctx, nullptr, "container-1", "job-1", std::move(o)));
    EXPECT_TRUE(started) << started.error().message();
    // After a failed start there is no stop to keep, and port_ still holds its former value.
    if (!started) return {};
    stops_.push_back(started->stop);
    // A second start overwrites port_, so a test that still needs the first server's port must
    // copy it beforehand.
    port_ = static_cast<std::uint16_t>(started->info.port);
    return *started;
  }
  SyncServer startServer() { return startServer(options()); }

  // Inserts the query as it stands, so callers percent-encode it themselves. An empty token leaves
  // the parameter out altogether: route "file", query "path=a" and no token give
  // "/workspace/job-1/file?path=a".
  static std::string target(const std::string& route, const std::string& query,
                            const std::string& token = kToken) {
    std::string t = "/workspace/job-1/" + route + "?";
    if (!token.empty()) t += "token=" + token;
    if (!query.empty()) t += (token.empty() ? "" : "&") + query;
    return t;
  }

  Reply call(const std::string& method, const std::string& route, const std::string& query = "",
             std::string body = "") {
    Request r;
    r.method = method;
    r.target = target(route, query);
    r.body = std::move(body);
    return testing::send(port_, r);
  }

  // PUT one pattern chunk [offset, offset+size) of an upload of `total`.
  Reply putChunk(const std::string& path, std::uint64_t offset, std::uint64_t size,
                 std::uint64_t total, unsigned seed = 1) {
    Request r;
    r.method = "PUT";
    r.target = target("chunk", fmt::format("path={}&offset={}&total={}", path, offset, total));
    // The bytes depend on the absolute offset and not on the sending order, so chunks sent in any
    // order add up to the pattern that fileHoldsPattern expects. The size is not in the query; it
    // shows only in the body's length.
    r.body = testing::patternBytes(offset, size, seed);
    return testing::send(port_, r);
  }

  std::string chunkStatus(const std::string& path, std::uint64_t total) {
    return call("GET", "chunk", fmt::format("path={}&total={}", path, total)).body;
  }

  fs::path hostFile(const std::string& rel) const { return root_ / "ws" / rel; }

  // Declared first and therefore destroyed last, after tasks_, which was built on its executor.
  testing::IoThreads io_;
  fs::path root_;
  fs::path work_;
  // Shared with the server, so a test can inject failures or count writes while the server is
  // using it.
  std::shared_ptr<testing::FolderFiles> files_;
  std::unique_ptr<core::TaskGroup> tasks_;
  netpolicy::RelayPortRegistry ports_;
  ChunkTable chunks_;
  std::vector<std::function<void()>> stops_;
  std::uint16_t port_ = 0;
};

TEST_F(SyncServerTest, AnswersCheckTokenAndMethodInTheirOrder) {
  startServer();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // A hex string like the real token but with another value, so a refusal rests on the value and
  // not on the form.
  const std::string bad = "ffffffffffffffffffffffffffffffff";
  // Pairing a bad token with a wrong method shows which check runs first: POST on health answers
  // 405, DELETE on file answers 403. "..data" is refused although it is an ordinary name, and
  // 268435457 is one more than 256 MiB (268435456).
  const std::vector<Case> cases = {
      // health and list look at the method first
      {"GET", target("health", "", bad), 403, "forbidden\n"},
      {"GET", target("health", "", ""), 403, "forbidden\n"},
      {"POST", target("health", "", bad), 405, "method not allowed\n"},
      {"POST", target("health", ""), 405, "method not allowed\n"},
      {"GET", target("list", "", bad), 403, "forbidden\n"},
      {"PUT", target("list", "", bad), 405, "method not allowed\n"},
      // file and chunk look at the token first
      {"DELETE", target("file", "path=a.txt", bad), 403, "forbidden\n"},
      {"DELETE", target("file", "path=a.txt"), 405, "method not allowed\n"},
      {"GET", target("file", ""), 400, "path query required\n"},
      {"PUT", target("file", "path=../etc/passwd"), 400, "path escapes workspace\n"},
      {"GET", target("file", "path=..data"), 400, "path escapes workspace\n"},
      {"GET", target("file", "path=%2F"), 400, "invalid path\n"},
      {"GET", target("file", "path=."), 400, "invalid path\n"},
      {"DELETE", target("chunk", "path=a", bad), 403, "forbidden\n"},
      {"DELETE", target("chunk", "path=a"), 405, "method not allowed\n"},
      {"PUT", target("chunk", "offset=0&total=1"), 400, "path query required\n"},
      {"PUT", target("chunk", "path=a&offset=-1&total=1"), 400, "invalid offset\n"},
      {"PUT", target("chunk", "path=a&offset=x&total=1"), 400, "invalid offset\n"},
      {"PUT", target("chunk", "path=a&total=1"), 400, "invalid offset\n"},
      {"PUT", target("chunk", "path=a&offset=0&total=0"), 400, "invalid total\n"},
      {"PUT", target("chunk", "path=a&offset=0&total=268435457"), 400, "invalid total\n"},
      {"PUT", target("chunk", "path=../a&offset=0&total=1"), 400, "path escapes workspace\n"},
      // only the first token counts
      {"GET", "/workspace/job-1/health?token=" + bad + "&token=" + kToken, 403, "forbidden\n"},
      {"GET", "/workspace/job-1/health?token=" + std::string(kToken) + "&token=" + bad, 200,
       "{\"ok\":true}"},
      // the router
      {"GET", "/workspace/job-1/other?token=" + std::string(kToken), 404, "not found\n"},
      {"GET", "/workspace/job-2/health?token=" + std::string(kToken), 404, "not found\n"},
      {"GET", "/workspace/job-1?token=" + std::string(kToken), 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    const Reply got = testing::send(port_, r);
    // When no answer arrives the status stays 0, and the error text tells why.
    EXPECT_EQ(got.status, c.status) << got.error;
    EXPECT_EQ(got.body, c.body);
  }
  // Nothing reached the container.
  EXPECT_EQ(files_->writes(), 0);
}

TEST_F(SyncServerTest, HealthAndAnEmptyListing) {
  startServer();
  const Reply health = call("GET", "health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, "{\"ok\":true}");
  const Reply list = call("GET", "list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("content-type"), "application/json");
  // The workspace does contain the folder "dir", but FolderFiles lists regular files only. An
  // empty listing is null and not [].
  EXPECT_EQ(list.body, "{\"files\":null}\n");

  // One connection carries several requests.
  const int fd = testing::connectLoopback(port_);
  ASSERT_GE(fd, 0);
  // These requests are written by hand because testing::send asks for "Connection: close" and
  // opens a new socket each time.
  for (const char* route : {"health", "list", "health"}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(
        testing::sendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target(route, ""))));
    // readReply drops whatever follows the declared body, so each answer is read before the next
    // request goes out.
    const Reply r = testing::readReply(fd);
    EXPECT_EQ(r.status, 200) << r.error;
    // header() gives an empty string for a missing name, so this expects that the server does not
    // announce a close.
    EXPECT_EQ(r.header("connection"), "");
  }
  ::close(fd);
}

TEST_F(SyncServerTest, WholeFilesGoInAndComeOutUnchanged) {
  startServer();
  std::string binary;
  // Covers the byte values 0 to 250, including NUL, CR and LF, which text handling would damage.
  // The period of 251 is not a power of two, so a block of such a size out of place would show.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i % 251);
  EXPECT_EQ(call("PUT", "file", "path=dir/a%20b.txt", binary).status, 204);
  EXPECT_EQ(testing::readHostFile(hostFile("dir/a b.txt")), binary);
  // Names the same file in another spelling: the leading slash is dropped, and "+" decodes to a
  // space just as %20 does.
  const Reply back = call("GET", "file", "path=%2Fdir%2Fa+b.txt");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.header("content-type"), "application/octet-stream");
  EXPECT_EQ(back.body, binary);

  // A Windows-style path lands in the folder it names; an empty file is a file.
  EXPECT_EQ(call("PUT", "file", "path=dir%5Cempty.txt", "").status, 204);
  EXPECT_TRUE(fs::is_regular_file(hostFile("dir/empty.txt")));
  EXPECT_EQ(call("GET", "file", "path=dir/empty.txt").body, "");

  const Reply list = call("GET", "list");
  EXPECT_EQ(list.status, 200);
  // Looks for fragments because the directory iterator promises no order and the modification
  // times vary.
  EXPECT_NE(list.body.find("\"path\":\"dir/a b.txt\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"size\":70000"), std::string::npos) << list.body;

  // The folder must exist; a missing file cannot be read.
  const Reply missing_dir = call("PUT", "file", "path=nope/x.txt", "data");
  // FolderFiles reports "not found" for the missing folder too, but the server answers a failed
  // write with 500 and a failed read with 404.
  EXPECT_EQ(missing_dir.status, 500);
  EXPECT_EQ(missing_dir.body, "write failed\n");
  const Reply missing = call("GET", "file", "path=nope.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "read failed\n");
}

TEST_F(SyncServerTest, WholeFileOfExactlyTheLimitIsAcceptedOneByteMoreIsNot) {
  startServer();
  Request exact;
  exact.method = "PUT";
  exact.target = target("file", "path=max.bin");
  exact.pieces = testing::patternPieces(kMaxFileBytes, 3);
  // With a declared length the pieces go out as a plain body; without one, send would switch to
  // chunked encoding.
  exact.content_length = kMaxFileBytes;
  const Reply accepted = testing::send(port_, exact);
  EXPECT_EQ(accepted.status, 204) << accepted.body << accepted.error;
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("max.bin"), kMaxFileBytes, 3));

  // Declared too large: refused before a byte is read (the client waits for 100 Continue).
  Request declared;
  declared.method = "PUT";
  declared.target = target("file", "path=over.bin");
  declared.content_length = kMaxFileBytes + 1;
  // Makes send wait up to 2 s for an answer before the body. If a final answer comes instead of
  // 100, send returns it and no piece is produced.
  declared.expect_continue = true;
  declared.pieces = testing::patternPieces(kMaxFileBytes + 1, 4);
  Reply refused = testing::send(port_, declared);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "file too large\n");

  // Undeclared (chunked) and too large: refused once the limit is passed.
  Request chunked;
  chunked.method = "PUT";
  chunked.target = target("file", "path=over.bin");
  // No length is declared here, so the server can notice the excess only by counting what arrives.
  chunked.pieces = testing::patternPieces(kMaxFileBytes + 1, 4, 4 * kMiB);
  refused = testing::send(port_, chunked);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "file too large\n");
  EXPECT_FALSE(fs::exists(hostFile("over.bin")));
  // The one write is that of max.bin; neither refused upload got as far as the container.
  EXPECT_EQ(files_->writes(), 1);
}

TEST_F(SyncServerTest, ChunksSentOutOfOrderLandOnceTheFileIsCovered) {
  startServer();
  constexpr std::uint64_t kTotal = 20 * kMiB;
  // The last chunk goes first, so reaching the end of the file must not count as completion. The
  // ranges in MiB are [16,20), [0,8) and [8,16), and received grows from 4 to 12 to 20.
  EXPECT_EQ(putChunk("big.bin", 16 * kMiB, 4 * kMiB, kTotal).status, 204);
  EXPECT_EQ(chunkStatus("big.bin", kTotal),
            fmt::format("{{\"complete\":false,\"received\":{},\"total\":{}}}\n", 4 * kMiB, kTotal));
  EXPECT_EQ(putChunk("big.bin", 0, 8 * kMiB, kTotal).status, 204);
  EXPECT_EQ(
      chunkStatus("big.bin", kTotal),
      fmt::format("{{\"complete\":false,\"received\":{},\"total\":{}}}\n", 12 * kMiB, kTotal));
  EXPECT_FALSE(fs::exists(hostFile("big.bin")));
  // Both chunks received so far share one file in the work folder.
  EXPECT_EQ(testing::chunkFilesIn(work_), 1u);
  EXPECT_EQ(putChunk("big.bin", 8 * kMiB, 8 * kMiB, kTotal).status, 204);
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("big.bin"), kTotal, 1));
  // The container gets one copy of the assembled file, not one per chunk.
  EXPECT_EQ(files_->writes(), 1);
  // Finalised: the upload and its file are gone.
  EXPECT_EQ(chunkStatus("big.bin", kTotal),
            fmt::format("{{\"complete\":false,\"received\":0,\"total\":{}}}\n", kTotal));
  EXPECT_EQ(testing::chunkFilesIn(work_), 0u);
  // A status query with an unreadable total reads it as 0.
  EXPECT_EQ(chunkStatus("big.bin", 0), "{\"complete\":false,\"received\":0,\"total\":0}\n");
  EXPECT_EQ(call("GET", "chunk", "path=big.bin&total=x").body,
            "{\"complete\":false,\"received\":0,\"total\":0}\n");
}

TEST_F(SyncServerTest, AnUploadWithAGapNeverLands) {
  startServer();
  EXPECT_EQ(putChunk("gap.bin", 0, 100, 300).status, 204);
  // Together with the repeat below, 100 + 100 + 100 bytes have been sent, which equals the total
  // of 300. Adding up sizes would finish the upload with [100,200) still missing.
  EXPECT_EQ(putChunk("gap.bin", 200, 100, 300).status, 204);  // ends at the total
  EXPECT_EQ(putChunk("gap.bin", 200, 100, 300).status, 204);  // and again
  EXPECT_FALSE(fs::exists(hostFile("gap.bin")));
  // The repeated range counts once, so received is 200.
  EXPECT_EQ(chunkStatus("gap.bin", 300), "{\"complete\":false,\"received\":200,\"total\":300}\n");
  EXPECT_EQ(putChunk("gap.bin", 100, 100, 300).status, 204);
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("gap.bin"), 300, 1));
}

TEST_F(SyncServerTest, AChunkWithAnotherTotalStartsTheUploadOver) {
  startServer();
  EXPECT_EQ(putChunk("f.bin", 0, 100, 300).status, 204);
  // The mismatch refuses this chunk and also discards the upload begun with total 300, as the next
  // two checks show.
  const Reply mismatch = putChunk("f.bin", 100, 100, 400);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, "total size mismatch\n");
  EXPECT_EQ(testing::chunkFilesIn(work_), 0u);
  EXPECT_EQ(chunkStatus("f.bin", 300), "{\"complete\":false,\"received\":0,\"total\":300}\n");
  // The rest of the first upload no longer completes anything.
  EXPECT_EQ(putChunk("f.bin", 100, 200, 300).status, 204);
  EXPECT_FALSE(fs::exists(hostFile("f.bin")));
  EXPECT_EQ(putChunk("f.bin", 0, 100, 300).status, 204);
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("f.bin"), 300, 1));
}

TEST_F(SyncServerTest, ChunkSizesAreCheckedAgainstTheLimitAndTheTotal) {
  startServer();
  const Reply big = putChunk("c.bin", 0, kMaxChunkBytes + 1, 20 * kMiB);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "chunk too large\n");
  // The end is what counts: 90 + 20 = 110 is past the total of 100.
  const Reply past = putChunk("c.bin", 90, 20, 100);
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, "chunk exceeds total size\n");
  // The body is empty, so the offset alone must be enough for a refusal.
  const Reply offset_past = putChunk("c.bin", 101, 0, 100);
  EXPECT_EQ(offset_past.status, 400);
  // The same checks for bodies without a declared length.
  Request r;
  r.method = "PUT";
  r.target = target("chunk", "path=c.bin&offset=90&total=100");
  // Pieces of 5 bytes from offset 90: two of them reach exactly 100, and the third passes the
  // total, so the excess appears only in mid-body.
  r.pieces = testing::patternPieces(20, 1, 5);
  const Reply chunked_past = testing::send(port_, r);
  EXPECT_EQ(chunked_past.status, 400);
  EXPECT_EQ(chunked_past.body, "chunk exceeds total size\n");
  r.target = target("chunk", fmt::format("path=c.bin&offset=0&total={}", 20 * kMiB));
  // A pattern source remembers how much it has handed out, so another request needs a new one.
  r.pieces = testing::patternPieces(kMaxChunkBytes + 1, 1);
  const Reply chunked_big = testing::send(port_, r);
  EXPECT_EQ(chunked_big.status, 413);
  // A chunk of exactly the limit is fine; none of the refused ones left an upload behind.
  EXPECT_EQ(putChunk("ok.bin", 0, kMaxChunkBytes, kMaxChunkBytes).status, 204);
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("ok.bin"), kMaxChunkBytes, 1));
  // Uploads that were refused and uploads that are finished must both leave the table empty.
  EXPECT_EQ(chunks_.size(), 0u);
  EXPECT_EQ(testing::chunkFilesIn(work_), 0u);
}

TEST_F(SyncServerTest, ConcurrentChunksOfOneUploadLandOnce) {
  startServer();
  constexpr int kChunks = 24;
  constexpr std::uint64_t kChunk = 256 * 1024;
  constexpr std::uint64_t kTotal = kChunks * kChunk;
  std::vector<std::thread> senders;
  // The sender threads count here instead of using gtest macros; the checks run on the test thread
  // after the joins.
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      // Deals out the 24 indices without overlap, from high to low: thread 0 sends 23, 17, 11, 5
      // and thread 5 sends 18, 12, 6, 0.
      for (int i = kChunks - 1 - t; i >= 0; i -= 6) {
        if (putChunk("par.bin", static_cast<std::uint64_t>(i) * kChunk, kChunk, kTotal, 9).status ==
            204) {
          ok.fetch_add(1);
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(ok.load(), kChunks);
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("par.bin"), kTotal, 9));
  // Chunks that arrive together may both seem to complete the file, yet it must be copied exactly
  // once.
  EXPECT_EQ(files_->writes(), 1);
  EXPECT_EQ(testing::chunkFilesIn(work_), 0u);
}

TEST_F(SyncServerTest, AFailedFinaliseKeepsTheUploadForARetry) {
  startServer();
  EXPECT_EQ(putChunk("r.bin", 0, 50, 100).status, 204);
  // Set before the chunk that completes the upload, because that request is the one that copies
  // the file to the container.
  files_->failNextWrites(1);
  const Reply failed = putChunk("r.bin", 50, 50, 100);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "write failed\n");
  // "complete" means that all bytes are present, not that the file has landed. The upload stays
  // pending after the failed copy.
  EXPECT_EQ(chunkStatus("r.bin", 100), "{\"complete\":true,\"received\":100,\"total\":100}\n");
  // Sending a chunk again adds no bytes, but it finds the upload covered and so tries the copy
  // once more.
  EXPECT_EQ(putChunk("r.bin", 50, 50, 100).status, 204);
  EXPECT_TRUE(testing::fileHoldsPattern(hostFile("r.bin"), 100, 1));
  // The injected failure counts as a write as well, hence 2.
  EXPECT_EQ(files_->writes(), 2);
}

TEST_F(SyncServerTest, StopReleasesThePortClosesAndDeletesPendingChunks) {
  const SyncServer server = startServer();
  ASSERT_EQ(ports_.registrations(port_), 1u);
  // Ten of 100 bytes leave the upload pending, so stop has a chunk file and a table entry to
  // remove.
  EXPECT_EQ(putChunk("p.bin", 0, 10, 100).status, 204);
  ASSERT_EQ(testing::chunkFilesIn(work_), 1u);
  server.stop();
  // These effects are checked without waiting, so they must be done when stop returns. The
  // listening socket may close a little later, which is why that check polls.
  EXPECT_EQ(ports_.registrations(port_), 0u);
  EXPECT_EQ(testing::chunkFilesIn(work_), 0u);
  EXPECT_EQ(chunks_.size(), 0u);
  EXPECT_TRUE(testing::eventually([&] { return testing::connectLoopback(port_) < 0; }));
  // Stop must bear repeated calls, since TearDown calls it again for this server.
  server.stop();  // harmless
  EXPECT_TRUE(tasks_->waitIdleBlocking(5s));
}

TEST_F(SyncServerTest, TheTimeToLiveAndTheContextEndStopTheServer) {
  SyncOptions o = options();
  // Long enough to send one chunk before the server ends by itself.
  o.ttl = 300ms;
  startServer(std::move(o));
  // Copied because the second startServer below overwrites port_.
  const std::uint16_t ttl_port = port_;
  EXPECT_EQ(putChunk("t.bin", 0, 10, 100).status, 204);
  EXPECT_TRUE(testing::eventually([&] { return ports_.registrations(ttl_port) == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return testing::connectLoopback(ttl_port) < 0; }));
  EXPECT_EQ(testing::chunkFilesIn(work_), 0u);

  // The server gets a copy of this context; cancelling here must reach it through the state the
  // copies share.
  const core::Context job = core::Context().withCancel();
  startServer(options(), job);
  const std::uint16_t ctx_port = port_;
  EXPECT_EQ(call("GET", "health").status, 200);
  job.cancel();
  EXPECT_TRUE(testing::eventually([&] { return ports_.registrations(ctx_port) == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return testing::connectLoopback(ctx_port) < 0; }));
}

TEST_F(SyncServerTest, OnlyAStalledClientIsCutOff) {
  SyncOptions o = options();
  o.connection.idle_timeout = 200ms;
  // The delay is a plain field without a lock, so it is set before the server's threads can read
  // it. At 600 ms against a 200 ms limit, counting the wait for the copy as client idleness would
  // cut this request off.
  files_->delayWrites(600ms);  // the engine's part takes longer than the idle limit
  startServer(std::move(o));
  EXPECT_EQ(call("PUT", "file", "path=slow.txt", "data").status, 204);
  EXPECT_EQ(testing::readHostFile(hostFile("slow.txt")), "data");

  // A client that stops in the middle of its request is disconnected.
  const int fd = testing::connectLoopback(port_);
  ASSERT_GE(fd, 0);
  // The blank line that ends the head is missing, so the server keeps waiting for the rest of the
  // request.
  ASSERT_TRUE(testing::sendAll(fd, "GET /workspace/job-1/health HTTP/1.1\r\nHost: x\r\n"));
  char buf[64];
  // recv returns 0 on an orderly close; running into the socket's own timeout would give -1
  // instead.
  EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 0);  // closed unanswered (not the 30 s recv limit)
  ::close(fd);
}

TEST_F(SyncServerTest, SyncInfoNamesTheServer) {
  SyncOptions o = options();
  // With the token cleared, start has to supply one, and the test reads it back from info.
  o.token.clear();
  // An address from a range reserved for documentation. It appears only in the URL; the request
  // below still goes to loopback.
  o.public_host = "192.0.2.7";
  const SyncServer server = startServer(std::move(o));
  EXPECT_TRUE(std::regex_match(server.info.token, std::regex("[0-9a-f]{32}"))) << server.info.token;
  EXPECT_EQ(server.info.url, fmt::format("http://192.0.2.7:{}/workspace/job-1?token={}",
                                         server.info.port, server.info.token));
  Request r;
  // Built by hand because target() would put in kToken, which this server does not know.
  r.target = "/workspace/job-1/health?token=" + server.info.token;
  EXPECT_EQ(testing::send(port_, r).status, 200);

  // Runs beside the first server under the same job ID, and shows the defaults: the given token is
  // kept and the URL names loopback.
  const SyncServer other = startServer(options());
  EXPECT_EQ(other.info.token, kToken);
  // rfind with position 0 is a starts-with test; the port after the prefix differs from run to
  // run.
  EXPECT_EQ(other.info.url.rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(SyncServerTest, StartRefusesMissingParts) {
  struct Case {
    std::string container;
    std::string job;
    bool files;
    std::string error;
  };
  // Each case lacks exactly one part, so the message shows which check refused it. The docker
  // client is null in all three, and it is missed only where files is null too.
  const std::vector<Case> cases = {
      {"c", "j", false, "docker client is required"},
      {"", "j", true, "container ID is required"},
      {"c", "", true, "job ID is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SyncOptions o = options();
    if (!c.files) o.files = nullptr;
    auto got = testing::runOn(io_.io(), start(core::Context(), nullptr, c.container, c.job, o));
    // No stop is recorded for these calls, so a start that succeeded here would not be stopped by
    // TearDown.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace agent::workspace
