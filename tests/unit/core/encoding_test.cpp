/*
 * Checks Base64, hex and percent encoding against fixed pairs, and chains the encoders and
 * decoders to see that bytes survive the round trip. Malformed text has to be refused as a whole
 * rather than partly decoded. The two escapers share their unreserved characters but write a space
 * differently, as %20 in a path and + in a query.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::core {
namespace {

std::string allBytes() {
  std::string s;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(EncodingTest, Base64MatchesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the two non-alphanumeric characters of the standard alphabet
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64Encode(plain), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(EncodingTest, Base64RoundTripsEveryByteAndLength) {
  const std::string bytes = allBytes();
  // The lengths 0, 37, 74, 111, 148, 185 and 222 leave 0, 1 and 2 in turn when divided by 3, so
  // results with no, two and one padding characters all occur.
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    SCOPED_TRACE(len);
    const std::string part = bytes.substr(bytes.size() - len);
    auto decoded = base64Decode(base64Encode(part));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, part);
  }
}

TEST(EncodingTest, Base64RejectsMalformedInput) {
  const std::vector<std::string> bad = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Z===",      // three padding characters
      "====",      // padding only
      "Z=g=",      // padding in the middle of a group
      "Zg==Zg==",  // padding before the last group
      "Zm9v====",  // a whole group of padding
      "Zm9v\n",    // white space
      "Zm 9v",
      "Zm-_",  // URL-safe alphabet
      "Zm9v*A==",
  };
  for (const auto& s : bad) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(base64Decode(s).has_value());
  }
}

TEST(EncodingTest, HexEncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(""), "");
  // The explicit length keeps the leading null, and the split literal stops "ab" from being read
  // as part of the \x10 escape.
  EXPECT_EQ(hexEncode(std::string("\x00\xFF\x10"
                                  "ab",
                                  5)),
            "00ff106162");
  EXPECT_EQ(hexDecode("00FF10aB"), std::string("\x00\xFF\x10\xAB", 4));
  // An empty result differs from a failure: a result without a value would not equal "".
  EXPECT_EQ(hexDecode(""), "");
  const std::string bytes = allBytes();
  EXPECT_EQ(hexDecode(hexEncode(bytes)), bytes);
  // "0" and "abc" fail on odd length, while "0x00" has an even length and fails on its x.
  for (const std::string bad : {"0", "abc", "zz", "0g", " 00", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hexDecode(bad).has_value());
  }
}

TEST(EncodingTest, EscapePathSegmentKeepsOnlyUnreserved) {
  // A slash becomes %2F, so it cannot start a new segment, and % becomes %25, so text that is
  // already escaped gets escaped again. UTF-8 is escaped byte by byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
      {"+&=;:@$,!'()*", "%2B%26%3D%3B%3A%40%24%2C%21%27%28%29%2A"},
      {"..", ".."},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x00\xFF", 2), "%00%FF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapePathSegment(in), want);
  }
}

TEST(EncodingTest, EscapeQueryValueUsesFormEncoding) {
  // A literal plus becomes %2B, which keeps it apart from the + that stands for a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"\xC3\xA9 \n", "%C3%A9+%0A"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapeQueryValue(in), want);
  }
}

}  // namespace
}  // namespace agent::core
