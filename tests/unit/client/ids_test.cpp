/*
 * Checks isSafeId against a table of IDs with the expected verdict for each, covering length,
 * dots, separators, escapes and non-ASCII bytes.
 */
#include "client/ids.hpp"

#include <string>

#include <gtest/gtest.h>

namespace agent::client {
namespace {

TEST(IsSafeIdTest, AcceptsOnlyOneSafePathComponent) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The entry with a zero byte needs its explicit length of 3; built from the plain literal, the
  // string would be just "a", which is accepted.
  const std::vector<Case> cases = {
      {"job-42", true},
      {"Model_v1.2", true},
      {"a", true},
      {"...", true},  // not a special name, only dots
      {".hidden", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"../etc", false},
      {"a b", false},
      {"a%2Fb", false},
      {"a?x=1", false},
      {"a#b", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},  // non-ASCII letters are refused
      {"a:b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(isSafeId(c.id), c.safe);
  }
}

}  // namespace
}  // namespace agent::client
