/*
 * Converts between raw bytes and their base64, hex and percent-encoded text forms. The functions
 * are independent of each other and share only constant tables and small helpers, so they keep no
 * state between calls. Encoders accept arbitrary bytes and cannot reject input, while the decoders
 * check as they go and give up with nullopt at the first bad character, dropping what was decoded
 * so far.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>

namespace agent::core {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// Inverts the alphabet at compile time. There is an entry for each of the 256 byte values, so a
// lookup by unsigned char needs no range check, and -1 marks bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> makeBase64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kBase64Table = makeBase64Table();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain range comparisons keep the answer independent of the locale; bytes of multi-byte UTF-8
// characters fall outside the ranges and get percent-encoded one by one.
bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char b) {
  out += '%';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 0xF];
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of 3 bytes yields 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24-bit group and the missing bits are zero: "M" (0x4D) gives
    // the indexes 19 and 16, hence "TQ==".
    const std::uint32_t n = at(i) << 16;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      // Padding counts only in the last group and only at its end. In "TQ=A" pad stays 0, so the
      // '=' reaches the table and is refused.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (k >= 4 - pad) {
        // Shifting for padding too keeps the real bits aligned: "TQ==" becomes 0x4D0000, of which
        // only the top byte is written.
        n <<= 6;
        continue;
      }
      const std::int8_t v = kBase64Table[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;  // also '=' anywhere but the padding
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    // Both digits are checked before the shift, since hexValue reports a bad one as -1.
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string escapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      // A '/' inside the segment becomes "%2F", so it cannot split the path.
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string escapeQueryValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      // A literal '+' takes the branch below and becomes "%2B", which keeps it distinct from a
      // space.
      out += '+';
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace agent::core
