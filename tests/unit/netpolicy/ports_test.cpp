#include "netpolicy/ports.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace agent::netpolicy {
namespace {

TEST(PortListsTest, AllowedAndBlockedListsAreDisjointAndComplete) {
  EXPECT_EQ(std::vector<int>(kAllowedExposePorts.begin(), kAllowedExposePorts.end()),
            (std::vector<int>{8000, 6006, 7681, 7860, 8888, 8889, 11434, 5000}));
  std::set<int> blocked;
  for (const auto& b : kBlockedPorts) {
    SCOPED_TRACE(b.port);
    EXPECT_TRUE(blocked.insert(b.port).second) << "duplicate blocked port";
    EXPECT_FALSE(isAllowedExposePort(b.port));
    EXPECT_EQ(blockedPortName(b.port), b.name);
  }
  EXPECT_EQ(blocked.size(), 32U);
  for (const int port : kAllowedExposePorts) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(isAllowedExposePort(port));
    EXPECT_FALSE(blockedPortName(port).has_value());
  }
  EXPECT_EQ(blockedPortName(22), "ssh");
  EXPECT_EQ(blockedPortName(3306), "mysql");
  EXPECT_EQ(blockedPortName(8880), "http-alt");
  EXPECT_FALSE(blockedPortName(9000).has_value());
  EXPECT_FALSE(isAllowedExposePort(8000 + 65536));  // no wrap-around to an allowed port
  EXPECT_FALSE(isAllowedExposePort(0));
}

TEST(ParseDecimalTest, AcceptsOnlyPlainDecimalIntegers) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"8000", 8000},
      {"+8000", 8000},
      {"-1", -1},
      {"08000", 8000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 8000", std::nullopt},
      {"8000 ", std::nullopt},
      {"80 00", std::nullopt},
      {"0x1f40", std::nullopt},
      {"8_000", std::nullopt},
      {"8000a", std::nullopt},
      {"١٢", std::nullopt},  // non-ASCII digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDecimal(c.text), c.want);
  }
}

TEST(ParsePortNumberTest, TrimsAndKeepsTheRange) {
  EXPECT_EQ(parsePortNumber(" 8000\t"), 8000);
  EXPECT_EQ(parsePortNumber("1"), 1);
  EXPECT_EQ(parsePortNumber("65535"), 65535);
  EXPECT_FALSE(parsePortNumber("0").has_value());
  EXPECT_FALSE(parsePortNumber("65536").has_value());
  EXPECT_FALSE(parsePortNumber("-8000").has_value());
  // 2^32 + 8000 must not wrap to 8000.
  EXPECT_FALSE(parsePortNumber("4294975296").has_value());
  EXPECT_FALSE(parsePortNumber("").has_value());
}

}  // namespace
}  // namespace agent::netpolicy
