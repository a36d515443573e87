/*
 * Checks the hashing, random and comparison helpers against published digests and against each
 * other. The hash tests compare the hex form directly and the raw form through hexEncode, so a
 * disagreement between the two shows up as well as a wrong digest. The incremental hasher is
 * judged by the one-shot function, which the known digests pin down. Random output has no expected
 * value, so its tests look at length, alphabet and whether draws differ.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace agent::core {
namespace {

TEST(CryptoTest, Sha256MatchesKnownDigests) {
  // The lengths pick out padding cases: 56 bytes leave no room in a 64-byte block for the 0x80
  // byte and the 8-byte length, so a second block is needed, and 1000000 bytes are exactly 15625
  // blocks, so the padding takes a block of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(sha256Hex(in), want);
    EXPECT_EQ(hexEncode(sha256(in)), want);
    EXPECT_EQ(sha256(in).size(), 32u);
  }
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.want);
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.want);
  }
}

TEST(CryptoTest, IncrementalSha256EqualsOneShotAndResets) {
  std::string data;
  // The cast keeps the low 8 bits; as 7 is odd, the sequence runs through all 256 byte values
  // before it repeats.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + 3);
  Sha256 h;
  // Uneven pieces, including empty ones and pieces crossing the 64-byte block size.
  std::size_t pos = 0;
  // The position moves through 0, 1, 64, 128, 193, 193, 1193 and 1196: the 63 completes the first
  // block exactly and the 65 leaves one byte over.
  for (std::size_t step : {0u, 1u, 63u, 64u, 65u, 0u, 1000u, 3u}) {
    h.update(std::string_view(data).substr(pos, step));
    pos += step;
  }
  h.update(std::string_view(data).substr(pos));
  EXPECT_EQ(h.finishHex(), sha256Hex(data));
  // After finishing, the object starts over.
  h.update("abc");
  // Both finishing calls must reset: "abc" alone is hashed here, and the next line sees no input
  // at all.
  EXPECT_EQ(h.finish(), sha256("abc"));
  EXPECT_EQ(h.finishHex(), sha256Hex(""));
}

TEST(CryptoTest, RandomBytesHaveRequestedLengthAndDiffer) {
  // Asking for nothing is a success with an empty string, not an error.
  auto empty = randomBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto big = randomBytes(3 * 1024 * 1024 + 5);  // crosses the internal chunk size
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 3u * 1024 * 1024 + 5);
  // A stretch left unfilled in a zeroed buffer would read as 64 zero bytes; the check at the tail
  // catches a fill that stops after an early chunk.
  EXPECT_NE(big->substr(0, 64), std::string(64, '\0'));
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

TEST(CryptoTest, RandomTokenIs32LowerHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = randomToken();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CryptoTest, ConstantTimeEqualsComparesLengthAndBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // The explicit length 3 keeps the embedded null, where a C-string comparison would stop and call
  // "a\0b" and "a\0c" equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {"ABCDEF", "abcdef", false},  // byte-exact: case matters
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace agent::core
