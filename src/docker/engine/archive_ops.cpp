// Copying tar archives into and out of containers.

#include <fmt/format.h>

#include "docker/engine/client_impl.hpp"
#include "docker/engine/records_json.hpp"

namespace agent::docker::engine {

namespace {

// Request shared by both upload forms; the caller adds either body or body_source. Clearing
// bounded keeps request_timeout from cutting off a long transfer, leaving ctx to limit it.
Request putArchiveRequest(std::string_view id, std::string_view dir,
                          const CopyToContainerOptions& opts) {
  Request r;
  r.method = "PUT";
  // The query escaper also encodes "/", so an id cannot add path segments: "a/b" becomes "a%2Fb".
  r.path = fmt::format("/containers/{}/archive", escapeQueryValue(id));
  addQuery(r.query, "path", dir);
  // The engine's parameter has the opposite sense of the option, hence the swapped values.
  addQuery(r.query, "noOverwriteDirNonDir", opts.allow_overwrite_dir_with_file ? "false" : "true");
  addQuery(r.query, "copyUIDGID", opts.copy_uid_gid ? "true" : "false");
  r.headers.emplace_back("Content-Type", "application/x-tar");
  r.bounded = false;
  return r;
}

Request getArchiveRequest(std::string_view id, std::string_view path) {
  Request r;
  r.path = fmt::format("/containers/{}/archive", escapeQueryValue(id));
  addQuery(r.query, "path", path);
  r.bounded = false;
  return r;
}

// Expects an exchange whose head has been read, as open() returns it. A missing or undecodable
// header gives a default PathStat instead of failing the copy.
PathStat statOf(const Exchange& x) {
  auto header = x.reader->head().header("X-Docker-Container-Path-Stat");
  if (!header) return {};
  auto stat = decodePathStat(*header);
  return stat ? *stat : PathStat{};
}

}  // namespace

Task<Result<void>> Client::copyToContainer(const Context& ctx, std::string id, std::string dir,
                                           std::string tar, CopyToContainerOptions opts) {
  Request r = putArchiveRequest(id, dir, opts);
  // A body in memory has a known length and can be sent again if a pooled connection turns out to
  // be closed.
  r.body = std::move(tar);
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<void>> Client::copyToContainerStream(const Context& ctx, std::string id,
                                                 std::string dir,
                                                 std::shared_ptr<BodySource> source,
                                                 CopyToContainerOptions opts) {
  Request r = putArchiveRequest(id, dir, opts);
  // The source is consumed as it is sent, so open() does not repeat this request after a lost
  // connection.
  r.body_source = std::move(source);
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<ArchiveBytes>> Client::copyFromContainer(const Context& ctx, std::string id,
                                                     std::string path, std::size_t max_bytes) {
  auto x = co_await impl_->open(ctx, getArchiveRequest(id, path));
  if (!x) co_return core::fail(x.error());
  ArchiveBytes out;
  out.stat = statOf(**x);
  // readAll() returns the connection to its pool or closes it; on failure the Exchange destructor
  // closes it.
  auto body = co_await (*x)->readAll(max_bytes);
  if (!body) co_return core::fail(body.error());
  out.tar = std::move(*body);
  co_return out;
}

// Hands the body to sink piece by piece without collecting it. The sink is a plain call, so the
// next read waits until it returns.
Task<Result<PathStat>> Client::copyFromContainerStream(
    const Context& ctx, std::string id, std::string path,
    std::function<Result<void>(std::string_view)> sink) {
  auto x = co_await impl_->open(ctx, getArchiveRequest(id, path));
  if (!x) co_return core::fail(x.error());
  PathStat stat = statOf(**x);
  for (;;) {
    auto piece = co_await (*x)->reader->readBodyPiece();
    if (!piece) co_return core::fail((*x)->mapError(piece.error()));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    auto sunk = sink(*piece);
    // The sink's error is passed on unchanged. Leaving without finish() closes the connection,
    // since the unread rest of the body makes it useless for another request.
    if (!sunk) co_return core::fail(sunk.error());
  }
  (*x)->finish();
  co_return stat;
}

}  // namespace agent::docker::engine
