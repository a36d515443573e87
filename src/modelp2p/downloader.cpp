/*
 * Drives a pull from signed manifest to finished file. downloadArtifact verifies the manifest,
 * keeps cached pieces that still pass their digest, and fetches the others one by one through
 * fetchPart, trying peers before the origin. fetchPart streams a body into a ".part" file and
 * hands back its digest; commitPart then gives the file its final name, so a name without ".part"
 * stands for a completed fetch. assemblePieces runs last and joins the piece files. The list of
 * completed indexes lives in downloadArtifact's frame and goes to the reporter as a copy after
 * each fetched piece.
 */
#include "modelp2p/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "client/ids.hpp"
#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/redact_url.hpp"
#include "core/text.hpp"

namespace agent::modelp2p {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The largest body taken for a piece of unknown size.
constexpr std::int64_t kMaxUnknownPieceBytes = 4294967296LL;

// The first letter is lowered because the text follows a prefix in a longer message: "No such file
// or directory" becomes "open x: no such file or directory".
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Percent-encodes everything outside the unreserved set, so "a/b c" becomes "a%2Fb%20c" and a
// slash in an ID cannot add a path segment.
std::string formEncode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// A file descriptor closed on destruction.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may take only part of the buffer: if 4096 of 10000 bytes are taken, the view
// shrinks to the other 5904 and the loop goes on. A call interrupted by a signal is repeated with
// the same view.
core::Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Errc::kIo, "write: " + errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

// Runs fn on the blocking pool when there is one, else here.
template <typename F>
asio::awaitable<core::Result<void>> blockingWork(asio::thread_pool* pool, F fn) {
  // Without a pool, fn blocks the thread that runs this coroutine until it is finished.
  if (!pool) co_return fn();
  co_return co_await core::offload(*pool, std::move(fn));
}

asio::awaitable<void> report(const ProgressReporter& reporter, const core::Context& ctx,
                             const std::vector<std::int64_t>& completed) {
  if (!reporter) co_return;
  // The reporter receives its own list, so the caller can go on changing completed without
  // affecting what was handed over.
  std::vector<std::int64_t> copy = completed;
  co_await reporter(ctx, std::move(copy));
}

}  // namespace

// Downloading, assembly and the piece server all build names here, so a change of format orphans
// pieces already cached. Index 7 gives "piece-000007.bin"; an index of more than six digits simply
// makes the name longer.
fs::path pieceFilePath(const fs::path& dir, std::int64_t index) {
  return dir / fmt::format("piece-{:06d}.bin", index);
}

// A cheap test by size alone; the content is checked later by verifyPieceSha256. A missing file, a
// stat error or a directory all count as not having the piece.
bool pieceHas(const fs::path& dir, const Piece& piece) {
  struct stat st {};
  if (::stat(pieceFilePath(dir, piece.index).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return piece.size > 0 ? st.st_size == piece.size : st.st_size > 0;
}

std::map<std::int64_t, int> pieceAvailability(const std::vector<Peer>& peers) {
  // A peer listed twice (same piece server) counts once per piece.
  std::set<std::pair<std::string, std::int64_t>> seen;
  std::map<std::int64_t, int> counts;
  for (const Peer& peer : peers) {
    const std::string_view url = core::trimSpace(peer.relay_url);
    if (url.empty()) continue;
    for (std::int64_t index : peer.completed_pieces) {
      // The set holds (URL, index) pairs, and insertion succeeds only the first time, so a
      // repeated index within one peer's list does not raise the count either.
      if (seen.emplace(std::string(url), index).second) ++counts[index];
    }
  }
  return counts;
}

// With pieces 0, 1, 2, 3 held by 2, 0, 1 and 2 peers, the result is 2, 0, 3, 1: the rarest held
// piece leads, 0 and 3 tie and keep their order, and the piece nobody holds goes last. Without
// peers there is nothing to rank, so the input order is returned.
std::vector<Piece> orderPiecesByRarity(const std::vector<Piece>& pieces,
                                       const std::vector<Peer>& peers) {
  std::vector<Piece> out = pieces;
  if (pieces.size() < 2 || peers.empty()) return out;
  const std::map<std::int64_t, int> avail = pieceAvailability(peers);
  std::unordered_map<std::int64_t, std::size_t> first_pos;
  // emplace keeps the first position when an index occurs twice.
  for (std::size_t i = 0; i < pieces.size(); ++i) first_pos.emplace(pieces[i].index, i);
  const auto holders = [&](const Piece& p) {
    auto it = avail.find(p.index);
    return it == avail.end() ? 0 : it->second;
  };
  std::stable_sort(out.begin(), out.end(), [&](const Piece& a, const Piece& b) {
    const int ha = holders(a);
    const int hb = holders(b);
    // Held pieces must be separated from unheld ones before counts are compared; otherwise a count
    // of 0 would sort as the rarest of all.
    if ((ha > 0) != (hb > 0)) return ha > 0;
    if (ha > 0 && ha != hb) return ha < hb;
    return first_pos[a.index] < first_pos[b.index];
  });
  return out;
}

bool contentRangeStartsAt(std::string_view header, std::int64_t offset) {
  std::string_view h = core::trimSpace(header);
  if (h.size() < 6 || core::toLowerAscii(h.substr(0, 6)) != "bytes ") return false;
  std::string_view rest = core::trimSpace(h.substr(6));
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  std::string_view start = core::trimSpace(rest.substr(0, dash));
  if (start.empty() || start.size() > 19) return false;
  std::int64_t value = 0;
  for (char c : start) {
    // Digits only, so a sign or inner space makes the header invalid instead of being skipped.
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value == offset;
}

// downloadArtifact asks this too, to decide whether peers may supply the piece, so both callers
// must share one definition of "no digest".
bool pieceDigestUnchecked(std::string_view expected) {
  std::string_view e = core::trimSpace(expected);
  return e.empty() || e == std::string(64, '0');
}

core::Result<void> verifyPieceSha256(const fs::path& path, std::string_view expected) {
  if (pieceDigestUnchecked(expected)) return core::ok();
  // The computed digest is lower-case hex, so the expected one is trimmed and lowered before the
  // plain string comparison.
  const std::string want = core::toLowerAscii(core::trimSpace(expected));
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    return core::failf(core::Errc::kIo, "open {}: {}", path.string(), errnoText(errno));
  core::Sha256 hash;
  // Reads go through a 1 MiB buffer, so memory use does not grow with the size of the piece.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::failf(core::Errc::kIo, "read {}: {}", path.string(), errnoText(errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  const std::string got = hash.finishHex();
  if (got != want) return core::failf(core::Errc::kProtocol, "mismatch: got {} want {}", got, want);
  return core::ok();
}

// The order of manifest.pieces alone decides the layout of the output; offsets are not consulted.
// This is why downloadArtifact passes the manifest itself and not its rarity-sorted list. Piece
// contents are not checked here, so the caller has to verify them beforehand.
core::Result<void> assemblePieces(const fs::path& dir, const fs::path& dest,
                                  const Manifest& manifest) {
  const std::string tmp = dest.string() + ".assemble";
  // O_TRUNC discards what an earlier, interrupted assembly may have left under the same name.
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return core::failf(core::Errc::kIo, "create dest: {}", errnoText(errno));
  std::vector<char> buf(1 << 20);
  for (const Piece& p : manifest.pieces) {
    const fs::path piece = pieceFilePath(dir, p.index);
    Fd in{::open(piece.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
      return core::failf(core::Errc::kIo, "open piece {}: open {}: {}", p.index, piece.string(),
                         errnoText(errno));
    }
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return core::failf(core::Errc::kIo, "assemble piece {}: {}", p.index, errnoText(errno));
      if (n == 0) break;
      auto w = writeAll(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!w) return core::fail(w.error().wrap(fmt::format("assemble piece {}", p.index)));
    }
  }
  // Closed by hand because close can report a write error that the destructor would swallow. The
  // exchange leaves -1 behind, so the destructor does not close the same number a second time.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return core::failf(core::Errc::kIo, "close dest: {}", errnoText(errno));
  std::error_code ec;
  // The outcome of the removal does not matter, since dest may not exist yet; rename sets ec
  // afresh and its result is the one that counts.
  fs::remove(dest, ec);
  fs::rename(tmp, dest, ec);
  if (ec) return core::failf(core::Errc::kIo, "rename {}: {}", tmp, ec.message());
  return core::ok();
}

std::string peerPieceUrl(const Peer& peer, std::string_view artifact_id, std::int64_t index) {
  std::string base = peer.relay_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = fmt::format("{}/model-p2p/piece/{}/{}", base, formEncode(artifact_id), index);
  // The piece server refuses a token without a positive expiry, so the two are sent together or
  // not at all.
  if (!peer.token.empty() && peer.token_expires > 0) {
    url += fmt::format("?expires={}&token={}", peer.token_expires, formEncode(peer.token));
  }
  return url;
}

namespace {

// GETs one piece into `part` (created or truncated) and returns the lower-case hex SHA-256 of
// the bytes written, hashed as they arrive (empty when `hash` is false). The file is removed
// on every failure; on success it is left for the caller to rename or remove. Errors as
// downloadPieceHttp's.
asio::awaitable<core::Result<std::string>> fetchPart(core::Context ctx, std::string url,
                                                     std::string part, std::int64_t size,
                                                     std::int64_t offset, bool hash,
                                                     DownloadSettings settings) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    co_return core::failf(core::Errc::kInvalidArgument,
                          "unsupported URL scheme (only http/https allowed): {}",
                          core::redactUrl(url));
  }
  // Both URL checks come before the file is opened, so a refused URL neither creates nor truncates
  // anything on disk.
  auto valid = validateModelDownloadUrl(url, settings.allow_private);
  if (!valid) co_return core::fail(valid.error());

  // One byte more than the piece is let through so that an over-long body can be told from an
  // exact one: for size 100 the limit is 101, a longer body is cut there, and 101 differs from 100
  // in the length check.
  const std::int64_t limit = size > 0 ? size + 1 : kMaxUnknownPieceBytes;
  core::HttpClientOptions options = modelDownloadClientOptions(settings);
  // The body is cut (not refused) past the limit, so an over-long piece shows as a short
  // read below rather than as a transport error.
  options.max_body_bytes = static_cast<std::size_t>(limit);
  options.truncate_body = true;
  const core::HttpClient client(options);

  // Shared with the body callback, which is moved into the request, so the descriptor stays valid
  // as long as either of them exists.
  auto fd = std::make_shared<Fd>();
  fd->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd->fd < 0) {
    co_return core::failf(core::Errc::kIo, "create {}: {}", part, errnoText(errno));
  }
  // Set up only once the open has succeeded. From here on each early return unlinks the file,
  // unless keep has been set.
  struct PartGuard {
    std::string path;
    bool keep = false;
    ~PartGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{part};

  struct Sink {
    std::int64_t written = 0;
    std::optional<core::Sha256> sha;
  };
  auto sink = std::make_shared<Sink>();
  if (hash) sink->sha.emplace();
  core::HttpRequest req;
  req.url = url;
  // Both ends of a byte range are inclusive, hence the -1: offset 200 with size 100 asks for
  // "bytes=200-299". Without a known size no range is sent, and neither is one for offset -1.
  if (offset >= 0 && size > 0) {
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", offset, offset + size - 1));
  }
  // Counting, hashing and writing happen on the same chunk, so the digest covers exactly the bytes
  // passed to the file without reading it back. A write error is returned to the HTTP client as
  // the callback's result.
  req.on_body = [fd, sink](std::string_view chunk) -> core::Result<void> {
    sink->written += static_cast<std::int64_t>(chunk.size());
    if (sink->sha) sink->sha->update(chunk);
    return writeAll(fd->fd, chunk);
  };
  auto resp = co_await client.request(ctx, std::move(req));
  if (!resp) co_return core::fail(resp.error());
  if (resp->status != 200 && resp->status != 206) {
    co_return core::failf(core::Errc::kHttpStatus, "HTTP {}", resp->status);
  }
  // A 200 carries the resource from its first byte, so it can only stand in for a range that
  // starts at 0. A 206 has to state the start that was asked for, or bytes from another place
  // would land in this piece. With offset -1, as used for peers, neither check applies.
  if (offset >= 0) {
    if (resp->status == 200 && offset > 0) {
      co_return core::failf(core::Errc::kProtocol, "origin ignored range request for offset {}",
                            offset);
    }
    if (resp->status == 206) {
      const std::string range = resp->header("Content-Range").value_or("");
      if (!contentRangeStartsAt(range, offset)) {
        co_return core::failf(core::Errc::kProtocol, "invalid Content-Range {} for offset {}",
                              core::quote(range), offset);
      }
    }
  }
  // Closed before success is reported, so that a late write error still fails the fetch.
  const int raw_fd = std::exchange(fd->fd, -1);
  if (::close(raw_fd) != 0) {
    co_return core::failf(core::Errc::kIo, "close {}: {}", part, errnoText(errno));
  }
  // Covers both directions: a body that ended early and one that was cut at size + 1.
  if (size > 0 && sink->written != size) {
    co_return core::failf(core::Errc::kProtocol, "short read: got {} want {}", sink->written, size);
  }
  // With an unknown size, reaching the limit may mean that the body was cut, so it is refused even
  // if it ended exactly there.
  if (size <= 0 && sink->written >= limit) {
    co_return core::failf(core::Errc::kTooLarge, "piece larger than {} bytes", limit);
  }
  // Set only after the last check. From this point the caller owns the file and must rename or
  // unlink it.
  guard.keep = true;
  co_return sink->sha ? sink->sha->finishHex() : std::string();
}

// Renames a fetched ".part" file to its final name; removes it when that fails.
core::Result<void> commitPart(const std::string& part, const fs::path& dest) {
  std::error_code ec;
  // The part name is the final name plus a suffix, so both are in one directory and the rename
  // never has to move data between file systems.
  fs::rename(part, dest, ec);
  if (!ec) return core::ok();
  ::unlink(part.c_str());
  return core::failf(core::Errc::kIo, "rename {}: {}", part, ec.message());
}

}  // namespace

asio::awaitable<core::Result<void>> downloadPieceHttp(core::Context ctx, std::string url,
                                                      fs::path dest, std::int64_t size,
                                                      std::int64_t offset,
                                                      DownloadSettings settings) {
  // Passes false for hashing, so success here means the right length and range, not the right
  // content; a caller that has a digest must compare it separately.
  const std::string part = dest.string() + ".part";
  auto fetched = co_await fetchPart(std::move(ctx), std::move(url), part, size, offset, false,
                                    std::move(settings));
  if (!fetched) co_return core::fail(fetched.error());
  co_return commitPart(part, dest);
}

asio::awaitable<core::Result<void>> downloadArtifact(core::Context ctx, Manifest manifest,
                                                     std::vector<Peer> peers,
                                                     std::string origin_uri, fs::path artifact_path,
                                                     ProgressReporter reporter, std::string key,
                                                     DownloadSettings settings) {
  // Comes first because everything below relies on manifest fields: the ID names a directory, and
  // the digests decide which bytes are accepted.
  auto verified = verifyManifest(key, manifest);
  if (!verified) co_return core::fail(verified.error().wrap("manifest signature"));
  if (manifest.artifact_id.empty()) {
    co_return core::fail(core::Errc::kInvalidArgument, "manifest missing artifact_id");
  }
  // The ID names directories and URL path segments.
  if (!client::isSafeId(manifest.artifact_id)) {
    co_return core::fail(core::Errc::kInvalidArgument, "invalid artifact_id");
  }
  // An origin given by the caller wins over the signed one in the manifest.
  const std::string origin = origin_uri.empty() ? manifest.origin_uri : origin_uri;
  if (origin.empty()) co_return core::fail(core::Errc::kInvalidArgument, "origin URI is required");

  const fs::path dest_dir = artifact_path.parent_path();
  const fs::path pieces_dir = dest_dir / (".pieces-" + manifest.artifact_id);
  std::error_code ec;
  fs::create_directories(pieces_dir, ec);
  if (ec) {
    co_return core::failf(core::Errc::kIo, "mkdir cache {}: {}", fs::absolute(pieces_dir).string(),
                          ec.message());
  }
  // A failure here does not end the download: ec is overwritten by the next call.
  fs::permissions(pieces_dir, fs::perms(0755), ec);
  fs::create_directories(dest_dir, ec);
  if (ec) {
    co_return core::failf(core::Errc::kIo, "mkdir dest {}: {}", fs::absolute(dest_dir).string(),
                          ec.message());
  }

  // Filled by size alone, so this first report may include a piece that turns out to be damaged;
  // the loop below takes such an index out again.
  std::vector<std::int64_t> completed;
  for (const Piece& p : manifest.pieces) {
    if (pieceHas(pieces_dir, p)) completed.push_back(p.index);
  }
  if (!completed.empty()) co_await report(reporter, ctx, completed);

  const std::vector<Piece> order = orderPiecesByRarity(manifest.pieces, peers);
  for (const Piece& piece : order) {
    // Checked before each piece, so a cancelled pull stops even when the rest is cached and no
    // request would notice.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    const fs::path piece_path = pieceFilePath(pieces_dir, piece.index);
    if (pieceHas(pieces_dir, piece)) {
      auto verify_cached = [piece_path, digest = piece.sha256] {
        return verifyPieceSha256(piece_path, digest);
      };
      auto intact = co_await blockingWork(settings.blocking, std::move(verify_cached));
      // A cached piece without a digest passes here too, and is kept on the strength of its size.
      if (intact) continue;
      // The file and its index go together. The index is appended again after the new fetch, so
      // with 0, 1, 2 cached and 1 damaged the list becomes 0, 2, 1.
      fs::remove(piece_path, ec);
      std::erase(completed, piece.index);
    }

    // Each source's bytes are hashed as they arrive and checked before the piece takes its
    // final name. A peer whose bytes do not match counts as a failed peer (the next one or
    // the origin is asked); the origin's bytes failing their digest fail the download.
    const std::string part = piece_path.string() + ".part";
    const bool checked = !pieceDigestUnchecked(piece.sha256);
    const std::string want = core::toLowerAscii(core::trimSpace(piece.sha256));
    std::string peer_error;
    bool done = false;
    // A piece that carries no digest could be anything a peer chose: origin only.
    if (checked) {
      // A relay URL listed twice is asked once per piece; the set is new for each piece, so a peer
      // that failed for one is still tried for the next.
      std::set<std::string> tried;
      for (const Peer& peer : peers) {
        if (peer.relay_url.empty()) continue;
        if (std::find(peer.completed_pieces.begin(), peer.completed_pieces.end(), piece.index) ==
            peer.completed_pieces.end()) {
          continue;
        }
        if (!tried.insert(peer.relay_url).second) continue;
        std::string url = peerPieceUrl(peer, manifest.artifact_id, piece.index);
        // Offset -1 because a peer serves each piece as a resource of its own, starting at its
        // first byte. Peer and origin attempts share one part name, which works because they run
        // one after another and each truncates the file.
        auto got = co_await fetchPart(ctx, std::move(url), part, piece.size, -1, true, settings);
        if (got && *got == want) {
          auto committed = commitPart(part, piece_path);
          if (!committed) co_return core::fail(committed.error());
          done = true;
          break;
        }
        // fetchPart succeeded and therefore left its file behind, so a mismatch has to remove it
        // here. In the other branch the file is already gone.
        if (got) {
          ::unlink(part.c_str());
          peer_error = fmt::format("sha256 mismatch: got {} want {}", *got, want);
        } else {
          peer_error = got.error().message();
        }
        // Without this check a cancelled request would look like a failed peer and the next one
        // would be asked.
        if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
      }
    }
    if (!done) {
      auto got = co_await fetchPart(ctx, origin, part, piece.size, piece.offset, checked, settings);
      if (!got) {
        // A cancellation is reported as such and not as an origin failure.
        if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
        co_return core::failf(got.error().code(), "piece {}: peer failed ({}), origin failed: {}",
                              piece.index, peer_error.empty() ? "<nil>" : peer_error,
                              got.error().message());
      }
      if (checked && *got != want) {
        ::unlink(part.c_str());
        fs::remove(piece_path, ec);
        co_return core::failf(core::Errc::kProtocol, "piece {} sha256: mismatch: got {} want {}",
                              piece.index, *got, want);
      }
      auto committed = commitPart(part, piece_path);
      if (!committed) co_return core::fail(committed.error());
    }
    // The index may already be in the list, for example when the manifest names it twice.
    if (std::find(completed.begin(), completed.end(), piece.index) == completed.end()) {
      completed.push_back(piece.index);
    }
    co_await report(reporter, ctx, completed);
  }

  // The manifest is captured by reference, which holds because this coroutine's frame keeps it
  // alive until the awaited work has finished.
  auto assemble = [pieces_dir, artifact_path, &manifest] {
    return assemblePieces(pieces_dir, artifact_path, manifest);
  };
  auto assembled = co_await blockingWork(settings.blocking, std::move(assemble));
  if (!assembled) co_return core::fail(assembled.error());
  // Reports the same list once more, now meaning that the artifact file is in place; a pull served
  // wholly from the cache also ends with this call.
  co_await report(reporter, ctx, completed);
  co_return core::ok();
}

}  // namespace agent::modelp2p
