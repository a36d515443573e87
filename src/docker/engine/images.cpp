// Image pull, inspect, tag, remove.

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include "docker/engine/client_impl.hpp"
#include "docker/engine/pull_stream.hpp"
#include "docker/engine/records_json.hpp"

namespace agent::docker::engine {

// Sends the create request, then decodes the answer piece by piece, so progress reaches the caller
// while the pull runs. Success needs three things: the body ends without a read error, no object
// in it carries an error, and the decoder holds no half-read object at the end.
Task<Result<void>> Client::imagePull(const Context& ctx, std::string reference,
                                     PullCallback on_progress) {
  ImageRefParts parts = splitPullReference(reference);
  Request r;
  r.method = "POST";
  r.path = "/images/create";
  addQuery(r.query, "fromImage", parts.repository);
  // A digest reference comes back with an empty tag, so repo@sha256:x travels whole in fromImage
  // and no tag is sent.
  if (!parts.tag.empty()) addQuery(r.query, "tag", parts.tag);
  r.bounded = false;
  auto x = co_await impl_->open(ctx, std::move(r));
  if (!x) co_return core::fail(x.error());
  PullStreamDecoder decoder;
  for (;;) {
    auto piece = co_await (*x)->reader->readBodyPiece();
    if (!piece) co_return core::fail((*x)->mapError(piece.error()));
    // An empty piece is the reader's end-of-body mark.
    if (piece->empty()) break;
    auto objects = decoder.feed(*piece);
    if (!objects) co_return core::fail(objects.error());
    for (const auto& p : *objects) {
      // The callback runs before the error check, so it also sees the object that reports the
      // failure. A failed result from it ends the pull with that error.
      if (on_progress) {
        auto res = on_progress(p);
        if (!res) co_return core::fail(res.error());
      }
      // A failure during the pull arrives as an object inside the body, so a request that opened
      // well can still fail here.
      if (!p.error.empty() || !p.error_message.empty()) {
        co_return core::fail(core::Errc::kUnknown,
                             p.error_message.empty() ? p.error : p.error_message);
      }
    }
  }
  (*x)->finish();
  // Catches a body that ended in the middle of an object.
  auto end = decoder.finish();
  if (!end) co_return core::fail(end.error());
  co_return core::ok();
}

Task<Result<ImageInspect>> Client::imageInspect(const Context& ctx, std::string reference) {
  Request r;
  r.path = fmt::format("/images/{}/json", escapePathSegment(reference));
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeImageInspect(*v);
}

Task<Result<void>> Client::imageTag(const Context& ctx, std::string source, std::string target) {
  // A target without a tag is sent as latest: host:5000/repo gives repo=host:5000/repo and
  // tag=latest.
  ImageRefParts parts = splitTagTarget(target);
  Request r;
  r.method = "POST";
  r.path = fmt::format("/images/{}/tag", escapePathSegment(source));
  addQuery(r.query, "repo", parts.repository);
  addQuery(r.query, "tag", parts.tag);
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<void>> Client::imageRemove(const Context& ctx, std::string reference, bool force) {
  Request r;
  r.method = "DELETE";
  r.path = fmt::format("/images/{}", escapePathSegment(reference));
  if (force) addQuery(r.query, "force", "1");
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

}  // namespace agent::docker::engine
