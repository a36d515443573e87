#pragma once

// The piece downloader: brings one model artifact into the local cache piece by piece. The
// signed manifest is verified first; pieces already cached and intact are kept; the others
// come from peers that hold them (rarest first) and, when no peer delivers, from the origin
// with a byte range. Every piece is hashed as it arrives and checked against its SHA-256
// digest before it takes its final name, and the pieces are finally concatenated into the
// artifact file. A peer whose bytes do not match counts as a failed peer: the next peer or
// the origin is asked, so one faulty or hostile peer cannot fail a pull. Bytes from the origin
// that do not match fail the download. Pieces without a digest are taken from the origin
// only: a peer could hand out anything for them.
//
// Files, for the artifact file P: the piece directory ".pieces-<artifact>" beside P with
// piece-%06d.bin files (each written as ".part" first and renamed when complete), and
// P + ".assemble" while the artifact is assembled. Pieces are streamed to disk, never held
// in memory. Downloads run one after the other on the caller's executor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "modelp2p/download_guard.hpp"
#include "modelp2p/manifest.hpp"

namespace agent::modelp2p {

// Receives the completed list (piece indexes present, in the order they became known) after
// each change; its outcome is the reporter's own business.
using ProgressReporter =
    std::function<boost::asio::awaitable<void>(core::Context, std::vector<std::int64_t>)>;

// "piece-%06d.bin" in dir.
std::filesystem::path pieceFilePath(const std::filesystem::path& dir, std::int64_t index);

// The piece file exists and has exactly the piece's size (any non-empty size when the size
// is unknown, zero or less).
bool pieceHas(const std::filesystem::path& dir, const Piece& piece);

// Index -> number of peers with a non-blank relay URL that list it (each peer counted once).
std::map<std::int64_t, int> pieceAvailability(const std::vector<Peer>& peers);

// Pieces some peer holds first, fewest holders first; ties and pieces nobody holds keep the
// manifest order.
std::vector<Piece> orderPiecesByRarity(const std::vector<Piece>& pieces,
                                       const std::vector<Peer>& peers);

// True when the Content-Range header is "bytes <start>-..." with start == offset.
bool contentRangeStartsAt(std::string_view header, std::int64_t offset);

// True when the digest is empty or 64 zeros: the piece is not checked.
bool pieceDigestUnchecked(std::string_view expected);

// Hashes the file and compares with the expected digest (case-insensitive, trimmed):
// "mismatch: got %s want %s". File errors: "read <path>: <cause>" (kIo).
[[nodiscard]] core::Result<void> verifyPieceSha256(const std::filesystem::path& path,
                                                   std::string_view expected);

// Concatenates the pieces in manifest order into dest + ".assemble" and renames it to dest:
// "create dest: %w", "open piece %d: %w", "assemble piece %d: %w", "close dest: %w".
[[nodiscard]] core::Result<void> assemblePieces(const std::filesystem::path& dir,
                                                const std::filesystem::path& dest,
                                                const Manifest& manifest);

// GETs one piece (offset -1: the whole resource; otherwise the byte range of `size` bytes at
// `offset`) into dest through dest + ".part". Errors: "unsupported URL scheme (only
// http/https allowed): %s", the URL guard's refusals, transport errors, "HTTP %d", "origin
// ignored range request for offset %d", "invalid Content-Range %q for offset %d",
// "short read: got %d want %d". Nothing stays behind on failure.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> downloadPieceHttp(
    core::Context ctx, std::string url, std::filesystem::path dest, std::int64_t size,
    std::int64_t offset, DownloadSettings settings);

// The URL of a piece on a peer's piece server, with the peer's token when it has one.
std::string peerPieceUrl(const Peer& peer, std::string_view artifact_id, std::int64_t index);

// Brings the artifact to `artifact_path` (see the file comment). `origin_uri` empty means the
// manifest's. The first error ends the download; verified pieces stay for the next attempt.
// Errors: "manifest signature: %w", "manifest missing artifact_id", "invalid artifact_id",
// "origin URI is required", "mkdir cache %s: %w", "mkdir dest %s: %w",
// "piece %d: peer failed (%v), origin failed: %w" (%v: the last peer's error, such as
// "sha256 mismatch: got %s want %s"), "piece %d sha256: mismatch: got %s want %s" (the
// origin's bytes), assembly errors.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> downloadArtifact(
    core::Context ctx, Manifest manifest, std::vector<Peer> peers, std::string origin_uri,
    std::filesystem::path artifact_path, ProgressReporter reporter, std::string key,
    DownloadSettings settings);

}  // namespace agent::modelp2p
