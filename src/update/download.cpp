/*
 * Streams a response body to disk and through a SHA-256 at the same time, and gives the file its
 * final name only after the checks pass. PartFile owns the descriptor and the temporary name, so
 * an early co_return needs no cleanup of its own. Sink links the HTTP client's body callback to
 * the coroutine awaiting the request. PartFile's calls must run in the order open, write, close,
 * renameTo, because close pushes the data to storage before the name changes.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "update/artifact_url.hpp"

namespace agent::update {
namespace {

using core::Errc;

std::string errnoText() { return std::strerror(errno); }

// The ".part" file: written through a descriptor, removed unless released.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  // Covers each early exit of downloadArtifact once the object exists. kept_ turns true only after
  // a successful rename, when path_ no longer names this file.
  ~PartFile() {
    closeQuietly();
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  core::Result<void> open() {
    ::unlink(path_.c_str());
    // O_NOFOLLOW makes the open fail if the last path component is a symlink, and O_CLOEXEC keeps
    // the descriptor out of programs this process executes meanwhile.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd_ < 0)
      return core::failf(Errc::kIo, "create temp file: open {}: {}", path_.string(), errnoText());
    // The umask may have taken the execute bits.
    if (::fchmod(fd_, 0755) != 0) {
      return core::failf(Errc::kIo, "create temp file: chmod {}: {}", path_.string(), errnoText());
    }
    return core::ok();
  }

  core::Result<void> write(std::string_view data) {
    // A write may take fewer bytes than offered: if 3000 of 8192 are taken, the next round offers
    // the remaining 5192. EINTR means nothing was taken, so the same data is offered again.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::failf(Errc::kIo, "write {}: {}", path_.string(), errnoText());
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return core::ok();
  }

  core::Result<void> close() {
    int fd = fd_;
    // Cleared before anything can fail, so the destructor cannot close the same number again after
    // it may have been reused for another file.
    fd_ = -1;
    if (::fsync(fd) != 0) {
      ::close(fd);
      return core::failf(Errc::kIo, "fsync {}: {}", path_.string(), errnoText());
    }
    if (::close(fd) != 0)
      return core::failf(Errc::kIo, "close {}: {}", path_.string(), errnoText());
    return core::ok();
  }

  core::Result<void> renameTo(const std::filesystem::path& dest) {
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      return core::failf(Errc::kIo, "rename {} {}: {}", path_.string(), dest.string(), errnoText());
    }
    kept_ = true;
    return core::ok();
  }

 private:
  void closeQuietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// What the body sink collects (shared with the sink, which runs on the request's strand;
// the request is awaited before these are read).
struct Sink {
  // Not owned: points at the PartFile in downloadArtifact's coroutine frame, so it must not be
  // used once that coroutine has ended.
  PartFile* file = nullptr;
  core::Sha256 hash;
  std::size_t bytes = 0;
  std::optional<core::Error> write_error;
};

}  // namespace

boost::asio::awaitable<core::Result<void>> downloadArtifact(core::Context ctx, std::string url,
                                                            std::filesystem::path destination,
                                                            std::string expected_checksum,
                                                            DownloadOptions options) {
  const std::string want = core::toLowerAscii(core::trimSpace(expected_checksum));
  if (want.empty()) co_return core::fail(Errc::kInvalidArgument, std::string(kErrEmptyChecksum));
  if (auto allowed = assertAllowedArtifactUrl(url, options.allowed_domain); !allowed) {
    co_return core::fail(allowed.error());
  }

  std::error_code ec;
  const auto dir = destination.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) co_return core::failf(Errc::kIo, "mkdir download dir: {}", ec.message());
  }
  PartFile part(destination.string() + ".part");
  if (auto opened = part.open(); !opened) co_return core::fail(opened.error());

  core::HttpClientOptions http_options;
  http_options.timeout = options.timeout;
  http_options.redirects = core::RedirectPolicy::kFollow;
  http_options.max_body_bytes = options.max_bytes;
  http_options.decode_gzip = false;  // the checksum is over the bytes as served
  http_options.extra_ca_file = options.extra_ca_file;
  const std::string domain = options.allowed_domain;
  // The first URL was checked above; this applies the same rule to redirect targets. The domain is
  // captured by value, so the callback depends on no local variable.
  http_options.check_redirect = [domain](const std::string& hop, int) {
    return assertAllowedArtifactUrl(hop, domain);
  };
  core::HttpClient http(std::move(http_options));

  auto sink = std::make_shared<Sink>();
  sink->file = &part;
  core::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.on_body = [sink](std::string_view chunk) -> core::Result<void> {
    // Writing comes first, so the hash and the byte count cover only chunks that were written in
    // full.
    if (auto w = sink->file->write(chunk); !w) {
      sink->write_error = w.error();
      return core::fail(w.error());
    }
    sink->hash.update(chunk);
    sink->bytes += chunk.size();
    return core::ok();
  };
  auto resp = co_await http.request(ctx, std::move(req));
  // Looked at before resp, so that a disk failure is reported as "write artifact" and not as a
  // failed transfer.
  if (sink->write_error) co_return core::fail(sink->write_error->wrap("write artifact"));
  if (!resp) co_return core::fail(resp.error().wrap("download artifact"));
  if (resp->status < 200 || resp->status >= 300) {
    co_return core::failf(Errc::kHttpStatus, "download artifact: HTTP {}", resp->status);
  }
  if (auto closed = part.close(); !closed)
    co_return core::fail(closed.error().wrap("close temp file"));

  const std::string got = sink->hash.finishHex();
  if (got != want) {
    co_return core::failf(Errc::kProtocol, "checksum mismatch: got {} want {}", got, want);
  }
  // Reached only when the expected checksum is the SHA-256 of empty input; with another checksum
  // an empty body already ended as a mismatch.
  if (sink->bytes == 0) co_return core::fail(Errc::kProtocol, "downloaded artifact is empty");
  if (auto renamed = part.renameTo(destination); !renamed) {
    co_return core::fail(renamed.error().wrap("finalize download"));
  }
  co_return core::ok();
}

}  // namespace agent::update
