#pragma once

// Pulls tenant images through the engine: the reference as given first, then, for Docker Hub
// images whose pull failed for reachability or access reasons, each configured pull-through
// mirror in order. An image that arrives through a mirror is also tagged under a predictable
// Hub-style local name (canonicalHubTag). The pull has no time-out of its own: the caller's
// context (the job's run-time deadline) bounds it.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker {

class ImagePuller {
 public:
  // `hub_mirrors`: the mirror hosts in the order they are tried (hubMirrorsFromEnvironment()).
  ImagePuller(std::shared_ptr<engine::Client> client, std::vector<std::string> hub_mirrors);
  // With the mirrors of ORVANE_REGISTRY_MIRRORS.
  [[nodiscard]] static ImagePuller fromEnvironment(std::shared_ptr<engine::Client> client);

  [[nodiscard]] const std::vector<std::string>& hubMirrors() const { return mirrors_; }

  // Pulls `reference` (falling back to the mirrors as described above) and returns the local
  // image reference to create containers from: normally the image ID ("sha256:…"). Every
  // progress message of every attempt goes to on_progress (may be empty); an error it returns
  // ends the pull with that error. When all mirrors fail too the error is
  // "<last error> (also tried mirrors: a, b)". Each mirror attempt is logged.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> pullImage(
      const core::Context& ctx, std::string reference, engine::PullCallback on_progress = {});

  // One pull of exactly `reference`, without credentials. A progress message carrying an
  // error ends it with kUnknown "docker pull <reference>: <engine text>"; refusals of the
  // engine keep its classification.
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> pullImageOnce(
      const core::Context& ctx, std::string reference, engine::PullCallback on_progress = {});

  // The local image ID of `reference` (the reference itself when the engine reports no ID);
  // the inspect error (kNotFound when the image is not present) otherwise.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> resolveLocalImageRef(
      const core::Context& ctx, std::string reference);

 private:
  std::shared_ptr<engine::Client> client_;
  std::vector<std::string> mirrors_;
};

}  // namespace agent::docker
