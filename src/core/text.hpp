#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::core {

// One decoded UTF-8 character. For an invalid sequence, valid is false, cp is U+FFFD and len is
// the length of the maximal invalid subpart (at least 1): a truncated but otherwise well-formed
// prefix of a character counts as one subpart, every other bad byte as one of its own.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;
  bool valid = false;
};

// Decodes the character starting at text[pos] (pos < text.size()). Overlong forms, surrogates
// and code points above U+10FFFF are invalid.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of cp (which must be a Unicode scalar value).
void appendUtf8(std::string& out, char32_t cp);

bool isValidUtf8(std::string_view text);

// Returns text with every invalid UTF-8 sequence replaced by U+FFFD, one replacement per
// maximal invalid subpart (the WHATWG / Unicode "best practice" rule): "\xE2\x82" followed by
// 'A' gives one U+FFFD, "\xFF\xFE" gives two. Valid text is returned unchanged.
std::string toValidUtf8(std::string_view text);

// Cuts text to at most max_bytes without splitting a UTF-8 character: the cut moves back to
// the start of the character that would be split. Invalid sequences are replaced by U+FFFD
// (as toValidUtf8) before cutting, so the result is valid UTF-8 and never longer than
// max_bytes.
std::string truncateUtf8(std::string_view text, std::size_t max_bytes);

// Trims ASCII white space (space, \t, \n, \r, \v, \f) from both ends.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

// Go-style %q quoting: double quotes, backslash escapes for ", \, control characters
// (\n, \t, \r, \xNN or \u00NN), printable UTF-8 kept as is.
std::string quote(std::string_view text);

}  // namespace agent::core
