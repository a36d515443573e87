// Model pull and deploy with the real downloader, cache and piece server, and the platform
// and the container stood in for by a recording environment.

#include "modelp2p/pull.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"
#include "jobs/job_table.hpp"
#include "modelp2p/cache.hpp"
#include "modelp2p/piece_server.hpp"
#include "p2p_test_support.hpp"

namespace agent::modelp2p {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;
using namespace std::chrono_literals;

// Builds a ustar archive holding one regular file: a 512-byte header, the data padded to a full
// block, and the end marker. The name is copied without a length check and must fit the 100-byte
// name field, or it would run into the mode.
std::string tarOfOne(const std::string& name, const std::string& data) {
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  // Numeric tar fields are octal text. Seven digits and the terminating zero from snprintf fill
  // the eight bytes exactly.
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Eleven octal digits and a terminating zero; 16 bytes of data, for example, become 00000000020.
  std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  // Six bytes, so the terminating zero of the magic is copied too; the version after it has none.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined over the header with its own field read as spaces. This must therefore
  // come before the sum, and every other field must be set before it.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // Read as unsigned char, so that bytes above 127 add to the sum instead of subtracting from it.
  for (unsigned char c : h) sum += c;
  // Six digits and a zero take seven bytes, which leaves the eighth as the space written above,
  // the usual form of this field.
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out += data;
  // The outer modulo matters when the data already ends on a block: 16 bytes get 496 of padding,
  // but 512 bytes get none instead of a whole extra block.
  out.append((512 - data.size() % 512) % 512, '\0');
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// Tests set the fields that steer the replies before a pull and read the recorded calls
// afterwards. Nothing here is locked, so touch the fields only while no pull is executing.
class RecordingPullEnv final : public PullEnv {
 public:
  std::map<std::string, Manifest> manifests;
  std::vector<Peer> peers;
  bool peers_fail = false;
  bool block_manifest = false;  // waits until the context ends
  // Empty means the copy succeeds; other text becomes the message of its error. command_error
  // works the same way for the commands.
  std::string copy_error;
  std::string command_error;

  struct CacheReport {
    std::string artifact_id;
    std::vector<std::int64_t> completed;
    std::string relay_url;
    std::string phase;
  };
  std::vector<CacheReport> reports;
  std::vector<std::vector<std::string>> copies;  // job, host path, target, format, name
  std::vector<std::vector<std::string>> commands;

  asio::awaitable<client::ManifestResult> getManifest(core::Context ctx,
                                                      std::string artifact_id) override {
    client::ManifestResult r;
    if (block_manifest) {
      // The sleep ends early when the context is cancelled or reaches its deadline. The reply then
      // carries the context's own error, which is how the tests tell the two endings apart.
      co_await ctx.sleep(std::chrono::hours(1));
      r.error = ctx.errOrCancelled();
      co_return r;
    }
    auto it = manifests.find(artifact_id);
    if (it == manifests.end()) {
      r.error = core::Error(core::Errc::kHttpStatus, "HTTP 404: artifact not found");
    } else {
      r.manifest = it->second;
    }
    co_return r;
  }
  asio::awaitable<core::Result<std::vector<Peer>>> getPeers(core::Context, std::string) override {
    if (peers_fail) co_return core::fail(core::Errc::kIo, "connection refused");
    co_return peers;
  }
  asio::awaitable<void> reportCache(core::Context, std::string artifact_id,
                                    std::vector<std::int64_t> completed, std::string relay_url,
                                    std::string phase) override {
    // Every report is kept, including those with an empty phase; phases() filters those out.
    reports.push_back({artifact_id, std::move(completed), relay_url, phase});
    co_return;
  }
  asio::awaitable<core::Result<void>> extract(std::string artifact_path, std::string extract_dir,
                                              std::string format) override {
    // Counts requests, not unpackings: the real function called next may find the tree filled and
    // leave it alone.
    ++extractions;
    co_return materializeExtractedDir(artifact_path, extract_dir, format);
  }
  asio::awaitable<core::Result<void>> copyToContainer(core::Context, std::string job_id,
                                                      std::string host_path, std::string target,
                                                      std::string format,
                                                      std::string name) override {
    // Recorded before the error check, so a copy that is made to fail is still listed.
    copies.push_back({job_id, host_path, target, format, name});
    if (!copy_error.empty()) co_return core::fail(core::Errc::kIo, copy_error);
    co_return core::ok();
  }
  asio::awaitable<core::Result<void>> runCommands(core::Context, std::string job_id,
                                                  std::vector<std::string> cmds) override {
    // The job id goes in front, so one row shows both the job and its commands.
    cmds.insert(cmds.begin(), job_id);
    commands.push_back(cmds);
    if (!command_error.empty()) co_return core::fail(core::Errc::kUnknown, command_error);
    co_return core::ok();
  }
  int extractions = 0;

  // Gives the named phases in the order they were reported, so a test can compare the whole
  // sequence.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      if (!r.phase.empty()) out.push_back(r.phase);
    }
    return out;
  }
};

// The server is created but does not listen; a test that needs it reachable calls listen itself.
// The cache root is set outside the fixture, so TearDown has to clear it before another test runs.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCacheRoot(cache_.path().string());
    // The trailing newline is deliberate test data: a case in FailureMessages signs with the same
    // key without it and must still be accepted.
    settings_.host_key = "puller host key\n";
    settings_.public_host = "198.51.100.7";
    // The origins run inside the test process, so downloads from private addresses have to be
    // permitted.
    settings_.download.allow_private = true;
    server_ =
        std::make_unique<PieceServer>(core::log::Logger(), "127.0.0.1:0", cache_.path().string());
  }
  void TearDown() override { setCacheRoot(""); }

  std::string key() const { return hostScopedP2pKey(settings_.host_key); }

  // Serves the data from a new origin and offers a manifest for it in pieces of 1024 bytes.
  // Publishing an id again replaces its manifest, and origins_.back() is then the newest origin.
  void publish(const std::string& id, const std::string& data, const std::string& pack = "") {
    origins_.push_back(std::make_unique<OriginServer>(io_.executor(), data));
    Manifest m = signedManifest(key(), id, data, 1024, origins_.back()->url());
    m.pack_format = pack;
    // The manifest was signed before the pack format was set, so it is signed again in its final
    // form.
    resign(m, key());
    env_.manifests[id] = m;
  }

  client::Job job(const std::string& artifact, const std::string& target = "") const {
    client::Job j;
    j.id = "job-1";
    j.action = "pull_model";
    j.artifact_id = artifact;
    j.target_path = target;
    return j;
  }

  // Blocks until the pull has ended, so callers can inspect env_ and the cache directly
  // afterwards.
  PullOutcome pull(client::Job j) {
    return core::runBlocking(runModelPullDeploy(core::Context().withTimeout(30s),
                                                core::log::Logger(), env_, server_.get(), settings_,
                                                std::move(j)));
  }

  IoThread io_;
  TempDir cache_;
  // Kept for the whole test because the manifests point at the URLs of these servers.
  std::vector<std::unique_ptr<OriginServer>> origins_;
  RecordingPullEnv env_;
  PullSettings settings_;
  std::unique_ptr<PieceServer> server_;
};

TEST_F(PullTest, WithoutTargetOnlyFillsTheCache) {
  const std::string data = patternBytes(3000);
  publish("m1", data);
  const PullOutcome out = pull(job("m1"));
  EXPECT_EQ(out.status, "deploy_exec_done");
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(readFile(cache_.path() / "m1" / "artifact.bin"), data);
  EXPECT_TRUE(env_.copies.empty());
  // Phases belong to unpacking and copying, and without a target path neither takes place.
  EXPECT_TRUE(env_.phases().empty());
  ASSERT_FALSE(env_.reports.empty());
  // 3000 bytes in pieces of 1024 make three pieces, the last of 952 bytes; the final report must
  // list them all.
  EXPECT_THAT(env_.reports.back().completed, ElementsAre(0, 1, 2));
  // The host comes from the settings and the port from the bind address, which is still 0 because
  // the server is not listening yet.
  EXPECT_EQ(env_.reports.back().relay_url, "http://198.51.100.7:0");
  // Registered: peers can fetch it now.
  ASSERT_TRUE(server_->listen(io_.executor()));
  server_->setAuth(key(), "host-1");
  EXPECT_EQ(server_->reconcileLocalCache().first, 1);
}

TEST_F(PullTest, SingleFileCopiedWithFollowUpCommands) {
  publish("m2", "weights");
  client::Job j = job("m2", "/workspace/models/");
  j.post_start_cmds = std::vector<std::string>{"ls /workspace/models"};
  const PullOutcome out = pull(j);
  EXPECT_EQ(out.status, "deploy_exec_done") << out.error;
  ASSERT_EQ(env_.copies.size(), 1u);
  // The target reaches the copy with its trailing slash intact, and an artifact without a pack
  // format is copied as "single".
  EXPECT_THAT(env_.copies[0], ElementsAre("job-1", (cache_.path() / "m2" / "artifact.bin").string(),
                                          "/workspace/models/", "single", "org/m2"));
  EXPECT_THAT(env_.phases(), ElementsAre("copying"));
  EXPECT_THAT(env_.commands, ElementsAre(ElementsAre("job-1", "ls /workspace/models")));
}

TEST_F(PullTest, ArchiveUnpackedOnceOnTheHostAndCopiedAsDirectory) {
  // The archive is a 512-byte header, 16 bytes of data with 496 of padding and a 1024-byte end
  // marker: 2048 bytes, hence exactly two pieces.
  publish("m3", tarOfOne("w/weights.bin", "archived weights"), "tar");
  const PullOutcome first = pull(job("m3", "/workspace/models"));
  EXPECT_EQ(first.status, "deploy_exec_done") << first.error;
  const fs::path extracted = cache_.path() / "m3" / "extracted";
  EXPECT_EQ(readFile(extracted / "w" / "weights.bin"), "archived weights");
  EXPECT_THAT(env_.phases(), ElementsAre("extracting", "copying"));
  ASSERT_EQ(env_.copies.size(), 1u);
  EXPECT_EQ(env_.copies[0][1], extracted.string());
  // Once unpacked, the artifact is copied as a directory, no longer under its pack format "tar".
  EXPECT_EQ(env_.copies[0][3], "dir");
  EXPECT_EQ(server_->registeredExtracted("m3").value_or(""), extracted.string());

  // The second pull reuses the filled tree untouched, and the cached pieces.
  const std::size_t fetched = origins_.back()->count();
  EXPECT_EQ(fetched, 2u);  // the archive is two pieces
  // The archive holds no such file, so building the tree afresh would lose it.
  writeFile(extracted / "marker", "kept");
  const PullOutcome second = pull(job("m3", "/workspace/models"));
  EXPECT_EQ(second.status, "deploy_exec_done") << second.error;
  EXPECT_EQ(readFile(extracted / "marker"), "kept");
  EXPECT_EQ(env_.copies.size(), 2u);
  EXPECT_EQ(origins_.back()->count(), fetched);
  EXPECT_EQ(env_.extractions, 2);  // asked twice, unpacked once (the marker survived)
}

// The rows share env_ and run in order, each on the state the last one left. The manifest
// re-signed for another host stays refused until the copy row signs it properly again, so the rows
// cannot be reordered freely.
TEST_F(PullTest, FailureMessages) {
  publish("m4", "four");
  struct Case {
    const char* name;
    std::function<void(RecordingPullEnv&, client::Job&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no artifact", [](RecordingPullEnv&, client::Job& j) { j.artifact_id.clear(); },
       "missing artifact_id"},
      {"unsafe artifact", [](RecordingPullEnv&, client::Job& j) { j.artifact_id = "../m4"; },
       "invalid artifact_id"},
      {"unknown artifact", [](RecordingPullEnv&, client::Job& j) { j.artifact_id = "nope"; },
       "fetch manifest: HTTP 404: artifact not found"},
      {"manifest of another artifact",
       [](RecordingPullEnv& e, client::Job& j) {
         j.artifact_id = "other";
         // The copied manifest still names m4, so it disagrees with the job's artifact id although
         // its signature is good.
         e.manifests["other"] = e.manifests["m4"];
       },
       "manifest artifact_id does not match the job"},
      {"signed for another host",
       [](RecordingPullEnv& e, client::Job&) {
         resign(e.manifests["m4"], hostScopedP2pKey("someone else"));
       },
       "download artifact: manifest signature: invalid manifest signature"},
      {"copy fails",
       [](RecordingPullEnv& e, client::Job& j) {
         // Signed without the newline that the fixture's key ends with. The pull gets past the
         // signature and on to the copy, so that newline makes no difference to the derived key.
         resign(e.manifests["m4"], hostScopedP2pKey("puller host key"));
         j.target_path = "/workspace/m";
         e.copy_error = "job not running: job-1";
       },
       "copy to container: job not running: job-1"},
      {"commands fail",
       [](RecordingPullEnv& e, client::Job& j) {
         e.copy_error.clear();
         // This job has no target path, which shows that the commands run even when nothing is
         // copied.
         j.post_start_cmds = std::vector<std::string>{"false"};
         e.command_error = "command failed (exit 1): ";
       },
       "post_start_cmds: command failed (exit 1): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is fresh for every row; only env_ carries over.
    client::Job j = job("m4");
    c.setup(env_, j);
    const PullOutcome out = pull(j);
    EXPECT_EQ(out.status, "deploy_exec_failed");
    EXPECT_EQ(out.error, c.error);
  }
  // A peer list that cannot be had only narrows the pull to the origin.
  env_.peers_fail = true;
  env_.command_error.clear();
  EXPECT_EQ(pull(job("m4")).status, "deploy_exec_done");
  // The mismatched manifest was refused before anything was created in the cache under the job's
  // id.
  EXPECT_FALSE(fs::exists(cache_.path() / "other"));
}

// The action under the supervisor's rules: supersession, re-listing, deadline, final report.
class RecordingSink final : public jobs::StatusSink {
 public:
  asio::awaitable<core::Result<void>> send(core::Context, client::JobStatusUpdate u) override {
    updates.push_back(std::move(u));
    co_return core::ok();
  }
  std::vector<client::JobStatusUpdate> updates;
};

// Runs pulls through the registered action instead of calling them directly, so claims in the job
// table and reports through the sink come into play. registerWith must run before an action is
// looked up.
class PullActionTest : public PullTest {
 protected:
  void registerWith(std::chrono::nanoseconds deadline) {
    // env_ belongs to the fixture, so the shared pointer gets a deleter that does nothing. These
    // pulls run without a piece server.
    registerPullAction(actions_, &table_, std::shared_ptr<PullEnv>(&env_, [](PullEnv*) {}), nullptr,
                       settings_, deadline);
  }
  // Runs the job's action to its end.
  void runOne(const client::Job& j) {
    jobs::JobAction* action = actions_.find(j);
    // This assertion returns only from runOne; the calling test goes on.
    ASSERT_NE(action, nullptr);
    core::runBlocking(
        action->run(core::Context::background().withCancel(), j, jobs::CycleFacts{}, reporter_));
  }

  jobs::ActionTable actions_;
  jobs::JobTable table_;
  RecordingSink sink_;
  // Holds pointers to the sink and the table, so it is declared after them and destroyed before
  // them.
  jobs::JobReporter reporter_{&sink_, &table_};
};

TEST_F(PullActionTest, NewerPullSupersedesSameJobIsNotRestarted) {
  registerWith(kPullDeadline);
  env_.block_manifest = true;
  client::Job first = job("m5");
  first.pull_id = "p-1";
  first.id = "job-a";
  client::Job again = first;  // the same job listed on the next poll
  client::Job newer = first;
  newer.id = "job-b";
  newer.action = "exec_cmds";  // a model exec_cmds of the same pull
  // A context polled by hand on the test's own thread fixes the order: each job runs until it
  // waits for its manifest before the next one starts.
  asio::io_context io;
  for (const client::Job& j : {first, again, newer}) {
    // The test never cancels these contexts itself, so the first job can only end because the
    // newer one displaced it.
    core::Context ctx = core::Context::background().withCancel();
    asio::co_spawn(io, actions_.find(j)->run(ctx, j, jobs::CycleFacts{}, reporter_),
                   asio::detached);
    // Runs what is ready without waiting for the hour-long sleep. In the third round this also
    // carries the cancelled first job through to its report.
    io.poll();
  }
  // The first was cancelled by the newer one and has reported; the newer holds the key.
  ASSERT_EQ(sink_.updates.size(), 1u);
  EXPECT_EQ(sink_.updates[0].job_id, "job-a");
  EXPECT_EQ(sink_.updates[0].status, "deploy_exec_failed");
  // The step's own error wins over the fixed cancellation text.
  EXPECT_EQ(sink_.updates[0].error_message, "fetch manifest: context canceled");
  EXPECT_EQ(sink_.updates[0].connection_info.at("pull_id").as_string(), "p-1");
  EXPECT_EQ(sink_.updates[0].connection_info.at("artifact_id").as_string(), "m5");
  EXPECT_TRUE(table_.claimed("pull_model_p-1"));
  // A stop of the newer job cancels its pull through the job table; the key goes with it.
  table_.cancelJob("job-b");
  // Returns once every pull has finished, which is soon, since the last sleep has been cancelled.
  io.run();
  // One report each from job-a and job-b: the repeated listing of job-a produced none of its own.
  ASSERT_EQ(sink_.updates.size(), 2u);
  EXPECT_EQ(sink_.updates[1].job_id, "job-b");
  EXPECT_EQ(sink_.updates[1].error_message, "fetch manifest: context canceled");
  EXPECT_FALSE(table_.claimed("pull_model_p-1"));
}

TEST_F(PullActionTest, DeadlineAndSuccessReports) {
  // The deadline also holds for the second, successful run below, which has to finish within it.
  registerWith(200ms);
  env_.block_manifest = true;
  runOne(job("m6"));
  ASSERT_EQ(sink_.updates.size(), 1u);
  EXPECT_EQ(sink_.updates[0].status, "deploy_exec_failed");
  EXPECT_EQ(sink_.updates[0].error_message, "fetch manifest: context deadline exceeded");
  // Without a pull id the key is built from the job id. It must be free again here, or the second
  // run of the same job would be taken for a repeat.
  EXPECT_FALSE(table_.claimed("pull_model_job-1"));

  env_.block_manifest = false;
  publish("m6", "six");
  runOne(job("m6"));
  ASSERT_EQ(sink_.updates.size(), 2u);
  EXPECT_EQ(sink_.updates[1].status, "deploy_exec_done");
  EXPECT_EQ(sink_.updates[1].error_message, "");

  // A pull without a message of its own gets the fixed text of how its context ended; one
  // with a message keeps it.
  core::Context ended = core::Context().withCancel();
  ended.cancel();
  core::Context expired = core::Context().withTimeout(1ms);
  while (!expired.done()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finalPullOutcome({"deploy_exec_failed", ""}, ended).error, kPullCancelledMessage);
  EXPECT_EQ(finalPullOutcome({"", ""}, expired).error, kPullTimeoutMessage);
  // An empty status becomes a failure when the context has ended; with a live context, as in the
  // next check, the error stays empty.
  EXPECT_EQ(finalPullOutcome({"", ""}, expired).status, "deploy_exec_failed");
  EXPECT_EQ(finalPullOutcome({"", ""}, core::Context()).error, "");
  EXPECT_EQ(finalPullOutcome({"deploy_exec_failed", "copy to container: x"}, ended).error,
            "copy to container: x");
  // A pull that finished keeps its success even if its context was cancelled.
  EXPECT_EQ(finalPullOutcome({"deploy_exec_done", ""}, ended).status, "deploy_exec_done");
}

}  // namespace
}  // namespace agent::modelp2p
