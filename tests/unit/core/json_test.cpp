/*
 * Pins down how JSON text is read, written and signed: parse() must give exact numbers or a
 * protocol error, serialize() compact text in insertion order, and the canonical functions one
 * fixed byte sequence for signing. The functions check one another: formatFloat() supplies texts
 * for parse(), canonical() shows what a parsed value became, and strtod is the outside judge of
 * both. The random tests use fixed seeds, so a failing input turns up again on the next run.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace agent::core::json {
namespace {

namespace bj = boost::json;

// A failed parse is recorded but does not stop the test, which goes on with a null value. The
// result is a copy that owns its data.
bj::value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : bj::value();
}

TEST(JsonParseTest, KeepsNumberKindsAndKeyOrder) {
  // 18446744073709551615 is 2^64-1, above the int64 maximum, so it needs the uint64 kind to stay
  // exact. The key z comes first although a sorts before it, which tells kept order from sorted
  // order.
  auto v = parse(R"({"z":1,"a":-2,"big":18446744073709551615,"f":1.5,"s":"x","n":null,"b":true})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const bj::object& o = v->as_object();
  EXPECT_EQ(o.begin()->key(), "z");
  EXPECT_TRUE(o.at("z").is_int64());
  EXPECT_TRUE(o.at("a").is_int64());
  EXPECT_TRUE(o.at("big").is_uint64());
  EXPECT_TRUE(o.at("f").is_double());
  EXPECT_TRUE(o.at("n").is_null());
}

TEST(JsonParseTest, FailuresAreProtocolErrors) {
  // Trailing commas, comments and text after a complete value are extensions some parsers allow;
  // here they must fail. The last entry opens 1 + 100 = 101 brackets and closes 101, so only its
  // depth can be the reason for the refusal.
  const std::vector<std::string> bad = {
      "",
      "{",
      "[1,]",
      R"({"a":1} x)",
      R"({"a":1,})",
      "// comment\n1",
      "\"\xFF\"",  // invalid UTF-8 inside a string
      "nul",
      "[" + std::string(100, '[') + std::string(101, ']'),  // deeper than the nesting limit
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), Errc::kProtocol);
    EXPECT_FALSE(v.error().message().empty());
  }
  // Nesting well within the limit is fine.
  EXPECT_TRUE(parse(std::string(40, '[') + std::string(40, ']')).has_value());
}

// Boost.JSON 1.81 on its own reads some decimal numbers one unit in the last place off; the
// canonical text of such a double would then not read back to it, and a signed payload would
// not match the platform's. Every number must read as the correctly rounded double.
TEST(JsonParseTest, NumbersReadAsTheCorrectlyRoundedDouble) {
  // Among the edges, 9007199254740993 is 2^53+1, halfway between two doubles, and must go to the
  // even one, 9007199254740992. -9223372036854775809 is one below the int64 minimum, so no integer
  // kind can hold it.
  std::vector<std::string> texts = {
      // Read one unit off by Boost.JSON alone (found by the fuzz_json target).
      "-1.7802567450843407e+167",
      "2.3316324986968758e+285",
      "3.013152538532553e-306",
      "1.4825441733066353e-80",
      // Edges.
      "0.1",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "5e-324",
      "9007199254740993",
      "123456789012345678901234567890",
      "-9223372036854775809",
      "0.30000000000000004",
      "1E+21",
      "1e-7",
  };
  std::mt19937_64 rng(2024);
  for (int i = 0; i < 20000; ++i) {
    // Seventeen significant digits, all exponents of the plain and exponent forms.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.16e", std::uniform_real_distribution<double>(1, 10)(rng));
    const int exp10 = static_cast<int>(rng() % 60) - 30;
    // Keeps the digits up to the e and puts a new exponent from -30 to 29 in place of the printed
    // one: 3.1400000000000001e+00 with rng() % 60 == 23 becomes 3.1400000000000001e-7.
    texts.push_back(std::string(buf, std::strchr(buf, 'e')) + "e" + std::to_string(exp10));
  }
  for (int i = 0; i < 20000; ++i) {
    // Raw bit patterns spread evenly over the exponent field, so they reach the huge and tiny
    // numbers the loop above leaves out.
    const std::uint64_t bits = rng();
    double d = 0;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isfinite(d)) texts.push_back(formatFloat(d));
  }
  int wrong = 0;
  for (const auto& text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    const double want = std::strtod(text.c_str(), nullptr);
    const double got = v->to_number<double>();
    // Comparing the bytes also tells -0 from 0, which == would not. The count goes up for each
    // mismatch, but only the first five are printed.
    if (std::memcmp(&got, &want, sizeof(double)) != 0 && ++wrong <= 5) {
      ADD_FAILURE() << text << " read as " << formatFloat(got) << ", not " << formatFloat(want);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A number beyond the double range has no value of ours (an infinity would have no canonical
// form either); one below the smallest double reads as zero.
TEST(JsonParseTest, NumbersBeyondTheDoubleRangeAreRefused) {
  for (const std::string text :
       {"1e400", "-1e400", "[1,2e309]", R"({"n":1844674407370955E+1615})", "1.8e308"}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), Errc::kProtocol);
  }
  EXPECT_EQ(parsed("1.7976931348623157e308").get_double(), 1.7976931348623157e308);
  // The smallest double is about 4.94e-324. 1e-400 is far below half of that and rounds to zero,
  // while 4e-324 is above half and rounds up to it.
  EXPECT_EQ(parsed("1e-400").get_double(), 0.0);
  EXPECT_EQ(parsed("4e-324").get_double(), 5e-324);
}

// "-0" is a negative zero: the canonical encoder writes -0.0 as "-0", so reading it as the
// integer 0 would turn a signed "-0" into "0".
TEST(JsonParseTest, MinusZeroStaysANegativeZero) {
  for (const std::string text : {"-0", "-0.0", "-0e5"}) {
    SCOPED_TRACE(text);
    const bj::value v = parsed(text);
    ASSERT_TRUE(v.is_double());
    EXPECT_EQ(v.get_double(), 0.0);
    // -0.0 == 0.0 is true, so the line above cannot see the sign; signbit can.
    EXPECT_TRUE(std::signbit(v.get_double()));
    EXPECT_EQ(canonical(v), "-0");
  }
  EXPECT_TRUE(parsed("0").is_int64());
  EXPECT_TRUE(parsed("-1").is_int64());
  EXPECT_EQ(canonical(parsed(R"({"w":[-0,0,-0.5]})")), R"({"w":[-0,0,-0.5]})");
  // Holding -0 as a double must not make it unreadable as an integer.
  EXPECT_EQ(getInt(parsed(R"({"n":-0})").as_object(), "n"), 0);
}

TEST(JsonSerializeTest, KeepsOrderAndWritesCompactJson) {
  bj::object o;
  o["zeta"] = 1;
  o["alpha"] = bj::array{1, "two", nullptr, true};
  o["nested"] = bj::object{{"y", 2.0}, {"b", 0.25}};
  o["html"] = "<a&b>";
  o["esc"] = "q\"\\\n\t\x01/";
  o["empty_list"] = bj::array{};
  o["empty_obj"] = bj::object{};
  // Unlike canonical(), serialize() leaves <, > and & as they are. The double 2.0 is written as 2,
  // without a fraction.
  EXPECT_EQ(serialize(o),
            R"({"zeta":1,"alpha":[1,"two",null,true],"nested":{"y":2,"b":0.25},"html":"<a&b>",)"
            R"("esc":"q\"\\\n\t\u0001/","empty_list":[],"empty_obj":{}})");
}

TEST(JsonSerializeTest, RepairsInvalidUtf8AndRoundTrips) {
  bj::object o;
  // The literal is split because \x82b would be read as a single hex escape. E2 82 is the start of
  // a three-byte character; serialize() puts one U+FFFD for the pair, where the canonical encoder
  // writes one for each byte.
  o["bad\xFF"] =
      "a\xE2\x82"
      "b";
  o["u"] = "\xE2\x80\xA8\xC3\xA9";
  o["nan"] = std::numeric_limits<double>::quiet_NaN();
  const std::string text = serialize(o);
  EXPECT_EQ(text,
            "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
            "b\",\"u\":\"\xE2\x80\xA8\xC3\xA9\",\"nan\":null}");
  auto back = parse(text);  // the output is always valid JSON
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->as_object().at("u").as_string(), "\xE2\x80\xA8\xC3\xA9");

  // No double here is a whole number: 2.0 would be written as 2, come back as int64 and compare
  // unequal.
  const bj::value sample = parsed(R"({"k":[1,-2,3.25,1e-9,"s\u0000",{"x":false}],"n":null})");
  EXPECT_EQ(parsed(serialize(sample)), sample);
}

TEST(JsonCanonicalTest, SortsKeysByteWiseAtEveryLevel) {
  const bj::value v = parsed(
      R"({"b":1,"a":{"d":[{"z":0,"y":1}],"c":null},"A":true,"\u00e9":2,"_":3,"ab":4,"Z":5})");
  // Order by byte value: A (0x41), Z (0x5A), _ (0x5F), a (0x61), then ab after its own prefix a, b
  // (0x62) and last the key whose UTF-8 form starts with 0xC3. Objects inside arrays are sorted
  // too, but array elements keep their places.
  EXPECT_EQ(canonical(v),
            "{\"A\":true,\"Z\":5,\"_\":3,\"a\":{\"c\":null,\"d\":[{\"y\":1,\"z\":0}]},"
            "\"ab\":4,\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonCanonicalTest, EscapesStringsLikeTheSigner) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"registry.example/app:1&x<y>z", R"("registry.example/app:1\u0026x\u003cy\u003ez")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is written as is
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},  // every invalid byte on its own
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string out;
    appendCanonicalString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(canonical(bj::value(c.in)), c.want);
  }
  // Keys get the same escapes.
  EXPECT_EQ(canonical(bj::object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonCanonicalTest, FormatsNumbersInShortestRoundTripForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The entries close in on the two limits of plain notation. 1e-6 is still written out as
  // 0.000001 but 9.99e-7 takes an exponent; 9.999999999999999e20 is written with 21 digits but
  // 1e21 is not. A positive exponent carries a plus sign.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {100.0, "100"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {1.5, "1.5"},
      {0.00003, "0.00003"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-4.5e15, "-4500000000000000"},
      {0.000123, "0.000123"},
      {12345.678, "12345.678"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFloat(c.in), c.want);
    EXPECT_EQ(canonical(bj::value(c.in)), c.want);
    EXPECT_EQ(std::strtod(c.want.c_str(), nullptr), c.in);  // reads back to the same value
  }
  // Integers must not pass through double: 18446744073709551615 would round to 2^64 and print as
  // 18446744073709552000.
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(canonical(bj::array{0, -1, min64, max_u64}),
            "[0,-1,-9223372036854775808,18446744073709551615]");
}

TEST(JsonCanonicalTest, FloatsReadBackExactlyAcrossTheRange) {
  std::mt19937_64 rng(12345);
  int checked = 0;
  while (checked < 20000) {
    const std::uint64_t bits = rng();
    double d = 0;
    std::memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) continue;
    ++checked;
    const std::string text = formatFloat(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const double abs = std::fabs(d);
    const bool exponent = text.find('e') != std::string::npos;
    // Zero needs its own exception: it is below 1e-6 but is written without an exponent.
    ASSERT_EQ(exponent, abs != 0 && (abs < 1e-6 || abs >= 1e21)) << text;
  }
  // Random bit patterns are mostly huge or tiny: cover the plain range separately.
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // With a mantissa from 1 to 10, exponent -7 gives values below 1e-6 and 21 gives values from
  // 1e21 up, so the sweep crosses both switches of notation.
  for (int exp10 = -7; exp10 <= 21; ++exp10) {
    for (int i = 0; i < 500; ++i) {
      const double d = mantissa(rng) * std::pow(10.0, exp10) * (i % 2 == 0 ? 1 : -1);
      const std::string text = formatFloat(d);
      ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
      // The limits are tested on d itself and not on exp10, so a rounding error in pow() cannot
      // upset the expected form.
      const double abs = std::fabs(d);
      ASSERT_EQ(text.find('e') != std::string::npos, abs < 1e-6 || abs >= 1e21) << text;
    }
  }
}

TEST(JsonCanonicalTest, NonFiniteNumbersHaveNoCanonicalForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{nan, "json: unsupported value: NaN"},
                                         {inf, "json: unsupported value: +Inf"},
                                         {-inf, "json: unsupported value: -Inf"}}) {
    SCOPED_TRACE(c.message);
    // The bad number sits inside an array in an object, so the check has to reach nested values.
    // canonical() reports no error for such a number and writes null instead.
    auto checked = canonicalChecked(bj::object{{"cpus", bj::array{1, c.in}}});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), Errc::kInvalidArgument);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_EQ(canonical(bj::value(c.in)), "null");
    auto record = canonicalRecordChecked(bj::object{{"x", c.in}});
    EXPECT_FALSE(record.has_value());
  }
  auto fine = canonicalChecked(parsed(R"({"b":[1.5,2],"a":"x"})"));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, R"({"a":"x","b":[1.5,2]})");
}

TEST(JsonCanonicalTest, RecordKeepsTopLevelOrderAndCanonicalisesInside) {
  // A signed payload: declared order at the top, sorted maps inside, null versus [].
  bj::object record;
  record["image"] = "reg.local/app:1&2";
  record["command"] = nullptr;
  record["env"] = bj::object{{"B", "2"}, {"A", "1"}};
  record["cpus"] = 1.5;
  record["memory_bytes"] = 1073741824;
  record["use_gpu"] = false;
  record["exposed_ports"] = bj::array{};
  record["connection_info"] = bj::object{{"port", 8080.0}, {"host", "h"}, {"ratio", 1e-7}};
  const std::string want =
      R"({"image":"reg.local/app:1\u00262","command":null,"env":{"A":"1","B":"2"},"cpus":1.5,)"
      R"("memory_bytes":1073741824,"use_gpu":false,"exposed_ports":[],)"
      R"("connection_info":{"host":"h","port":8080,"ratio":1e-7}})";
  EXPECT_EQ(canonicalRecord(record), want);
  auto checked = canonicalRecordChecked(record);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, want);

  // Assigning to an existing key keeps its place, so the two texts differ only in the value of
  // command.
  record["command"] = bj::array{};
  EXPECT_NE(canonicalRecord(record), want);  // [] and null sign differently
  // The same object through canonical() is sorted at the top as well.
  EXPECT_EQ(canonical(record).substr(0, 20), R"({"command":[],"conne)");
}

TEST(JsonAccessorsTest, ReturnValuesOfMatchingKindOnly) {
  const bj::object o = parsed(R"({"s":"text","i":42,"neg":-7,"u":18446744073709551615,)"
                              R"("d":2.5,"di":3.0,"huge":1e30,"b":true,"n":null})")
                           .as_object();
  EXPECT_EQ(getString(o, "s"), "text");
  EXPECT_EQ(getString(o, "i"), std::nullopt);
  EXPECT_EQ(getString(o, "missing"), std::nullopt);

  EXPECT_EQ(getNumber(o, "i"), 42.0);
  EXPECT_EQ(getNumber(o, "d"), 2.5);
  // 2^64-1 has no exact double; the literal rounds to 2^64 just as the conversion does.
  EXPECT_EQ(getNumber(o, "u"), 18446744073709551615.0);
  EXPECT_EQ(getNumber(o, "s"), std::nullopt);
  EXPECT_EQ(getNumber(o, "n"), std::nullopt);

  EXPECT_EQ(getInt(o, "i"), 42);
  EXPECT_EQ(getInt(o, "neg"), -7);
  EXPECT_EQ(getInt(o, "di"), 3);
  EXPECT_EQ(getInt(o, "d"), std::nullopt);     // not integral
  EXPECT_EQ(getInt(o, "u"), std::nullopt);     // beyond int64
  EXPECT_EQ(getInt(o, "huge"), std::nullopt);  // beyond int64
  EXPECT_EQ(getInt(o, "b"), std::nullopt);

  EXPECT_EQ(getBool(o, "b"), true);
  EXPECT_EQ(getBool(o, "i"), std::nullopt);
  EXPECT_EQ(getBool(o, "missing"), std::nullopt);
}

}  // namespace
}  // namespace agent::core::json
