/*
 * Decodes and encodes the engine's multiplexed stream. The decoder alternates between collecting
 * an 8-byte header and passing on the payload it announces, keeping its position in members so
 * input can stop at any byte. A malformed header or a completed system-error frame ends decoding
 * for good.
 */
#include "docker/engine/frames.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace agent::docker::engine {

core::Result<std::vector<StreamFrame>> FrameDecoder::feed(std::string_view bytes) {
  if (failed_) return core::fail(core::Errc::kProtocol, "read stream: decoder already failed");
  std::vector<StreamFrame> out;
  while (!bytes.empty()) {
    if (remaining_ == 0 && !system_error_) {
      // Takes only what the header still lacks: with 3 bytes kept from the last call, at most 5
      // are taken now.
      std::size_t take = std::min(bytes.size(), sizeof(header_) - header_len_);
      std::copy_n(bytes.data(), take, header_ + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      if (header_len_ < sizeof(header_)) break;
      header_len_ = 0;
      unsigned char stream = header_[0];
      if (stream > 3 || header_[1] != 0 || header_[2] != 0 || header_[3] != 0) {
        failed_ = true;
        return core::failf(core::Errc::kProtocol,
                           "read stream: bad frame header {:02x} {:02x} {:02x} {:02x}", header_[0],
                           header_[1], header_[2], header_[3]);
      }
      // Length bytes 00 00 01 05 give 256 + 5 = 261. A zero length on an ordinary stream yields no
      // piece, and the next bytes start a new header.
      remaining_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) |
                   (std::uint32_t{header_[6]} << 8) | std::uint32_t{header_[7]};
      kind_ = static_cast<StreamKind>(stream);
      system_error_ = stream == 3;
      system_text_.clear();
      // Without payload the completion check below would never be reached, so the empty error
      // frame is reported here.
      if (system_error_ && remaining_ == 0) {
        failed_ = true;
        return core::fail(core::Errc::kUnknown, "engine stream error");
      }
      continue;
    }
    std::size_t take = std::min<std::size_t>(bytes.size(), remaining_);
    if (system_error_) {
      // System-error payloads are short texts; keep at most 64 KiB of them.
      std::size_t room = 65536 - std::min<std::size_t>(system_text_.size(), 65536);
      system_text_.append(bytes.data(), std::min(take, room));
    } else if (!out.empty() && out.back().kind == kind_) {
      out.back().data.append(bytes.data(), take);
    } else {
      out.push_back(StreamFrame{kind_, std::string(bytes.substr(0, take))});
    }
    remaining_ -= static_cast<std::uint32_t>(take);
    bytes.remove_prefix(take);
    if (remaining_ == 0 && system_error_) {
      failed_ = true;
      std::string text(core::trimSpace(system_text_));
      return core::fail(core::Errc::kUnknown, text.empty() ? "engine stream error" : text);
    }
  }
  return out;
}

// Bytes 1 to 3 stay zero from the initial fill. The length field has 32 bits, so a payload must be
// smaller than 4 GiB.
std::string encodeFrame(StreamKind kind, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(kind);
  auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>((n >> 24) & 0xff);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  out.append(payload);
  return out;
}

}  // namespace agent::docker::engine
