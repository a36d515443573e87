/*
 * Builds the exact bytes that manifest signatures and piece tokens are computed over, and checks
 * both with HMAC-SHA256. verifyManifest rebuilds the payload through manifestSignPayload and
 * compares digests, while verifyPieceToken does the same through pieceToken after testing the
 * fields and the expiry. Nothing here keeps state. Because only digests are compared, a change of
 * one byte in a payload makes existing signatures or tokens fail.
 */
#include "modelp2p/manifest.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace agent::modelp2p {

namespace {

// The key is written without escaping, so it has to be a plain literal such as those used below.
void appendMember(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendString(std::string& out, std::string_view key, std::string_view value) {
  appendMember(out, key);
  core::json::appendCanonicalString(out, value);
}

void appendInt(std::string& out, std::string_view key, std::int64_t value) {
  appendMember(out, key);
  out.append(std::to_string(value));
}

}  // namespace

std::string hostScopedP2pKey(std::string_view host_key) {
  // Trimming first means that a key read with a trailing newline gives the same result as one
  // without.
  return core::sha256Hex(core::trimSpace(host_key));
}

// Written by hand so that member order and spacing are fixed: a manifest "m1" starts
// {"artifact_id":"m1","name":... with no blanks. The signature itself is not a member, as it
// cannot cover itself. A field added here must be added by the signer in the same place.
std::string manifestSignPayload(const Manifest& m) {
  std::string out = "{";
  appendString(out, "artifact_id", m.artifact_id);
  out.push_back(',');
  appendString(out, "name", m.name);
  out.push_back(',');
  appendString(out, "origin_uri", m.origin_uri);
  out.push_back(',');
  appendInt(out, "total_size", m.total_size);
  out.push_back(',');
  appendInt(out, "piece_size", m.piece_size);
  out.push_back(',');
  appendMember(out, "pieces");
  // An empty list is written as null and not as [], which would give a different digest.
  if (m.pieces.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < m.pieces.size(); ++i) {
      const Piece& p = m.pieces[i];
      if (i > 0) out.push_back(',');
      out.push_back('{');
      appendInt(out, "index", p.index);
      out.push_back(',');
      appendInt(out, "offset", p.offset);
      out.push_back(',');
      appendInt(out, "size", p.size);
      out.push_back(',');
      appendString(out, "sha256", p.sha256);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back(',');
  appendString(out, "pack_format", m.pack_format);
  out.push_back('}');
  return out;
}

core::Result<void> verifyManifest(std::string_view key, const Manifest& manifest) {
  // Refused up front, because an HMAC can be computed with an empty key and anyone could produce
  // it.
  if (key.empty()) return core::fail(core::Errc::kInvalidArgument, "missing signing secret");
  if (manifest.signature.empty()) {
    return core::fail(core::Errc::kRejectedCredentials, "manifest missing signature");
  }
  const std::string expected = core::hmacSha256Hex(key, manifestSignPayload(manifest));
  // The comparison is by exact characters, so an upper-case hex signature does not match.
  if (!core::constantTimeEquals(expected, manifest.signature)) {
    return core::fail(core::Errc::kRejectedCredentials, "invalid manifest signature");
  }
  return core::ok();
}

std::string pieceToken(std::string_view key, std::string_view artifact_id, std::string_view host_id,
                       std::int64_t expires) {
  // The separators keep the fields apart: "ab" with "c" gives "ab|c|..." and "a" with "bc" gives
  // "a|bc|...", which would be the same text if simply joined.
  return core::hmacSha256Hex(key, fmt::format("{}|{}|{}", artifact_id, host_id, expires));
}

core::Result<void> verifyPieceToken(std::string_view key, std::string_view artifact_id,
                                    std::string_view host_id, std::string_view token,
                                    std::int64_t expires, std::int64_t now) {
  if (key.empty()) return core::fail(core::Errc::kInvalidArgument, "missing signing secret");
  if (artifact_id.empty() || host_id.empty() || token.empty() || expires <= 0) {
    return core::fail(core::Errc::kRejectedCredentials, "missing token fields");
  }
  if (expires < now) return core::fail(core::Errc::kRejectedCredentials, "piece token expired");
  // The expiry is part of the signed text, so raising it in a request to get past the check above
  // makes the digest differ.
  if (!core::constantTimeEquals(pieceToken(key, artifact_id, host_id, expires), token)) {
    return core::fail(core::Errc::kRejectedCredentials, "invalid piece token");
  }
  return core::ok();
}

core::Result<void> verifyPieceToken(std::string_view key, std::string_view artifact_id,
                                    std::string_view host_id, std::string_view token,
                                    std::int64_t expires) {
  // Unix seconds, the unit in which expires is given.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return verifyPieceToken(key, artifact_id, host_id, token, expires,
                          static_cast<std::int64_t>(now));
}

}  // namespace agent::modelp2p
