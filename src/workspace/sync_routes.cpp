/*
 * Answers the HTTP requests of one job's file sync: it checks token, method and path, then moves
 * file bytes between the connection and the container through files on local disk.
 * handleSyncRequest picks a handler by the route that follows the job's prefix. A whole file
 * passes through a spool file within one request. A chunked upload spans requests that share a
 * temp file and an entry in the chunk table; the request that completes it copies the file to the
 * container.
 */
#include "workspace/sync_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "workspace/chunk_table.hpp"
#include "workspace/container_path.hpp"
#include "workspace/sync_server.hpp"
#include "workspace/work_dir.hpp"

namespace agent::workspace {

namespace asio = boost::asio;
using core::Result;
using Task = asio::awaitable<void>;

namespace {

constexpr std::string_view kJson = "application/json";
// These keys name log fields. The handlers read query parameters by their own literals, so
// renaming a key here changes the logs and not the protocol.
constexpr std::string_view kKeyPath = "path";
constexpr std::string_view kKeyBytes = "bytes";
constexpr std::string_view kKeyRemote = "remote";
constexpr std::string_view kKeyOffset = "offset";
constexpr std::string_view kKeyTotal = "total";
constexpr std::string_view kKeyError = "error";

// from_chars must consume the whole text, so "12" gives 12, while "12x", "-1", an empty text and a
// number past 64 bits give nullopt. A caller that wants zero for such input has to say so, as
// chunkStatus does.
std::optional<std::uint64_t> parseUnsigned(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

// A request without a token is compared as an empty string and fails like one with a wrong token.
// The compare is constant-time so that its duration does not tell how much of the token matched.
bool tokenOk(const RouteState& s, const HttpExchange& ex) {
  return core::constantTimeEquals(ex.head().queryValue("token").value_or(std::string()), s.token);
}

Task health(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  if (ex.head().method != "GET") co_return co_await ex.replyText(405, "method not allowed");
  if (!tokenOk(*s, ex)) co_return co_await ex.replyText(403, "forbidden");
  co_await ex.reply(200, kJson, R"({"ok":true})");
}

Task list(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  if (ex.head().method != "GET") co_return co_await ex.replyText(405, "method not allowed");
  if (!tokenOk(*s, ex)) co_return co_await ex.replyText(403, "forbidden");
  auto files = co_await s->files->listContainerFiles(s->ctx);
  if (!files) {
    s->logger.warn("workspace list failed", {{kKeyError, files.error()}});
    co_return co_await ex.replyText(500, "list failed");
  }
  co_await ex.reply(200, kJson, encodeListing(*files));
}

// The container's file is read completely into the spool file before a status goes out. A read
// that fails half-way can therefore still be answered with 404, and the exact size is known for
// the reply.
Task getFile(std::shared_ptr<const RouteState> s, HttpExchange& ex, std::string client_path,
             std::string container_path) {
  auto spool = openSpoolFile(s->work_dir);
  // A spool file that failed to open leaves its error in size, so the one check below covers both
  // failures. Otherwise the read's result replaces the 0.
  Result<std::uint64_t> size = spool ? Result<std::uint64_t>(0) : core::fail(spool.error());
  if (spool) size = co_await s->files->readFileFromContainer(s->ctx, container_path, spool->get());
  if (!size) {
    s->logger.warn("workspace file read failed",
                   {{kKeyPath, client_path}, {kKeyError, size.error()}});
    co_return co_await ex.replyText(404, "read failed");
  }
  auto sent = co_await ex.replyFile(200, "application/octet-stream", spool->get(), *size);
  // The reply may already have begun, so no error status can follow and the failure is only
  // logged.
  if (!sent) {
    s->logger.debug("workspace file send failed",
                    {{kKeyPath, client_path}, {kKeyError, sent.error()}});
  }
}

Task putFile(std::shared_ptr<const RouteState> s, HttpExchange& ex, std::string client_path,
             std::string container_path) {
  const auto declared = ex.head().content_length;
  // Refuses a declared oversize body before a spool file is opened. A body without a declared
  // length is held to the same limit by readBody.
  if (declared && *declared > kMaxFileBytes) co_return co_await ex.replyText(413, "file too large");
  auto spool = openSpoolFile(s->work_dir);
  if (!spool) {
    s->logger.warn("workspace file write failed",
                   {{kKeyPath, client_path}, {kKeyError, spool.error()}});
    co_return co_await ex.replyText(500, "write failed");
  }
  const int fd = spool->get();
  std::uint64_t offset = 0;
  // Set only when writing the spool file fails. It separates a local failure, answered with 500,
  // from a body that is too large (413) or could not be read (400).
  std::optional<core::Error> spool_error;
  auto body = co_await ex.readBody(kMaxFileBytes, [&](std::string_view piece) -> Result<void> {
    auto w = writeAllAt(fd, piece, offset);
    if (!w) {
      spool_error = w.error();
      return core::fail(w.error());
    }
    offset += piece.size();
    return core::ok();
  });
  if (!body) {
    if (spool_error) {
      s->logger.warn("workspace file write failed",
                     {{kKeyPath, client_path}, {kKeyError, *spool_error}});
      co_return co_await ex.replyText(500, "write failed");
    }
    if (body.error().code() == core::Errc::kTooLarge) {
      co_return co_await ex.replyText(413, "file too large");
    }
    co_return co_await ex.replyText(400, "read body");
  }
  auto copied = co_await s->files->copyFileToContainer(s->ctx, container_path, fd, *body);
  if (!copied) {
    s->logger.warn("workspace file write failed",
                   {{kKeyPath, client_path}, {kKeyError, copied.error()}});
    co_return co_await ex.replyText(500, "write failed");
  }
  s->logger.info("workspace file synced",
                 {{kKeyPath, client_path}, {kKeyBytes, *body}, {kKeyRemote, ex.head().remote}});
  co_await ex.replyNoContent();
}

Task file(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  if (!tokenOk(*s, ex)) co_return co_await ex.replyText(403, "forbidden");
  // Kept as the client wrote it for the logs; the container calls get the result of
  // safeContainerPath instead.
  std::string client_path = ex.head().queryValue("path").value_or(std::string());
  if (client_path.empty()) co_return co_await ex.replyText(400, "path query required");
  auto container_path = safeContainerPath(client_path);
  if (!container_path) co_return co_await ex.replyText(400, container_path.error().message());
  if (ex.head().method == "GET") {
    co_return co_await getFile(s, ex, std::move(client_path), std::move(*container_path));
  }
  if (ex.head().method == "PUT") {
    co_return co_await putFile(s, ex, std::move(client_path), std::move(*container_path));
  }
  co_await ex.replyText(405, "method not allowed");
}

Task chunkStatus(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  const std::string client_path = ex.head().queryValue("path").value_or(std::string());
  // A missing or malformed total becomes 0 and goes to the table like that, where putChunk would
  // answer 400.
  const std::uint64_t total = parseUnsigned(ex.head().queryValue("total")).value_or(0);
  const ChunkStatus st = s->chunks->status(s->job_id, client_path, total);
  // Doubled braces are fmt's escape for literal ones, and a bool formats as true or false, so the
  // text is valid JSON.
  co_await ex.reply(200, kJson,
                    fmt::format(R"({{"complete":{},"received":{},"total":{}}})"
                                "\n",
                                st.complete, st.received, st.total));
}

// Hands a complete upload to the container and answers for it.
Task finalizeChunks(std::shared_ptr<const RouteState> s, HttpExchange& ex,
                    const std::string& client_path, const std::string& container_path,
                    const ChunkTable::Claim& claim, std::uint64_t total) {
  // Each return below first reports to the chunk table through finalized(), with true only after
  // the copy succeeded. A new return path must do the same, or the table is not told that
  // finalizing has ended.
  UniqueFd fd(::open(claim.temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    s->logger.warn("chunk finalize read failed",
                   {{kKeyPath, client_path}, {kKeyError, errnoText(errno)}});
    s->chunks->finalized(s->job_id, client_path, claim.upload_id, false);
    co_return co_await ex.replyText(500, "read temp");
  }
  struct stat st {};
  // The table knows which ranges were recorded, not what is on disk, so the file's real size is
  // compared with total before total is used as the length to copy.
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != total) {
    s->chunks->finalized(s->job_id, client_path, claim.upload_id, false);
    co_return co_await ex.replyText(400, "incomplete upload");
  }
  auto copied = co_await s->files->copyFileToContainer(s->ctx, container_path, fd.get(), total);
  if (!copied) {
    s->logger.warn("workspace chunk finalize failed",
                   {{kKeyPath, client_path}, {kKeyError, copied.error()}});
    s->chunks->finalized(s->job_id, client_path, claim.upload_id, false);
    co_return co_await ex.replyText(500, "write failed");
  }
  s->chunks->finalized(s->job_id, client_path, claim.upload_id, true);
  s->logger.info("workspace file synced (chunked)",
                 {{kKeyPath, client_path}, {kKeyBytes, total}, {kKeyRemote, ex.head().remote}});
  co_await ex.replyNoContent();
}

// Checks that need no shared state come first, so a malformed request never reaches the chunk
// table. Once a claim succeeds, a failure goes to abandon() and a fully written body to record(),
// both with the claim's upload_id.
Task putChunk(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  const RequestHead& h = ex.head();
  const std::string client_path = h.queryValue("path").value_or(std::string());
  if (client_path.empty()) co_return co_await ex.replyText(400, "path query required");
  const auto offset = parseUnsigned(h.queryValue("offset"));
  if (!offset) co_return co_await ex.replyText(400, "invalid offset");
  const auto total = parseUnsigned(h.queryValue("total"));
  // A total of 0 is refused, so an empty file has to be sent through the whole-file route.
  if (!total || *total < 1 || *total > kMaxFileBytes) {
    co_return co_await ex.replyText(400, "invalid total");
  }
  auto container_path = safeContainerPath(client_path);
  if (!container_path) co_return co_await ex.replyText(400, container_path.error().message());
  // A declared length is checked before anything is written.
  if (h.content_length && *h.content_length > kMaxChunkBytes) {
    co_return co_await ex.replyText(413, "chunk too large");
  }
  // The offset test must come first, because the unsigned subtraction would wrap for an offset
  // past total. With total 20 and offset 15, a declared length of 5 passes and 6 is refused.
  if (*offset > *total || (h.content_length && *h.content_length > *total - *offset)) {
    co_return co_await ex.replyText(400, "chunk exceeds total size");
  }

  // The owner mark ties the upload to this server, which is how dropOwner() finds it when the
  // server stops.
  const ChunkTable::Claim claim =
      s->chunks->claim(s->job_id, client_path, *total, s->owner, s->work_dir);
  switch (claim.outcome) {
    case ChunkTable::ClaimOutcome::kOk:
      break;
    case ChunkTable::ClaimOutcome::kTotalMismatch:
      co_return co_await ex.replyText(400, "total size mismatch");
    case ChunkTable::ClaimOutcome::kFinalizing:
      co_return co_await ex.replyText(409, "upload finalizing");
    case ChunkTable::ClaimOutcome::kTempFile:
      co_return co_await ex.replyText(500, "temp file");
    case ChunkTable::ClaimOutcome::kClosed:
      co_return co_await ex.replyText(503, "server stopping");
  }

  // Opened without O_CREAT or O_TRUNC: the file has to exist after the claim, and truncating it
  // would lose the bytes of chunks already received.
  UniqueFd fd(::open(claim.temp_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    s->logger.warn("chunk temp open failed",
                   {{kKeyPath, client_path}, {kKeyError, errnoText(errno)}});
    s->chunks->abandon(s->job_id, client_path, claim.upload_id);
    co_return co_await ex.replyText(500, "temp file");
  }
  // The body goes straight into its range of the upload's file; bytes of a chunk that fails
  // half-way are never recorded as received.
  std::uint64_t written = 0;
  bool exceeds = false;
  std::optional<core::Error> write_error;
  const std::uint64_t room = *total - *offset;
  auto body = co_await ex.readBody(kMaxChunkBytes, [&](std::string_view piece) -> Result<void> {
    // written never exceeds room, so the subtraction cannot wrap. With room 5 and 3 bytes written,
    // a piece of 3 is refused before any of it reaches the file. This also covers bodies without a
    // declared length.
    if (piece.size() > room - written) {
      exceeds = true;
      return core::fail(core::Errc::kInvalidArgument, "chunk exceeds total size");
    }
    auto w = writeAllAt(fd.get(), piece, *offset + written);
    if (!w) {
      write_error = w.error();
      return core::fail(w.error());
    }
    written += piece.size();
    return core::ok();
  });
  // Closed before the table hears the outcome, so this request no longer holds the file when it is
  // abandoned or finalized.
  fd.reset();
  if (!body) {
    s->chunks->abandon(s->job_id, client_path, claim.upload_id);
    if (write_error) {
      s->logger.warn("chunk write failed", {{kKeyPath, client_path}, {kKeyError, *write_error}});
      co_return co_await ex.replyText(500, "write failed");
    }
    if (body.error().code() == core::Errc::kTooLarge) {
      co_return co_await ex.replyText(413, "chunk too large");
    }
    if (exceeds) co_return co_await ex.replyText(400, "chunk exceeds total size");
    co_return co_await ex.replyText(400, "read body");
  }

  // The range is half-open: offset 8388608 with a body of 8388608 bytes gives end 16777216, which
  // is also the offset of the next chunk.
  const std::uint64_t end = *offset + *body;
  switch (s->chunks->record(s->job_id, client_path, claim.upload_id, *offset, end)) {
    case ChunkTable::RecordOutcome::kGone:
      co_return co_await ex.replyText(409, "upload discarded");
    case ChunkTable::RecordOutcome::kTooManyRanges:
      co_return co_await ex.replyText(400, "too many chunk ranges");
    case ChunkTable::RecordOutcome::kPending:
      s->logger.info("workspace chunk received", {{kKeyPath, client_path},
                                                  {kKeyOffset, *offset},
                                                  {kKeyBytes, *body},
                                                  {kKeyTotal, *total}});
      co_return co_await ex.replyNoContent();
    // The table picks this request to finish the upload, so its reply waits for the copy to the
    // container. Its 204 means the file was copied, while the 204 of a pending chunk means only
    // that the chunk was recorded.
    case ChunkTable::RecordOutcome::kFinalize:
      break;
  }
  co_await finalizeChunks(s, ex, client_path, *container_path, claim, *total);
}

Task chunk(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  if (!tokenOk(*s, ex)) co_return co_await ex.replyText(403, "forbidden");
  if (ex.head().method == "GET") co_return co_await chunkStatus(s, ex);
  if (ex.head().method == "PUT") co_return co_await putChunk(s, ex);
  co_await ex.replyText(405, "method not allowed");
}

}  // namespace

Task handleSyncRequest(std::shared_ptr<const RouteState> s, HttpExchange& ex) {
  const std::string& path = ex.head().path;
  // The prefix alone is not enough to cut a route. For the prefix "/workspace/j1", the path
  // "/workspace/j10/list" leaves "0/list", which equals no route and gets 404.
  if (path.size() > s->prefix.size() && path.starts_with(s->prefix)) {
    const std::string_view route = std::string_view(path).substr(s->prefix.size());
    if (route == "/health") co_return co_await health(s, ex);
    if (route == "/list") co_return co_await list(s, ex);
    if (route == "/file") co_return co_await file(s, ex);
    if (route == "/chunk") co_return co_await chunk(s, ex);
  }
  co_await ex.replyText(404, "not found");
}

}  // namespace agent::workspace
