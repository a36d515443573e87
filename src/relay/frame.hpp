#pragma once

// The frames of the platform dialer connection: one JSON object per WebSocket text message,
// in both directions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::relay {

namespace frame_type {
inline constexpr std::string_view kReq = "req";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kHb = "hb";
inline constexpr std::string_view kRespHead = "resp_head";
inline constexpr std::string_view kRespChunk = "resp_chunk";
inline constexpr std::string_view kRespEnd = "resp_end";
inline constexpr std::string_view kErr = "err";
}  // namespace frame_type

// Keys in this order; every key but "type" is left out when empty or zero.
struct PlatformFrame {
  std::string stream_id;
  std::string type;
  std::string method;                          // req
  std::string path;                            // req
  std::map<std::string, std::string> headers;  // req, resp_head
  std::string body_b64;                        // req
  std::int64_t status = 0;                     // resp_head
  std::string data_b64;                        // resp_chunk
  std::string msg;                             // err
  std::int64_t seq = 0;                        // resp_chunk, from 1

  bool operator==(const PlatformFrame&) const = default;
};

// Compact JSON; texts are made valid UTF-8 first.
std::string encodeFrame(const PlatformFrame& frame);

// A resp_chunk frame for the raw body bytes `data` (base64-encoded here), the same text as
// encodeFrame of that frame but built in one pass: the body is the bulk of the relay's
// traffic.
std::string encodeChunkFrame(std::string_view stream_id, std::string_view data, std::int64_t seq);

// Standard padded base64 of `bytes`, appended to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// Reads one frame. Unknown keys are ignored; a known key of the wrong type (or a value of
// `headers` that is not text), and anything that is not a JSON object, is an error
// (Errc::kProtocol).
[[nodiscard]] core::Result<PlatformFrame> decodeFrame(std::string_view text);

}  // namespace agent::relay
