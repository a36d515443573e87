/*
 * Decodes, repairs, cuts and quotes byte strings that may hold broken UTF-8. decodeUtf8() alone
 * judges a multi-byte sequence, and the functions that scan, repair or quote text build on its
 * verdict. The length it returns is at least 1, so a loop that advances by it ends. truncateUtf8()
 * repairs before it cuts, because a repair can make the text longer. No state is kept between
 * calls.
 */
#include "core/text.hpp"

#include <array>
#include <cstdint>

namespace agent::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kLowerHex = "0123456789abcdef";

// Continuation bytes have the top bits 10, so they run from 0x80 to 0xBF.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A fixed set rather than std::isspace(), which depends on the locale and is undefined for a
// negative char.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Characters that are not "printable" in the %q sense and therefore get escaped: controls,
// separators other than the ASCII space, format characters, private use and
// non-characters. Unassigned code points are not tracked and stay as they are.
bool isUnprintable(char32_t cp) {
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  // Both ends are inclusive. The list is not fully sorted (0x1FFFE comes last), so a binary search
  // would need it reordered first.
  static constexpr std::array<Range, 25> kRanges{{
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
      {0x1FFFE, 0x1FFFF},
  }};
  for (const auto& r : kRanges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

void appendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

}  // namespace

// Gathers the payload bits of the lead byte, then six more from each continuation byte. For E2 82
// AC, cp goes from 0x2 to 0x82 to 0x20AC and len ends at 3. There is no bounds check on pos, so an
// empty text must not be passed.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need = 0;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 and up would exceed U+10FFFF.
    return {kReplacement, 1, false};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + 1 + k;
    // len counts the bytes accepted so far, so a text ending in E2 82 gives one invalid part of
    // length 2.
    if (i >= text.size()) return {kReplacement, len, false};
    const unsigned char b = byte(i);
    // Only the second byte has a narrowed range. E0 80 fails here with len 1, and the 80 is then
    // judged on its own.
    const bool ok = k == 0 ? (b >= lo && b <= hi) : isContinuation(b);
    // The offending byte is not counted, so decoding resumes at it: in E2 82 41 the 'A' survives.
    if (!ok) return {kReplacement, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

// Picks the shortest form by range; 0x20AC becomes E2 82 AC. Surrogates and values above 0x10FFFF
// are not rejected here.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII needs no decoding; this shortcut changes the speed, not the answer.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(text, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  // Only a hint: a replacement takes three bytes and may stand for a single bad one, so the result
  // can outgrow it.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.len));
    } else {
      out += kReplacementUtf8;
    }
    i += c.len;
  }
  return out;
}

std::string truncateUtf8(std::string_view text, std::size_t max_bytes) {
  std::string valid = toValidUtf8(text);
  if (valid.size() <= max_bytes) return valid;
  // The size check above keeps valid[cut] in range. For "a" followed by E2 82 AC and a limit of 3,
  // cut steps from 3 to 1 and "a" remains.
  std::size_t cut = max_bytes;
  // valid[cut] is the first byte left out; step back while it continues a character.
  while (cut > 0 && isContinuation(static_cast<unsigned char>(valid[cut]))) --cut;
  valid.resize(cut);
  return valid;
}

// The result points into the caller's text, which must outlive it. Text made up only of white
// space gives an empty view.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside this range, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text, i);
    if (!c.valid) {
      // Each byte of an invalid sequence is shown on its own.
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      // Moves by one byte, not by c.len. The rest of a truncated sequence consists of continuation
      // bytes, which are invalid as a start and so get escaped in turn.
      ++i;
      continue;
    }
    const std::size_t len = c.len;
    switch (c.cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (!isUnprintable(c.cp)) {
          out.append(text.substr(i, len));
        } else if (c.cp < 0x20 || c.cp == 0x7F) {
          appendHexEscape(out, 'x', c.cp, 2);
        } else if (c.cp < 0x10000) {
          appendHexEscape(out, 'u', c.cp, 4);
        } else {
          appendHexEscape(out, 'U', c.cp, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace agent::core
