// Image pulls through the real engine: by digest from a local registry, the Docker Hub
// fallback onto mirror registries (two local docker-registry instances on 127.0.0.1, data in
// temporary directories) and the refusal of tag-only references. The engine runs with its
// HTTP(S) proxies pointed at a closed loopback port, so a Docker Hub reference fails inside
// the machine; the Hub test checks that before it pulls anything.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "docker/engine/engine.hpp"
#include "docker/image_policy.hpp"
#include "docker/image_pull.hpp"
#include "engine_test_support.hpp"

extern char** environ;

namespace agent::docker {
namespace {

using namespace std::chrono_literals;
using engine::testing::cli;
using engine::testing::freeLoopbackPort;
using engine::testing::Loop;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace log = core::log;

// The image must already be in the local engine: the suite looks it up and stops with a setup
// error if it is absent. Each pushed name is only another tag on it, so every successful pull is
// expected to return its ID.
constexpr const char* kImage = "tb-busybox:1";
constexpr const char* kRegistryBinary = "/usr/bin/docker-registry";
// Every name this suite creates contains this text; leftovers are found by it.
constexpr const char* kMarker = "orvane-pulltest";
// Searched for as part of captured log lines. The tests count these lines to tell whether a mirror
// was tried, so this must match the text the puller logs, or the checks for no retries would pass
// without proving anything.
constexpr const char* kRetryLog = "docker pull failed; retrying via alternate mirror";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line(core::trimSpace(std::string_view(text).substr(start, end - start)));
    if (!line.empty() && line.find("<none>") == std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

using LocalRegistry = engine::testing::LocalRegistryProcess;

// Collects log lines while alive.
class LogCapture {
 public:
  // The sink keeps a pointer to this object and appends under the mutex, so lines may arrive from
  // another thread while the test reads. Only lines logged after construction are seen, so where a
  // test creates the object decides what it counts.
  LogCapture() {
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink must be replaced before the members go away, or a later log line would be written
  // into a destroyed vector.
  ~LogCapture() { log::setSink({}); }
  // Returns copies, so the caller can index the result after the lock is released.
  std::vector<std::string> linesWith(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Engine, client and registries are shared by the whole suite, while each test gets its own loop.
// Problems found during suite setup are kept as text in two places: reason_ when the engine cannot
// be reached, setup_error_ when the engine answers but something else is missing. SetUp turns them
// into a skip or a failure for each test.
class EngineIntegrationImagePull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = engine::Client::fromEnvironment();
    if (!c) {
      reason_ = c.error().message();
      return;
    }
    client_ = *c;
    // A static function has no fixture object and so no loop_, hence a loop of its own.
    Loop loop;
    auto ping = loop.run(client_->ping(core::Context::background().withTimeout(5s)));
    if (!ping) {
      reason_ = ping.error().message();
      return;
    }
    // From here on the engine is known to answer. Later problems go to setup_error_, and teardown
    // may call the CLI to remove references.
    available_ = true;
    auto image =
        loop.run(client_->imageInspect(core::Context::background().withTimeout(10s), kImage));
    if (!image) {
      setup_error_ = fmt::format("image {} missing; run scripts/test-images.sh", kImage);
      return;
    }
    busybox_id_ = image->id;
    removeLeftovers();
    if (!fs::exists(kRegistryBinary)) {
      setup_error_ = fmt::format("{} missing (Debian package docker-registry)", kRegistryBinary);
      return;
    }
    if (!core::lookPath("docker")) {
      setup_error_ = "the docker CLI is missing";
      return;
    }
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/orvane-pulltest-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      setup_error_ = "mkdtemp failed";
      return;
    }
    work_dir_ = tmpl;
    // If the origin fails, the mirror is not started and its result cannot overwrite the origin's
    // message. The error text is already stored, so a plain return is enough.
    if (!startRegistry("origin", origin_) || !startRegistry("mirror", mirror_)) return;
  }

  // Also runs when setup returned early, so the steps check what was reached. The registries stop
  // before their data directory is deleted, and remove_all reports file system errors through ec
  // instead of throwing.
  static void TearDownTestSuite() {
    for (auto* r : {&origin_, &mirror_}) r->stop();
    if (available_) removeLeftovers();
    if (!work_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(work_dir_, ec);
      work_dir_.clear();
    }
    client_.reset();
  }

  // Every tag and digest reference holding the marker, from this run or an earlier one (the
  // registry ports change between runs). Only references are removed: the images stay.
  static void removeLeftovers() {
    // Cleanup is best effort: exit codes of the rmi calls are ignored, so one reference that
    // cannot be removed does not keep the others from being tried.
    auto tags = cli({"docker", "image", "ls", "--format", "{{.Repository}}:{{.Tag}}"});
    for (const auto& line : lines(tags.stdout_text)) {
      if (line.find(kMarker) != std::string::npos) cli({"docker", "rmi", line});
    }
    // Digest references need a listing of their own because the first format prints only tags. It
    // is taken after the tag pass, so it shows only what that pass left behind.
    auto digests =
        cli({"docker", "image", "ls", "--digests", "--format", "{{.Repository}}@{{.Digest}}"});
    for (const auto& line : lines(digests.stdout_text)) {
      if (line.find(kMarker) != std::string::npos && line.find("@sha256:") != std::string::npos) {
        cli({"docker", "rmi", line});
      }
    }
  }

  // The helper's message goes straight into setup_error_, where empty text means success.
  // work_dir_ must be set before this; each registry gets its own subdirectory, so an image pushed
  // to one is not in the other.
  static bool startRegistry(const std::string& name, LocalRegistry& reg) {
    setup_error_ = engine::testing::startLocalRegistry(kRegistryBinary, work_dir_ / name, reg);
    return setup_error_.empty();
  }

  void SetUp() override {
    AGENT_REQUIRE_ENGINE(available_, reason_);
    if (!setup_error_.empty()) {
      // In CI a missing prerequisite counts as a failure, so the suite cannot go unrun unnoticed;
      // elsewhere it is a skip. Both macros return from SetUp, and gtest then leaves out the test
      // body.
      if (engine::testing::underCi()) FAIL() << setup_error_;
      GTEST_SKIP() << setup_error_;
    }
  }

  // Each call starts a fresh 60 seconds, so a slow push does not use up the time of the pull after
  // it.
  core::Context ctx() const { return core::Context::background().withTimeout(60s); }

  // Pushes tb-busybox:1 as <registry>/<path>:1, removes that local tag again and returns the
  // pushed digest ("sha256:…").
  std::string push(const LocalRegistry& reg, const std::string& path) {
    std::string ref = fmt::format("{}/{}:1", reg.host(), path);
    auto tagged = cli({"docker", "tag", kImage, ref});
    // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
    // function that returns a string. Callers have to check for an empty digest instead.
    EXPECT_EQ(tagged.exit_code, 0) << tagged.stdout_text;
    auto pushed = cli({"docker", "push", ref});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.stdout_text;
    // The inspection has to come after the push, which gives the image its digest for this
    // repository, and before the rmi, which removes the name used for the lookup. The result is
    // checked only after the rmi, so the tag goes away even when the inspection failed.
    auto inspected = loop_.run(client_->imageInspect(ctx(), ref));
    cli({"docker", "rmi", ref});
    if (!inspected) {
      ADD_FAILURE() << inspected.error().message();
      return {};
    }
    std::string prefix = fmt::format("{}/{}@", reg.host(), path);
    for (const auto& d : inspected->repo_digests) {
      if (d.rfind(prefix, 0) == 0) return d.substr(prefix.size());
    }
    ADD_FAILURE() << "no digest for " << ref;
    return {};
  }

  Loop loop_;
  inline static std::shared_ptr<engine::Client> client_;
  inline static bool available_ = false;
  inline static std::string reason_ = "engine not probed";
  inline static std::string setup_error_;
  inline static std::string busybox_id_;
  inline static fs::path work_dir_;
  inline static LocalRegistry origin_;
  inline static LocalRegistry mirror_;
};

TEST_F(EngineIntegrationImagePull, DigestPullReturnsTheLocalImageIdAndReportsProgress) {
  std::string path = fmt::format("{}/busybox", kMarker);
  std::string digest = push(origin_, path);
  ASSERT_FALSE(digest.empty());
  std::string reference = fmt::format("{}/{}@{}", origin_.host(), path, digest);
  ASSERT_TRUE(validateImmutableImageReference(reference, false).has_value());

  // A mirror is configured although this pull should not need it; the empty retry log further down
  // shows that it was left alone.
  ImagePuller puller(client_, {mirror_.host()});
  std::vector<engine::PullProgress> seen;
  // The callback holds a reference to seen, which therefore has to outlive each pull that uses it.
  // Returning ok lets the pull go on.
  engine::PullCallback record = [&seen](const engine::PullProgress& p) -> core::Result<void> {
    seen.push_back(p);
    return core::ok();
  };
  LogCapture logs;
  auto local = loop_.run(puller.pullImage(ctx(), reference, record));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(*local, busybox_id_);
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.front().status, HasSubstr("Pulling from"));
  bool digest_line = false;
  // The position of the digest line in the stream is not fixed, so all entries are searched,
  // unlike the opening status, which must come first.
  for (const auto& p : seen) digest_line = digest_line || p.status == "Digest: " + digest;
  EXPECT_TRUE(digest_line);
  EXPECT_THAT(logs.linesWith(kRetryLog), ::testing::IsEmpty());

  // A failure without a retriable marker is returned as it is, even for a reference that
  // names a known mirror (which would otherwise be retried on the other mirrors).
  std::string zero = "sha256:" + std::string(64, '0');
  // The digest is well formed, so the request gets as far as the registry, which holds no such
  // manifest and answers with an error instead of refusing the connection.
  std::string unknown = fmt::format("{}/library/{}-none@{}", mirror_.host(), kMarker, zero);
  // The second mirror is a port without a listener. A wrongly started retry would therefore show
  // up in the log and in the error message.
  ImagePuller two_mirrors(client_,
                          {mirror_.host(), fmt::format("127.0.0.1:{}", freeLoopbackPort())});
  auto missing = loop_.run(two_mirrors.pullImage(ctx(), unknown, record));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), core::Errc::kNotFound);
  EXPECT_THAT(missing.error().message(), HasSubstr("manifest unknown"));
  EXPECT_THAT(missing.error().message(), Not(HasSubstr("also tried mirrors")));
  EXPECT_THAT(logs.linesWith(kRetryLog), ::testing::IsEmpty());

  // A callback error stops the pull with that error.
  engine::PullCallback refuse = [](const engine::PullProgress&) -> core::Result<void> {
    return core::fail(core::Errc::kCancelled, "stop here");
  };
  // The same reference was pulled successfully above, so the callback's refusal is the only
  // expected cause of failure here.
  auto stopped = loop_.run(puller.pullImageOnce(ctx(), reference, refuse));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stop here");
  cli({"docker", "rmi", reference});
}

TEST_F(EngineIntegrationImagePull, HubReferenceFallsBackToMirrorsAndGetsTheCanonicalTag) {
  // The Hub pull must fail inside the machine: only run when the engine's proxies are closed
  // loopback ports.
  auto proxies = cli({"docker", "info", "--format", "{{.HTTPProxy}}|{{.HTTPSProxy}}"});
  std::string proxy_text(core::trimSpace(proxies.stdout_text));
  auto bar = proxy_text.find('|');
  bool closed = proxies.exit_code == 0 && bar != std::string::npos &&
                proxy_text.substr(0, bar).find("127.0.0.1:") != std::string::npos &&
                proxy_text.substr(bar + 1).find("127.0.0.1:") != std::string::npos;
  if (!closed) {
    std::string why = "the engine's HTTP(S) proxies are not loopback ports (" + proxy_text +
                      "); a Docker Hub pull could leave the machine";
    if (engine::testing::underCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }

  std::string name = fmt::format("{}-bb", kMarker);
  // A Hub reference without a namespace belongs to "library/", and the mirror candidates below
  // carry that prefix. The image is pushed under the same path so that the mirror can serve it,
  // while the reference itself names no registry.
  std::string digest = push(mirror_, "library/" + name);
  ASSERT_FALSE(digest.empty());
  std::string reference = name + "@" + digest;
  std::string dead = fmt::format("127.0.0.1:{}", freeLoopbackPort());
  std::string dead_candidate = fmt::format("{}/library/{}@{}", dead, name, digest);
  std::string good_candidate = fmt::format("{}/library/{}@{}", mirror_.host(), name, digest);
  std::string canonical = canonicalHubTag(reference);
  // "sha256:" is 7 characters long, so substr(7, 12) takes the first 12 hex digits. A digest
  // starting "sha256:0123456789abcdef" gives the tag "orvane-0123456789ab".
  ASSERT_EQ(canonical, fmt::format("library/{}:orvane-{}", name, digest.substr(7, 12)));

  // All mirrors down: the last error plus the list of tried candidates.
  {
    std::string dead2 = fmt::format("127.0.0.1:{}", freeLoopbackPort());
    ImagePuller puller(client_, {dead, dead2});
    auto r = loop_.run(puller.pullImage(ctx(), reference));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("connection refused"));
    // The candidates are listed in the order in which the mirrors were configured, each as a full
    // reference and not just a host.
    EXPECT_THAT(r.error().message(),
                HasSubstr(fmt::format("(also tried mirrors: {}, {}/library/{}@{})", dead_candidate,
                                      dead2, name, digest)));
  }

  // The first mirror is down, the second serves the image.
  LogCapture logs;
  // The log capture begins after the case with all mirrors down, so the retries counted below
  // belong to this pull alone.
  ImagePuller puller(client_, {dead, mirror_.host()});
  auto local = loop_.run(puller.pullImage(ctx(), reference));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(*local, busybox_id_);
  auto retries = logs.linesWith(kRetryLog);
  // One line is logged for each mirror attempt, including the one that succeeds: the dead mirror
  // first, then the good one.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_THAT(retries[0], HasSubstr(dead_candidate));
  EXPECT_THAT(retries[1], HasSubstr(good_candidate));
  // The first (Hub) pull's error is what every retry line reports.
  EXPECT_THAT(retries[1], HasSubstr("dial tcp"));

  // A pull by digest creates no tag, so finding the image under the canonical name shows that
  // pullImage added it after the mirror succeeded.
  auto by_tag = loop_.run(client_->imageInspect(ctx(), canonical));
  ASSERT_TRUE(by_tag.has_value()) << by_tag.error().message();
  EXPECT_EQ(by_tag->id, busybox_id_);
  cli({"docker", "rmi", canonical});
  // The pull leaves two references behind, the canonical tag and the mirror's digest reference;
  // both are removed.
  cli({"docker", "rmi", good_candidate});
}

TEST_F(EngineIntegrationImagePull, TagOnlyReferenceIsRefusedUnlessTheDemoSwitchIsOn) {
  std::string path = fmt::format("{}/tagonly", kMarker);
  // The push leaves the tag in the registry but not in the local engine, and the steps below
  // depend on both.
  ASSERT_FALSE(push(origin_, path).empty());
  std::string reference = fmt::format("{}/{}:1", origin_.host(), path);

  ::unsetenv("ORVANE_ALLOW_MUTABLE_IMAGES");
  ::unsetenv("ORVANE_ISOLATED_DEMO");
  // Both variables were cleared first, so values inherited from the calling shell cannot let the
  // reference through.
  auto refused = validateImmutableImageReference(reference);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "container image must be pinned by @sha256 digest");
  // The tag is still unknown locally, so the validation fetched nothing and the later pull has to
  // get it from the registry.
  auto absent = loop_.run(client_->imageInspect(ctx(), reference));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code(), core::Errc::kNotFound);

  ::setenv("ORVANE_ALLOW_MUTABLE_IMAGES", "1", 1);
  ::setenv("ORVANE_ISOLATED_DEMO", "yes", 1);
  auto accepted = validateImmutableImageReference(reference);
  ::unsetenv("ORVANE_ALLOW_MUTABLE_IMAGES");
  ::unsetenv("ORVANE_ISOLATED_DEMO");
  // Checked only after the variables are cleared again. A failing ASSERT returns at once and would
  // otherwise leave the switch on for later tests in the process.
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  ImagePuller puller(client_, {});
  // The switch is off again here and the pull still has to succeed: pullImage does not apply the
  // digest rule itself, so callers must validate the reference first.
  auto local = loop_.run(puller.pullImage(ctx(), reference));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(*local, busybox_id_);
  cli({"docker", "rmi", reference});
}

}  // namespace
}  // namespace agent::docker
