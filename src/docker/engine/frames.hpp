#pragma once

// The engine's multiplexed stream format (non-TTY logs and attach): each frame is an 8-byte
// header — stream byte (0 stdin, 1 stdout, 2 stderr, 3 system error), three zero bytes, a
// big-endian 32-bit payload length — followed by the payload.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine {

// Incremental decoder: feed() takes bytes in whatever pieces they arrive (a header or payload
// may be split across reads) and returns the payload bytes received so far, in order. A payload
// is handed out as it arrives, so a large frame can come out as several pieces, and adjacent
// frames of the same stream within one feed() come out as one piece; no piece is empty, and
// the decoder holds no payload bytes between calls (at most 7 header bytes).
class FrameDecoder {
 public:
  // Errors: Errc::kProtocol for a header with an unknown stream byte or non-zero padding;
  // Errc::kUnknown with the payload text for a system-error frame (stream 3), reported once
  // the whole frame arrived. After an error the decoder stays failed.
  [[nodiscard]] core::Result<std::vector<StreamFrame>> feed(std::string_view bytes);

  // True between frames (nothing partial pending): a stream that ends here ended cleanly.
  [[nodiscard]] bool atBoundary() const { return header_len_ == 0 && remaining_ == 0; }

 private:
  unsigned char header_[8] = {};
  std::size_t header_len_ = 0;
  std::uint32_t remaining_ = 0;
  StreamKind kind_ = StreamKind::kStdout;
  bool system_error_ = false;
  std::string system_text_;
  bool failed_ = false;
};

// Encodes one frame (tests and fakes).
std::string encodeFrame(StreamKind kind, std::string_view payload);

}  // namespace agent::docker::engine
