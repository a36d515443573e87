/*
 * Pulls an image and returns a reference by which the local engine can find it, preferably the
 * image ID. The given reference is tried first; if that fails in a way a mirror might cure, the
 * candidates from the image policy are tried one at a time until one succeeds. Errors reported
 * inside the progress stream are turned into failed results, so both kinds of failure take the
 * same path.
 */
#include "docker/image_pull.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "docker/image_policy.hpp"

namespace agent::docker {

namespace log = core::log;

ImagePuller::ImagePuller(std::shared_ptr<engine::Client> client,
                         std::vector<std::string> hub_mirrors)
    : client_(std::move(client)), mirrors_(std::move(hub_mirrors)) {}

// The environment is read once here; later changes to it do not reach this puller.
ImagePuller ImagePuller::fromEnvironment(std::shared_ptr<engine::Client> client) {
  return ImagePuller(std::move(client), hubMirrorsFromEnvironment());
}

boost::asio::awaitable<core::Result<void>> ImagePuller::pullImageOnce(
    const core::Context& ctx, std::string reference, engine::PullCallback on_progress) {
  // The first message that carries an error ends the pull; the engine client returns the
  // callback's error unchanged and closes the stream.
  engine::PullCallback watch = [on_progress = std::move(on_progress),
                                reference](const engine::PullProgress& p) -> core::Result<void> {
    // The caller sees each message before it is checked, including the one carrying the error. An
    // error from the caller's callback ends the pull first.
    if (on_progress) {
      auto forwarded = on_progress(p);
      if (!forwarded) return forwarded;
    }
    if (!p.error_message.empty() || !p.error.empty()) {
      return core::failf(core::Errc::kUnknown, "docker pull {}: {}", reference,
                         p.error_message.empty() ? p.error : p.error_message);
    }
    return core::ok();
  };
  auto pulled = co_await client_->imagePull(ctx, reference, std::move(watch));
  co_return pulled;
}

boost::asio::awaitable<core::Result<std::string>> ImagePuller::resolveLocalImageRef(
    const core::Context& ctx, std::string reference) {
  auto inspected = co_await client_->imageInspect(ctx, reference);
  if (!inspected) co_return core::fail(inspected.error());
  // The ID names the image content, so it stays valid if a tag is moved later.
  if (!inspected->id.empty()) co_return inspected->id;
  co_return reference;
}

boost::asio::awaitable<core::Result<std::string>> ImagePuller::pullImage(
    const core::Context& ctx, std::string reference, engine::PullCallback on_progress) {
  // The callback is copied, not moved, because each mirror attempt needs it again.
  auto first = co_await pullImageOnce(ctx, reference, on_progress);
  if (first) {
    auto resolved = co_await resolveLocalImageRef(ctx, reference);
    co_return resolved;
  }
  std::vector<std::string> candidates = mirrorPullCandidates(reference, mirrors_);
  // An error that mirrors cannot cure, or one without candidates, is returned unchanged.
  if (!isRetriablePullError(first.error()) || candidates.empty()) {
    co_return core::fail(first.error());
  }
  std::vector<std::string> tried;
  core::Error last_error = first.error();
  for (const auto& candidate : candidates) {
    // Checked before every attempt, so a cancelled pull starts no further mirror and reports the
    // cancellation instead of the last pull error.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    tried.push_back(candidate);
    log::warn("docker pull failed; retrying via alternate mirror",
              {{"image", reference}, {"mirror_ref", candidate}, {"error", first.error()}});
    auto pulled = co_await pullImageOnce(ctx, candidate, on_progress);
    if (!pulled) {
      last_error = pulled.error();
      continue;
    }
    // The original reference is preferred if the engine can now resolve it; otherwise the image is
    // looked up under its mirror name.
    auto original = co_await resolveLocalImageRef(ctx, reference);
    if (original && !original->empty()) co_return *original;
    auto local = co_await resolveLocalImageRef(ctx, candidate);
    // The pull has succeeded, so a failed inspection does not fail the call; the mirror reference
    // is returned instead.
    if (!local || local->empty()) co_return candidate;
    // A failed tag only costs the predictable name; the image itself is there.
    auto tagged = co_await client_->imageTag(ctx, *local, canonicalHubTag(reference));
    if (!tagged) {
      log::debug("tag mirrored image", {{"image", *local}, {"error", tagged.error()}});
    }
    co_return *local;
  }
  co_return core::fail(formatPullFallbackError(last_error, tried));
}

}  // namespace agent::docker
