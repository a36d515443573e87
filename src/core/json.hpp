#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace agent::core::json {

// Parses one JSON value; Errc::kProtocol with the parser's message on failure. Numbers with a
// fraction or an exponent read as the correctly rounded double, and one beyond the double range
// fails ("exponent overflow"); "-0" reads as a negative zero (a double), other integers as
// int64 or uint64 when they fit.
[[nodiscard]] Result<boost::json::value> parse(std::string_view text);

// Compact serialisation keeping the object's own key order (records are built in declared
// order). Strings are made valid UTF-8 first (toValidUtf8) and escaped as standard JSON
// ('"', '\\', control characters); doubles are written as formatFloat does, non-finite ones
// as null.
std::string serialize(const boost::json::value& v);

// Canonical JSON used for signatures, byte-exact with the platform's signer:
// - compact; keys of every object sorted by byte order (records to be signed are therefore
//   passed through canonicalRecord below when their declared order must be kept);
// - strings: '"' and '\' escaped; \b \f \n \r \t; other control characters and '<', '>',
//   '&', U+2028, U+2029 as \u00XX / \u2028 (lower-case hex); every byte that does not start a
//   valid UTF-8 character becomes the escape \ufffd (six characters);
// - numbers: integers (int64/uint64) as decimal; doubles in the shortest form that reads back
//   to the same value, exponent form only below 1e-6 or from 1e21 on ("1e-7", "1e+21").
// NaN and infinities have no JSON form: canonicalChecked fails with Errc::kInvalidArgument
// ("json: unsupported value: NaN"); canonical writes them as null. Sign with the checked form.
[[nodiscard]] Result<std::string> canonicalChecked(const boost::json::value& v);
std::string canonical(const boost::json::value& v);

// A record whose top-level keys keep their given order (values canonicalised inside).
[[nodiscard]] Result<std::string> canonicalRecordChecked(const boost::json::object& record);
std::string canonicalRecord(const boost::json::object& record);

// Shortest round-trip decimal for a double with the exponent rule above (shared by both).
// Non-finite values give "null".
std::string formatFloat(double v);

// Appends a JSON string literal with the canonical escapes.
void appendCanonicalString(std::string& out, std::string_view s);

// Small accessors for decoded objects: nullopt when absent or of another type. getNumber
// accepts every number kind; getInt accepts integers that fit int64 and integral doubles
// within range.
std::optional<std::string> getString(const boost::json::object& o, std::string_view key);
std::optional<double> getNumber(const boost::json::object& o, std::string_view key);
std::optional<std::int64_t> getInt(const boost::json::object& o, std::string_view key);
std::optional<bool> getBool(const boost::json::object& o, std::string_view key);

}  // namespace agent::core::json
