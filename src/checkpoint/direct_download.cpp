// The restoring side of direct transfer (downloadDirect).

#include <filesystem>

#include <fmt/format.h>

#include "checkpoint/files.hpp"
#include "checkpoint/transfer.hpp"
#include "checkpoint/uri.hpp"

namespace agent::checkpoint {

namespace asio = boost::asio;

namespace {

core::Error exceeds() {
  return core::Error(core::Errc::kTooLarge,
                     fmt::format("download checkpoint: bundle exceeds {} bytes", kMaxBundleBytes));
}

core::Error mismatch(std::uint64_t declared, std::uint64_t copied) {
  return core::Error(
      core::Errc::kProtocol,
      fmt::format("download checkpoint: size mismatch, expected {} got {}", declared, copied));
}

}  // namespace

// Streams the bundle straight to disk through two handlers that httpExchange calls: one judges the
// response head, the other takes each piece of the body. Both refer to locals of this coroutine,
// which live until the exchange has ended.
asio::awaitable<core::Result<void>> downloadDirect(core::Context ctx, std::string uri,
                                                   std::string dest_path, DownloadOptions options) {
  auto url = resolveUrl(uri);
  if (!url) co_return core::fail(url.error());
  auto target = parseHttpTarget(*url);
  if (!target) co_return core::fail(target.error().wrap("create request"));

  OutputFile file(dest_path);
  std::optional<core::Error> local_error;  // a failure on our side, reported as it is
  std::optional<std::uint64_t> declared;
  std::uint64_t copied = 0;
  HeadHandler on_head = [&](const StreamHead& head) -> core::Result<bool> {
    // Any other status creates no file; it is reported after the exchange.
    if (head.status != 200) return false;
    declared = head.content_length;
    // Refuses an oversized bundle before any folder or file is made. Without a declared length,
    // only the running check in on_body limits the size.
    if (declared && *declared > kMaxBundleBytes) {
      local_error = exceeds();
      return core::fail(*local_error);
    }
    if (auto made = makePrivateDirs(std::filesystem::path(dest_path).parent_path()); !made) {
      local_error = made.error().wrap("mkdir download dir");
      return core::fail(*local_error);
    }
    if (auto created = file.create(); !created) {
      local_error = created.error().wrap("create download file");
      return core::fail(*local_error);
    }
    return true;
  };
  BodySink on_body = [&](std::string_view piece) -> core::Result<void> {
    // Both limits are tested before the write, so the file never grows past them.
    if (copied + piece.size() > kMaxBundleBytes) {
      local_error = exceeds();
      return core::fail(*local_error);
    }
    if (declared && copied + piece.size() > *declared) {
      local_error = mismatch(*declared, copied + piece.size());
      return core::fail(*local_error);
    }
    if (auto written = file.write(piece); !written) {
      local_error = written.error().wrap("write download file");
      return core::fail(*local_error);
    }
    copied += piece.size();
    return core::ok();
  };

  StreamRequest req;
  req.method = "GET";
  req.target = std::move(*target);
  auto answer = co_await httpExchange(ctx, std::move(req), options.transport, on_head, on_body);
  // Comes first because an error returned by a handler would otherwise be reported as a failure of
  // the exchange.
  if (local_error) co_return core::fail(*local_error);
  if (!answer) {
    // A body that ends before its declared length is a size mismatch, not a transport error.
    if (file.created() && declared && copied < *declared &&
        answer.error().code() == core::Errc::kIo) {
      // For example, 1000 bytes declared and 600 received gives "expected 1000 got 600".
      co_return core::fail(mismatch(*declared, copied));
    }
    // Cancellation is passed on without added text, so it does not read like a failed download.
    if (answer.error().code() == core::Errc::kCancelled ||
        (ctx.done() && answer.error() == ctx.errOrCancelled())) {
      co_return core::fail(answer.error());
    }
    // Whether the file exists tells a failure during the body from one before it.
    co_return core::fail(
        answer.error().wrap(file.created() ? "write download file" : "download checkpoint"));
  }
  if (answer->head.status != 200) {
    co_return core::failf(core::Errc::kHttpStatus, "download checkpoint: HTTP {}",
                          answer->head.status);
  }
  if (auto closed = file.close(); !closed) {
    co_return core::fail(closed.error().wrap("close download file"));
  }
  // Catches a short body even when the exchange itself reported success. The file is kept only
  // after this check.
  if (declared && *declared != copied) co_return core::fail(mismatch(*declared, copied));
  file.keep();
  co_return core::ok();
}

}  // namespace agent::checkpoint
