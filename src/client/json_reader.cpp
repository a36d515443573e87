/*
 * Moves the members of one JSON object into typed fields. A read looks its key up, settles absence
 * and null, then checks the kind before it writes. Errors go to the DecodeState that nested
 * readers share by reference; the first message sticks and reading carries on, so the caller must
 * check that state at the end. The reader also refers to the object without copying it, so both
 * must outlive the reader.
 */
#include "client/json_reader.hpp"

#include <cmath>

#include <boost/json/string.hpp>

namespace agent::client::detail {

namespace json = boost::json;

namespace {

std::string toString(const json::string& s) { return std::string(s.data(), s.size()); }

bool isNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

}  // namespace

std::string FieldReader::kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Under the path "a[2]" the key "b" becomes "a[2].b"; a top-level reader has an empty path, and
// the key then stands without a leading dot.
std::string FieldReader::childPath(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

void FieldReader::mismatch(std::string_view key, std::string_view expected,
                           const json::value& got) {
  state_.fail(childPath(key) + ": expected " + std::string(expected) + ", got " + kindName(got));
}

// Returns nullopt instead of recording an error, since only the caller knows the key or index to
// name. 7 is taken as it is, 7.0 only with integral_doubles, 7.5 and "7" never.
std::optional<std::int64_t> FieldReader::toInt(const json::value& v) const {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A larger unsigned value would turn negative in the cast below.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  // The text "-0" reads as a negative zero (a double); as an integer it is 0.
  if (v.is_double() && v.get_double() == 0 && std::signbit(v.get_double())) return 0;
  if (v.is_double() && state_.integral_doubles) {
    // An infinity equals its own truncation, so only the bounds keep it away from the cast, which
    // is undefined outside the int64 range.
    const double d = v.get_double();
    // 2^63 is exactly representable; every integral double below it fits.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

void FieldReader::read(std::string_view key, std::string& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(key, "string", *v);
  out = toString(v->get_string());
}

void FieldReader::read(std::string_view key, std::int64_t& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto i = toInt(*v)) {
    out = *i;
    return;
  }
  mismatch(key, "integer", *v);
}

void FieldReader::read(std::string_view key, double& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!isNumber(*v)) return mismatch(key, "number", *v);
  out = v->to_number<double>();
}

void FieldReader::read(std::string_view key, bool& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_bool()) return mismatch(key, "bool", *v);
  out = v->get_bool();
}

// Unlike the plain bool, absence and null empty the field, so "not given" stays distinct from
// false. A value of another kind keeps the earlier content.
void FieldReader::read(std::string_view key, std::optional<bool>& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_bool()) return mismatch(key, "bool", *v);
  out = v->get_bool();
}

void FieldReader::read(std::string_view key, SystemTime& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(key, "RFC 3339 time", *v);
  const auto t = parseRfc3339(v->get_string());
  if (!t) {
    state_.fail(childPath(key) + ": invalid RFC 3339 time \"" + toString(v->get_string()) + "\"");
    return;
  }
  out = *t;
}

void FieldReader::read(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return mismatch(key, "array", *v);
  // Cleared only once the kind is known, so a mismatch keeps the earlier list.
  out.clear();
  const json::array& items = v->get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_string()) {
      out.push_back(toString(items[i].get_string()));
    } else {
      if (!items[i].is_null()) {
        state_.fail(childPath(key) + "[" + std::to_string(i) + "]: expected string, got " +
                    kindName(items[i]));
      }
      // Each item yields one element to keep the indexes aligned: ["a", null, 3] gives "a", "", ""
      // and an error for index 2.
      out.emplace_back();
    }
  }
}

void FieldReader::read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return;
  }
  // Decoding into a fresh list drops the earlier content; a value that is not an array leaves an
  // engaged but empty list beside the recorded error.
  std::vector<std::string> items;
  read(key, items);
  out = std::move(items);
}

void FieldReader::read(std::string_view key, std::vector<std::int64_t>& out) {
  const json::value* v = find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return mismatch(key, "array", *v);
  out.clear();
  const json::array& items = v->get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Null counts as 0 silently, while an item that is no integer becomes 0 with an error: [4,
    // null, "x"] gives 4, 0, 0.
    const auto n = items[i].is_null() ? std::optional<std::int64_t>(0) : toInt(items[i]);
    if (!n) {
      state_.fail(childPath(key) + "[" + std::to_string(i) + "]: expected integer, got " +
                  kindName(items[i]));
    }
    out.push_back(n.value_or(0));
  }
}

void FieldReader::read(std::string_view key, std::map<std::string, std::string>& out) {
  const json::value* v = find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return mismatch(key, "object", *v);
  out.clear();
  for (const auto& member : v->get_object()) {
    const std::string name(member.key());
    if (member.value().is_string()) {
      out[name] = toString(member.value().get_string());
    } else {
      if (!member.value().is_null()) {
        state_.fail(childPath(key) + "." + name + ": expected string, got " +
                    kindName(member.value()));
      }
      // Indexing alone inserts the key with empty text, so a null or mismatched member still
      // appears in the map.
      out[name];
    }
  }
}

void FieldReader::read(std::string_view key,
                       std::optional<std::map<std::string, std::string>>& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return;
  }
  std::map<std::string, std::string> items;
  read(key, items);
  out = std::move(items);
}

void FieldReader::read(std::string_view key, std::optional<json::object>& out) {
  const json::value* v = find(key);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_object()) return mismatch(key, "object", *v);
  // The source is const, so the numbers are rewritten in a copy whose object is then moved out.
  json::value copy = *v;
  numbersToDouble(copy);
  out = std::move(copy.get_object());
}

// Rewrites in place, recursing through array items and member values. 7 becomes 7.0, which toInt
// takes back only with integral_doubles; integers beyond 2^53 may be rounded.
void numbersToDouble(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case json::kind::array:
      for (json::value& item : v.get_array()) numbersToDouble(item);
      break;
    case json::kind::object:
      for (auto& member : v.get_object()) numbersToDouble(member.value());
      break;
    default:
      break;
  }
}

}  // namespace agent::client::detail
