/*
 * Exercises the UTF-8 and ASCII text helpers with tables of raw byte strings and exact expected
 * bytes. The helpers are checked against each other as well as against literals: validity is
 * judged by whether repair changes the text, and truncation by whether its result is a prefix of
 * the repaired text. Both therefore rest on toValidUtf8, so a change there can move the truncation
 * tests too. The tests share the constant kFffd, the three bytes of U+FFFD, and keep no state
 * between them.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// A subpart is the longest run of bytes that could still begin a valid character, and each gets
// one U+FFFD. E2 82 could begin one, so it is replaced once; ED A0 80 gives three, because A0
// cannot follow ED and neither A0 nor 80 can start a character.
TEST(TextTest, ToValidUtf8ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow: "\xFFb"
  // would be read as one escape, not as FF and then 'b'.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", kFffd},  // a real U+FFFD stays one
      {"\xFF", kFffd},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xFF\xFE", kFffd + kFffd},
      {"\x80", kFffd},      // stray continuation byte
      {"\xE2\x82", kFffd},  // truncated at the end
      {"\xE2\x82"
       "A",
       kFffd + "A"},  // truncated in the middle: one subpart
      {"\xF0\x9F\x98"
       "x",
       kFffd + "x"},                                        // truncated four-byte form
      {"\xC0\xAF", kFffd + kFffd},                          // overlong '/'
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong three-byte form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // UTF-16 surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5\x80", kFffd + kFffd},
      {"\xC3", kFffd},
      {"\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(toValidUtf8(c.in), c.want);
    // Input counts as valid exactly when repair leaves it unchanged, so a genuine U+FFFD is valid
    // although it looks like a replacement.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.want);
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.in)));
  }
}

TEST(TextTest, DecodeUtf8ReportsCodePointAndLength) {
  const std::string s = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  struct Step {
    std::size_t pos;
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  // Each position is the sum of the lengths before it: 0, 1, 1+2=3, 3+3=6, 6+4=10. The last step
  // reports both bytes of the truncated tail as one invalid unit, so a caller advancing by len
  // reaches the end.
  const std::vector<Step> steps = {
      {0, U'A', 1, true},    {1, 0xE9, 2, true},     {3, 0x20AC, 3, true},
      {6, 0x1F600, 4, true}, {10, 0xFFFD, 2, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.pos);
    const Utf8Char c = decodeUtf8(s, st.pos);
    EXPECT_EQ(c.cp, st.cp);
    EXPECT_EQ(c.len, st.len);
    EXPECT_EQ(c.valid, st.valid);
  }
}

TEST(TextTest, AppendUtf8EncodesEveryLength) {
  std::string out;
  for (char32_t cp :
       {U'A', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    appendUtf8(out, cp);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

TEST(TextTest, TruncateUtf8CutsOnCharacterBoundary) {
  // "hé€😀": 1 + 2 + 3 + 4 bytes.
  const std::string s = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {1, "h"},
      {2, "h"},
      {3, "h\xC3\xA9"},
      {4, "h\xC3\xA9"},
      {5, "h\xC3\xA9"},
      {6, "h\xC3\xA9\xE2\x82\xAC"},
      {9, "h\xC3\xA9\xE2\x82\xAC"},
      {10, s},
      {1000, s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncateUtf8(s, c.max), c.want);
  }
}

TEST(TextTest, TruncateUtf8NeverExceedsLimitAndStaysValid) {
  // Mixed valid and invalid input: every limit gives a valid prefix of the repaired text.
  const std::string s =
      "ab\xFF\xC3\xA9\xE2\x82"
      "c\xF0\x9F\x98\x80\x80z";
  // The repaired text has 19 bytes: 2 for "ab", 3 for U+FFFD, 2, 3, 1, 4, 3 and 1 for the rest.
  // The loop therefore also tries limits 20 and 21, where nothing is cut.
  const std::string repaired = toValidUtf8(s);
  for (std::size_t max = 0; max <= repaired.size() + 2; ++max) {
    SCOPED_TRACE(max);
    const std::string got = truncateUtf8(s, max);
    EXPECT_LE(got.size(), max);
    EXPECT_TRUE(isValidUtf8(got));
    EXPECT_EQ(repaired.compare(0, got.size(), got), 0);
    // The cut only moves back within one character (at most 3 bytes).
    EXPECT_LT(std::min(max, repaired.size()) - got.size(), 4u);
  }
  EXPECT_EQ(truncateUtf8("ab\xFF", 3), "ab");  // U+FFFD needs 3 bytes: does not fit
  EXPECT_EQ(truncateUtf8("ab\xFF", 5), "ab" + kFffd);
}

TEST(TextTest, TrimSpaceRemovesAsciiWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\r\v\fkey value \r\n"), "key value");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("x"), "x");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is kept
}

TEST(TextTest, CaseMappingTouchesAsciiLettersOnly) {
  // The characters @, [, ` and { sit directly beside the letter ranges in ASCII, so a range check
  // that is off by one would change them.
  EXPECT_EQ(toLowerAscii("MiXeD-123_Z@[`{ \xC3\x89"), "mixed-123_z@[`{ \xC3\x89");
  EXPECT_EQ(toUpperAscii("MiXeD-123_z@[`{ \xC3\xA9"), "MIXED-123_Z@[`{ \xC3\xA9");
}

TEST(TextTest, QuoteEscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"24:00", R"("24:00")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1F\x7F", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF", R"("\xff")"},
      {"\xE2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xC2\x85", R"("\u0085")"},      // C1 control
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space
      {"\xE2\x80\xA8", R"("\u2028")"},  // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},  // byte order mark
      {"\xEE\x80\x80", R"("\ue000")"},  // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace agent::core
