/*
 * Finds or fetches on the host the program files that are later copied into containers. For ttyd,
 * local candidates are hashed first and a download is tried only when none has the configured
 * digest; downloaded bytes are checked in memory before they reach the cache file. For termpipe,
 * the cached file is compared with the bytes held in the settings and rewritten when it differs.
 */
#include "terminal/host_cache.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/http_client.hpp"

namespace agent::terminal {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Errc;

namespace {

core::HttpClientOptions downloadOptions(const TerminalSettings& settings) {
  core::HttpClientOptions o;
  o.timeout = settings.timings.download_timeout;
  o.redirects = core::RedirectPolicy::kFollow;  // release downloads redirect to a CDN
  o.max_body_bytes = 64 * 1024 * 1024;
  // The digest is taken over the body as received; unpacking it here could change the bytes that
  // are hashed.
  o.decode_gzip = false;
  return o;
}

// One source: the downloaded bytes checked and written to the cache, or why not.
asio::awaitable<core::Result<fs::path>> downloadFrom(core::Context ctx,
                                                     const core::HttpClient& http,
                                                     const std::string& url,
                                                     const TerminalSettings& settings,
                                                     const fs::path& cache_file) {
  const std::string shown = core::redactUrl(url);
  core::HttpRequest req;
  req.url = url;
  auto res = co_await http.request(ctx, std::move(req));
  if (!res) co_return core::fail(res.error().wrap(shown));
  if (res->status >= 300) {
    co_return core::failf(Errc::kHttpStatus, "{}: HTTP {}", shown, res->status);
  }
  if (res->body.size() < kMinTtydBytes) {
    co_return core::failf(Errc::kProtocol, "{}: incomplete download", shown);
  }
  const std::string got = core::sha256Hex(res->body);
  if (got != settings.sha256) {
    co_return core::failf(Errc::kProtocol, "{}: sha256 mismatch (got {})", shown, got);
  }
  // Reached only after the size and digest checks, so a rejected download leaves an earlier cache
  // file as it was.
  auto written = core::writeFileAtomic(cache_file, res->body, 0755);
  if (!written) co_return core::fail(written.error());
  co_return cache_file;
}

}  // namespace

core::Result<fs::path> ensureCacheDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failf(Errc::kIo, "create cache dir {}: {}", dir.string(), ec.message());
  struct stat st {};
  // create_directories accepts a link to an existing folder, so lstat looks at the entry itself: a
  // link then fails the S_ISDIR test instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return core::failf(Errc::kIo, "create cache dir {}: {}", dir.string(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::failf(Errc::kIo, "create cache dir {}: not a directory", dir.string());
  }
  // The mask takes in the setuid, setgid and sticky bits, so 0755 and 02700 are both reset to
  // 0700, while a folder already at 0700 gets no chmod call.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::failf(Errc::kIo, "create cache dir {}: chmod: {}", dir.string(),
                       std::strerror(errno));
  }
  return dir;
}

core::Result<std::string> fileSha256Hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec))
      return core::failf(Errc::kNotFound, "open {}: no such file", path.string());
    return core::failf(Errc::kIo, "open {}: cannot read", path.string());
  }
  core::Sha256 hash;
  std::array<char, 64 * 1024> buf{};
  while (in) {
    // A short last read sets eof and fail yet still delivers bytes, so gcount decides what is
    // hashed: 100,000 bytes come as 65,536 and then 34,464. An empty file adds nothing and gives
    // the digest of no data.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // Reaching the end also sets failbit, so only badbit tells a real read error from a normal end.
  if (in.bad()) return core::failf(Errc::kIo, "read {}: failed", path.string());
  return hash.finishHex();
}

bool isTrustedTtydCopy(const fs::path& path, std::string_view sha256) {
  if (sha256.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  // ec must be looked at along with the size: on error file_size returns the largest value, which
  // would pass the minimum.
  if (ec || size <= kMinTtydBytes) return false;
  auto digest = fileSha256Hex(path);
  // The comparison is exact and the computed digest is lower case, so a configured digest in upper
  // case matches no file.
  return digest && *digest == sha256;
}

asio::awaitable<core::Result<fs::path>> ensureCachedTtydBinary(core::Context ctx,
                                                               const TerminalSettings& settings) {
  if (settings.sha256.empty()) {
    co_return core::fail(Errc::kInvalidArgument,
                         "ttyd_sha256 is not set: no downloaded or cached ttyd copy is accepted");
  }
  std::vector<fs::path> candidates;
  if (settings.exe_dir) {
    candidates.push_back(*settings.exe_dir / kTtydFileName);
    candidates.push_back(*settings.exe_dir / "bin" / kTtydFileName);
  }
  auto dir = ensureCacheDir(settings.cache_dir);
  if (!dir) co_return core::fail(dir.error());
  const fs::path cache_file = *dir / kTtydFileName;
  candidates.push_back(cache_file);
  for (const auto& candidate : candidates) {
    if (isTrustedTtydCopy(candidate, settings.sha256)) co_return candidate;
  }

  const core::HttpClient http(downloadOptions(settings));
  std::optional<core::Error> last;
  const std::array<std::string, 2> sources = {settings.mirror_url, settings.upstream_url};
  for (const std::string& url : sources) {
    if (url.empty()) continue;
    auto got = co_await downloadFrom(ctx, http, url, settings, cache_file);
    if (got) co_return std::move(*got);
    // A cancelled or expired context would fail the next source too, so its own error is returned
    // and the loop ends.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    last = got.error();
  }
  // Only the latest failure is kept: if the mirror gives HTTP 404 and upstream a wrong digest, the
  // caller sees the digest error.
  if (last) co_return core::fail(*last);
  co_return core::fail(Errc::kNotFound, "ttyd download failed");
}

core::Result<fs::path> ensureCachedTermpipeBinary(const TerminalSettings& settings) {
  if (settings.termpipe.empty()) {
    auto built = buildTermpipe(settings.cache_dir / kTermpipeFileName);
    if (!built) return core::fail(built.error());
  }
  auto dir = ensureCacheDir(settings.cache_dir);
  if (!dir) return core::fail(dir.error());
  const fs::path file = *dir / kTermpipeFileName;
  const std::string want = core::sha256Hex(settings.termpipe);
  // Any difference from the carried copy (another build, a damaged or replaced file) rewrites
  // the cache: only the carried bytes are ever placed into containers.
  if (auto have = fileSha256Hex(file); have && *have == want) return file;
  auto written = core::writeFileAtomic(file, settings.termpipe, 0755);
  if (!written) return core::fail(written.error());
  return file;
}

core::Result<void> buildTermpipe(const fs::path& dest) {
  (void)dest;
  return core::fail(Errc::kNotFound,
                    "termpipe source/embed missing; rebuild agent with embed/termpipe");
}

}  // namespace agent::terminal
