#pragma once

// Field-by-field decoding of JSON objects into records (internal to agent_client).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client/rfc3339.hpp"

namespace agent::client::detail {

// Shared state of one decoding run: the first error met. Decoding goes on after an error so
// that the other fields are still filled (callers may use a partly decoded record), as the
// platform's own decoder does.
struct DecodeState {
  std::optional<std::string> error;
  // Integer fields also take a floating-point number with an integral value (used for objects
  // whose numbers all arrived as floating point, such as the sharing policy).
  bool integral_doubles = false;

  void fail(std::string message) {
    if (!error) error = std::move(message);
  }
};

// Reads the keys of one object. Rules for every field: an absent key or a JSON null leaves
// the field as it is (an optional field becomes empty, a list is cleared); a value of another
// type records an error "<path>: expected <type>, got <kind>".
class FieldReader {
 public:
  FieldReader(DecodeState& state, const boost::json::object& object, std::string path)
      : state_(state), object_(object), path_(std::move(path)) {}

  void read(std::string_view key, std::string& out);
  void read(std::string_view key, std::int64_t& out);
  void read(std::string_view key, double& out);
  void read(std::string_view key, bool& out);
  void read(std::string_view key, std::optional<bool>& out);
  void read(std::string_view key, SystemTime& out);
  void read(std::string_view key, std::vector<std::string>& out);
  void read(std::string_view key, std::optional<std::vector<std::string>>& out);
  void read(std::string_view key, std::vector<std::int64_t>& out);
  void read(std::string_view key, std::map<std::string, std::string>& out);
  void read(std::string_view key, std::optional<std::map<std::string, std::string>>& out);
  // A free-form object; every number inside it becomes a floating-point number.
  void read(std::string_view key, std::optional<boost::json::object>& out);

  // A nested record: `fn(FieldReader&, T&)` fills it. Absent or null leaves nullopt.
  template <typename T, typename Fn>
  void readRecord(std::string_view key, std::optional<T>& out, Fn fn) {
    const boost::json::value* v = find(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    if (!v->is_object()) return mismatch(key, "object", *v);
    T record{};
    FieldReader nested(state_, v->get_object(), childPath(key));
    fn(nested, record);
    out = std::move(record);
  }

  // A list of records; null clears it.
  template <typename T, typename Fn>
  void readRecords(std::string_view key, std::vector<T>& out, Fn fn) {
    const boost::json::value* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return mismatch(key, "array", *v);
    out.clear();
    const boost::json::array& items = v->get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      T record{};
      const std::string item_path = childPath(key) + "[" + std::to_string(i) + "]";
      if (items[i].is_object()) {
        FieldReader nested(state_, items[i].get_object(), item_path);
        fn(nested, record);
      } else if (!items[i].is_null()) {
        state_.fail(item_path + ": expected object, got " + kindName(items[i]));
      }
      out.push_back(std::move(record));
    }
  }

  template <typename T, typename Fn>
  void readRecords(std::string_view key, std::optional<std::vector<T>>& out, Fn fn) {
    const boost::json::value* v = find(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    std::vector<T> items;
    readRecords(key, items, fn);
    out = std::move(items);
  }

  static std::string kindName(const boost::json::value& v);

 private:
  const boost::json::value* find(std::string_view key) const { return object_.if_contains(key); }
  std::string childPath(std::string_view key) const;
  void mismatch(std::string_view key, std::string_view expected, const boost::json::value& got);
  std::optional<std::int64_t> toInt(const boost::json::value& v) const;

  DecodeState& state_;
  const boost::json::object& object_;
  std::string path_;
};

// Replaces every integer inside `v` (at any depth) by the equal floating-point number.
void numbersToDouble(boost::json::value& v);

}  // namespace agent::client::detail
