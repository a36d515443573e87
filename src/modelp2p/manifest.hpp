#pragma once

// Signed model manifests and piece tokens. The platform signs each manifest for the host that
// receives it and mints short-lived piece tokens for the host that serves pieces; both are
// keyed by the host-scoped P2P key, derived from the host key and never stored or logged.
// Whatever signs or mints on the platform side must build the same bytes as below.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/records.hpp"
#include "core/error.hpp"

namespace agent::modelp2p {

// The wire records are the model records of this package.
using Piece = client::ModelPiece;
using Manifest = client::ModelManifest;
using Peer = client::ModelPeer;

// Lower-case hex SHA-256 of the host key with surrounding white space removed.
std::string hostScopedP2pKey(std::string_view host_key);

// The canonical payload the manifest signature covers: compact JSON with exactly the members
// artifact_id, name, origin_uri, total_size, piece_size, pieces (index, offset, size, sha256
// each; null when there are none), pack_format (always present), in this order, with the
// canonical string escapes of job signatures.
std::string manifestSignPayload(const Manifest& manifest);

// Errors (kRejectedCredentials unless noted): "missing signing secret" (kInvalidArgument),
// "manifest missing signature", "invalid manifest signature". The signature must be the
// lower-case hex HMAC-SHA256 of the payload; it is compared in constant time.
[[nodiscard]] core::Result<void> verifyManifest(std::string_view key, const Manifest& manifest);

// The token a piece server accepts: hex HMAC-SHA256 over "<artifact>|<host>|<expires>".
std::string pieceToken(std::string_view key, std::string_view artifact_id, std::string_view host_id,
                       std::int64_t expires);

// Errors: "missing signing secret", "missing token fields", "piece token expired" (expiry
// before `now`, Unix seconds; a token is valid through its expiry second), "invalid piece
// token". `now` defaults to the system clock.
[[nodiscard]] core::Result<void> verifyPieceToken(std::string_view key,
                                                  std::string_view artifact_id,
                                                  std::string_view host_id, std::string_view token,
                                                  std::int64_t expires, std::int64_t now);
[[nodiscard]] core::Result<void> verifyPieceToken(std::string_view key,
                                                  std::string_view artifact_id,
                                                  std::string_view host_id, std::string_view token,
                                                  std::int64_t expires);

}  // namespace agent::modelp2p
