#pragma once

// An executor fixture with one local registry per test suite (127.0.0.1, docker-registry)
// holding the test image under a digest reference, for runs that pull only pinned images.
// Skipped (failed under CI=true) when the registry program or the docker CLI is missing.
//
// `Suite` is the deriving fixture (its registry is its own) and `Tag` names its repository.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/process.hpp"
#include "unit/docker/engine_test_support.hpp"
#include "unit/docker/executor_engine_fixture.hpp"

namespace agent::docker::spec_test {

inline constexpr const char* kRegistryBinary = "/usr/bin/docker-registry";

template <typename Suite>
class PinnedImageFixture : public ExecutorEngineFixture {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    if (!fs::exists(kRegistryBinary)) {
      registry_error_ = fmt::format("{} missing (Debian package docker-registry)", kRegistryBinary);
      return;
    }
    if (!core::lookPath("docker")) {
      registry_error_ = "the docker CLI is missing";
      return;
    }
    std::string tmpl = fmt::format("/tmp/orvane-{}test-XXXXXX", Suite::kRepoTag);
    if (::mkdtemp(tmpl.data()) == nullptr) {
      registry_error_ = "mkdtemp failed";
      return;
    }
    work_dir_ = tmpl;
    registry_error_ = engine::testing::startLocalRegistry(kRegistryBinary, work_dir_, registry_);
  }

  static void TearDownTestSuite() {
    if (!pushed_ref_.empty()) engine::testing::cli({"docker", "rmi", pushed_ref_});
    registry_.stop();
    if (!work_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(work_dir_, ec);
      work_dir_.clear();
    }
  }

  // Sets `image` to the digest reference of the test image in the local registry (pushed on
  // first use); leaves it empty after a skip or failure.
  void pinnedImage(std::string& image) {
    if (!registry_error_.empty()) {
      if (underCi()) FAIL() << registry_error_;
      GTEST_SKIP() << registry_error_;
    }
    if (pushed_ref_.empty()) {
      const std::string repo =
          registry_.host() + fmt::format("/orvane-{}test/busybox", Suite::kRepoTag);
      const std::string tag = repo + ":1";
      auto tagged = engine::testing::cli({"docker", "tag", kTestImage, tag});
      ASSERT_EQ(tagged.exit_code, 0) << tagged.stdout_text;
      auto pushed = engine::testing::cli({"docker", "push", tag});
      EXPECT_EQ(pushed.exit_code, 0) << pushed.stdout_text;
      const core::Context ctx = callCtx();
      auto inspected = core::runBlocking(client_->imageInspect(ctx, tag));
      engine::testing::cli({"docker", "rmi", tag});
      ASSERT_TRUE(inspected) << inspected.error().message();
      for (const auto& d : inspected->repo_digests) {
        if (d.starts_with(repo + "@sha256:")) pushed_ref_ = d;
      }
      ASSERT_FALSE(pushed_ref_.empty()) << "no digest for " << tag;
    }
    image = pushed_ref_;
  }

  const engine::testing::LocalRegistryProcess& registry() const { return registry_; }

  inline static engine::testing::LocalRegistryProcess registry_;
  inline static std::string registry_error_;
  inline static std::filesystem::path work_dir_;
  inline static std::string pushed_ref_;
};

}  // namespace agent::docker::spec_test
