// Image pull, inspect, tag and remove against the real engine and a local registry
// (/usr/bin/docker-registry on 127.0.0.1:<free port>, with its own configuration in a temporary
// directory). Images are pushed with the docker CLI (our client has no push).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "docker/engine/engine.hpp"
#include "engine_test_support.hpp"

extern char** environ;

namespace agent::docker::engine {
namespace {

using namespace std::chrono_literals;
using testing::cli;
using testing::freeLoopbackPort;
using ::testing::HasSubstr;
using testing::Loop;
namespace fs = std::filesystem;

constexpr const char* kImage = "tb-busybox:1";
constexpr const char* kRegistry = "/usr/bin/docker-registry";
constexpr const char* kRepoPrefix = "orvane-enginetest";
constexpr const char* kLabel = "orvane.test.engine";

// The client, the registry process and the findings of the setup are static, so one registry
// serves all tests of the suite. Each test gets its own loop_. Tests share the registry's storage,
// so each pushes under a repository name of its own.
class EngineIntegrationRegistry : public ::testing::Test {
 protected:
  // Runs once and records problems instead of failing. An engine that can't be reached leaves
  // available_ false with the cause in reason_; a problem after that point goes to setup_error_.
  // SetUp turns both into a skip or a failure for each test.
  static void SetUpTestSuite() {
    run_id_ = testing::newRunId();
    auto c = Client::fromEnvironment();
    if (!c) {
      reason_ = c.error().message();
      return;
    }
    client_ = *c;
    Loop loop;
    auto ping = loop.run(client_->ping(Context::background().withTimeout(5s)));
    if (!ping) {
      reason_ = ping.error().message();
      return;
    }
    // Set before the image check, so that teardown cleans up labelled images even when a later
    // step of the setup stops early.
    available_ = true;
    auto image = loop.run(client_->imageInspect(Context::background().withTimeout(10s), kImage));
    if (!image) {
      setup_error_ = fmt::format("image {} missing; run scripts/test-images.sh", kImage);
      return;
    }
    busybox_id_ = image->id;
    // Done before the new registry starts, while no image of this run exists yet: the removal
    // makes no difference between runs.
    removeLeftoverImages();
    if (!fs::exists(kRegistry)) {
      setup_error_ = fmt::format("{} missing (Debian package docker-registry)", kRegistry);
      return;
    }
    if (!core::lookPath("docker")) {
      setup_error_ = "the docker CLI is missing";
      return;
    }
    startRegistry();
  }

  static void TearDownTestSuite() {
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    // Waiting after SIGTERM reaps the child and makes sure it no longer writes into the directory
    // removed below.
    if (registry_pid_ > 0) {
      ::kill(registry_pid_, SIGTERM);
      int status = 0;
      ::waitpid(registry_pid_, &status, 0);
      registry_pid_ = -1;
    }
    if (available_) removeLeftoverImages();
    if (!work_dir_.empty()) {
      // The error_code overload keeps a failed removal from throwing out of the teardown.
      std::error_code ec;
      fs::remove_all(work_dir_, ec);
    }
    client_.reset();
  }

  // Every reference under <registry>/orvane-enginetest/ and every image carrying the label,
  // from this run or earlier ones: the registry ports change between runs.
  static void removeLeftoverImages() {
    // First pass: names with a tag. The slash before the prefix restricts the match to a path
    // component after the registry's host and port. Results of the rmi calls are ignored, since
    // cleanup is best effort.
    auto refs = cli({"docker", "image", "ls", "--format", "{{.Repository}}:{{.Tag}}"});
    for (const auto& line : splitLines(refs.stdout_text)) {
      if (line.find(std::string("/") + kRepoPrefix + "/") != std::string::npos) {
        cli({"docker", "rmi", line});
      }
    }
    auto digests =
        cli({"docker", "image", "ls", "--digests", "--format", "{{.Repository}}@{{.Digest}}"});
    for (const auto& line : splitLines(digests.stdout_text)) {
      if (line.find(std::string("/") + kRepoPrefix + "/") != std::string::npos &&
          line.find("@sha256:") != std::string::npos) {
        cli({"docker", "rmi", line});
      }
    }
    auto labelled =
        cli({"docker", "image", "ls", "-q", "--filter", std::string("label=") + kLabel});
    // Removal by id needs -f when several names point to the same image. An id may be listed more
    // than once; the repeated rmi then fails without effect.
    for (const auto& id : splitLines(labelled.stdout_text)) cli({"docker", "rmi", "-f", id});
  }

  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      // The last line may lack a newline; it then runs to the end of the text, and start moves
      // past the end and stops the loop.
      if (end == std::string::npos) end = text.size();
      std::string line(core::trimSpace(std::string_view(text).substr(start, end - start)));
      if (!line.empty() && line.find("<none>") == std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  static void startRegistry() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/orvane-enginetest-registry-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      setup_error_ = "mkdtemp failed";
      return;
    }
    work_dir_ = tmpl;
    // The pid and port are copied whatever the helper reports, so that teardown can stop a process
    // even if the start ended with an error text.
    testing::LocalRegistryProcess reg;
    setup_error_ = testing::startLocalRegistry(kRegistry, work_dir_, reg);
    registry_pid_ = reg.pid;
    port_ = reg.port;
  }

  void SetUp() override {
    AGENT_REQUIRE_ENGINE(available_, reason_);
    // A broken setup is a failure under CI, where the tools are expected, and a skip on other
    // machines. FAIL returns from SetUp, so the skip below isn't reached.
    if (!setup_error_.empty()) {
      if (testing::underCi()) FAIL() << setup_error_;
      GTEST_SKIP() << setup_error_;
    }
  }

  Context ctx() const { return Context::background().withTimeout(60s); }
  std::string registry() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string repo(std::string_view name) const {
    return fmt::format("{}/{}/{}", registry(), kRepoPrefix, name);
  }

  // Pushes `image` as repo(name):1 and returns the pushed digest ("sha256:…").
  std::string push(const std::string& image, std::string_view name) {
    std::string ref = repo(name) + ":1";
    // The tag comes first because docker push takes the destination registry from the image name
    // itself.
    auto tagged = loop_.run(client_->imageTag(ctx(), image, ref));
    EXPECT_TRUE(tagged.has_value()) << (tagged ? "" : tagged.error().message());
    auto pushed = cli({"docker", "push", ref});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.stdout_text;
    auto inspected = loop_.run(client_->imageInspect(ctx(), ref));
    if (!inspected) {
      ADD_FAILURE() << inspected.error().message();
      return {};
    }
    for (const auto& d : inspected->repo_digests) {
      if (d.rfind(repo(name) + "@", 0) == 0) return d.substr(d.find('@') + 1);
    }
    ADD_FAILURE() << "no digest for " << ref;
    return {};
  }

  // A one-layer image of its own (random content), labelled, for pulls that really download.
  std::string importUnique(std::string_view name) {
    fs::path root = work_dir_ / fmt::format("root-{}", name);
    fs::create_directories(root);
    std::random_device rd;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before tar reads it. The random number makes the layer differ from those of other runs.
    std::ofstream(root / "unique.txt") << run_id_ << "-" << rd() << "\n";
    std::string ref = repo(name) + ":src";
    // A shell is needed for the pipe. The exit code checked below is that of docker import, the
    // last command in it. The label lets removeLeftoverImages find the image even after its names
    // are gone.
    auto imported = cli({"sh", "-c",
                         fmt::format("tar -C '{}' -c . | docker import -c 'LABEL {}={}' - '{}'",
                                     root.string(), kLabel, run_id_, ref)});
    EXPECT_EQ(imported.exit_code, 0) << imported.stdout_text;
    return ref;
  }

  inline static std::shared_ptr<Client> client_;
  inline static bool available_ = false;
  inline static std::string reason_ = "engine not probed";
  inline static std::string setup_error_;
  inline static std::string run_id_;
  inline static std::string busybox_id_;
  inline static fs::path work_dir_;
  inline static std::uint16_t port_ = 0;
  inline static pid_t registry_pid_ = -1;
  Loop loop_;
};

TEST_F(EngineIntegrationRegistry, PullByDigestReportsProgressAndResolvesTheImage) {
  std::string src = importUnique("fresh");
  std::string digest = push(src, "fresh");
  ASSERT_FALSE(digest.empty());
  // The id must be read while the name still resolves. It serves twice: to remove the image with
  // all its names, and later to prove that the pull brought back the same one.
  std::string src_id = loop_.run(client_->imageInspect(ctx(), src)).value().id;
  // Remove every local name of the image so that the pull downloads it again.
  ASSERT_TRUE(loop_.run(client_->imageRemove(ctx(), src_id, true)).has_value());

  std::vector<PullProgress> seen;
  PullCallback record = [&seen](const PullProgress& p) -> Result<void> {
    seen.push_back(p);
    return core::ok();
  };
  std::string by_digest = repo("fresh") + "@" + digest;
  auto pulled = loop_.run(client_->imagePull(ctx(), by_digest, record));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.front().status, HasSubstr("Pulling from"));
  // "Pull complete" appears for a layer that was fetched; a layer still present locally would be
  // reported differently. So layer_done also confirms that the removal above worked.
  bool layer_done = false, digest_line = false;
  for (const auto& p : seen) {
    EXPECT_TRUE(p.error.empty());
    if (p.status == "Pull complete") layer_done = true;
    if (p.status == "Digest: " + digest) digest_line = true;
  }
  EXPECT_TRUE(layer_done);
  EXPECT_TRUE(digest_line);
  EXPECT_THAT(seen.back().status, HasSubstr("Status: Downloaded newer image for"));

  auto image = loop_.run(client_->imageInspect(ctx(), by_digest));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->id, src_id);
  // A pull by digest records no tag, so the image is known by its repo digest alone until imageTag
  // gives it a name.
  EXPECT_TRUE(image->repo_tags.empty());
  EXPECT_THAT(image->repo_digests, ::testing::Contains(by_digest));

  // Tag: the image answers to the new name.
  std::string tagged = repo("fresh") + ":orvane-" + digest.substr(7, 12);
  // substr(7, 12) skips the seven characters of "sha256:" and takes twelve hex digits, because a
  // colon isn't allowed inside a tag.
  ASSERT_TRUE(loop_.run(client_->imageTag(ctx(), image->id, tagged)).has_value());
  auto by_tag = loop_.run(client_->imageInspect(ctx(), tagged));
  ASSERT_TRUE(by_tag.has_value());
  EXPECT_EQ(by_tag->id, src_id);
  EXPECT_THAT(by_tag->repo_tags, ::testing::Contains(tagged));

  // A second pull of the same digest finds it up to date.
  seen.clear();
  ASSERT_TRUE(loop_.run(client_->imagePull(ctx(), by_digest, record)).has_value());
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.back().status, HasSubstr("Image is up to date"));
}

TEST_F(EngineIntegrationRegistry, PullFailuresCarryTheEngineText) {
  std::string digest = push(kImage, "busybox");
  ASSERT_FALSE(digest.empty());
  // A digest of valid form that matches no manifest, so the request gets as far as the registry
  // instead of failing as a bad reference.
  std::string zero = "sha256:" + std::string(64, '0');
  struct Case {
    std::string reference;
    core::Errc code;
    std::string text;
  };
  // The cases fail at different stages: an unknown manifest in a known repository, an unknown
  // repository, a reference that doesn't parse, and a free port where nobody listens. The last one
  // shows that a registry that can't be reached is told apart from one without the image.
  std::vector<Case> cases = {
      {repo("busybox") + "@" + zero, core::Errc::kNotFound, "manifest unknown"},
      {repo("nothing-here") + "@" + digest, core::Errc::kNotFound, "not found"},
      {repo("busybox") + "@sha256:abc", core::Errc::kInvalidArgument, "invalid reference format"},
      {fmt::format("127.0.0.1:{}/{}/x@{}", freeLoopbackPort(), kRepoPrefix, digest),
       core::Errc::kHttpStatus, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    PullCallback none;
    auto r = loop_.run(client_->imagePull(ctx(), c.reference, none));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
  }
}

TEST_F(EngineIntegrationRegistry, ErrorObjectInTheStreamEndsThePull) {
  std::string src = importUnique("broken");
  std::string digest = push(src, "broken");
  ASSERT_FALSE(digest.empty());
  std::string src_id = loop_.run(client_->imageInspect(ctx(), src)).value().id;
  ASSERT_TRUE(loop_.run(client_->imageRemove(ctx(), src_id, true)).has_value());
  // Delete every blob but the manifest: the registry serves the manifest, then the pull fails.
  fs::path blobs = work_dir_ / "data" / "docker" / "registry" / "v2" / "blobs" / "sha256";
  // Blob directories are named by the bare hex digest, so the "sha256:" prefix has to go before
  // the comparison.
  std::string manifest_hex = digest.substr(7);
  std::size_t removed = 0;
  // The storage has two levels: a directory for the first two hex digits, then one per blob with
  // the full digest as its name. The inner directory is what gets removed.
  for (const auto& prefix : fs::directory_iterator(blobs)) {
    for (const auto& blob : fs::directory_iterator(prefix.path())) {
      if (blob.path().filename() == manifest_hex) continue;
      if (blob.path().filename() == busybox_id_.substr(7)) continue;
      fs::remove_all(blob.path());
      ++removed;
    }
  }
  // Guards the premise of the test: with no blob deleted, the pull could succeed.
  ASSERT_GT(removed, 0u);
  std::vector<PullProgress> seen;
  PullCallback record = [&seen](const PullProgress& p) -> Result<void> {
    seen.push_back(p);
    return core::ok();
  };
  auto r = loop_.run(client_->imagePull(ctx(), repo("broken") + "@" + digest, record));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), core::Errc::kUnknown) << r.error().message();
  ASSERT_FALSE(seen.empty());
  const PullProgress& last = seen.back();
  EXPECT_FALSE(last.error.empty() && last.error_message.empty());
  // The returned error must repeat the last progress object, where error_message takes precedence
  // and error is used when that text is empty.
  EXPECT_EQ(r.error().message(), last.error_message.empty() ? last.error : last.error_message);
}

}  // namespace
}  // namespace agent::docker::engine
