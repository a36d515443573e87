#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "core/text.hpp"

namespace bj = boost::json;

namespace agent::core::json {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

void appendU00(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The escapes every JSON string needs; false for bytes to copy as they are.
bool appendCommonEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      if (b < 0x20) {
        appendU00(out, b);
        return true;
      }
      return false;
  }
}

// Standard escaping of text that is already valid UTF-8.
void appendPlainString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (!appendCommonEscape(out, static_cast<unsigned char>(c))) out += c;
  }
  out += '"';
}

std::string_view nonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Writes values either canonically (sorted keys, HTML-safe escapes, errors on NaN/Inf) or
// plainly (own key order, standard escapes, null for NaN/Inf).
class Writer {
 public:
  explicit Writer(bool canonical) : canonical_(canonical) {}

  std::string take() { return std::move(out_); }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

  void writeValue(const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null:
        out_ += "null";
        break;
      case bj::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        break;
      case bj::kind::int64:
        appendInt(v.get_int64());
        break;
      case bj::kind::uint64:
        appendInt(v.get_uint64());
        break;
      case bj::kind::double_:
        appendDouble(v.get_double());
        break;
      case bj::kind::string:
        writeString(v.get_string());
        break;
      case bj::kind::array:
        writeArray(v.get_array());
        break;
      case bj::kind::object:
        if (canonical_) {
          writeSortedObject(v.get_object());
        } else {
          writeObject(v.get_object());
        }
        break;
    }
  }

  // Keys in the object's own order.
  void writeObject(const bj::object& o) {
    out_ += '{';
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out_ += ',';
      first = false;
      writeString(kv.key());
      out_ += ':';
      writeValue(kv.value());
    }
    out_ += '}';
  }

 private:
  void writeSortedObject(const bj::object& o) {
    std::vector<const bj::key_value_pair*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    // std::string_view compares as unsigned char: byte order.
    std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    out_ += '{';
    bool first = true;
    for (const auto* kv : items) {
      if (!first) out_ += ',';
      first = false;
      writeString(kv->key());
      out_ += ':';
      writeValue(kv->value());
    }
    out_ += '}';
  }

  void writeArray(const bj::array& a) {
    out_ += '[';
    bool first = true;
    for (const auto& item : a) {
      if (!first) out_ += ',';
      first = false;
      writeValue(item);
    }
    out_ += ']';
  }

  void writeString(std::string_view s) {
    if (canonical_) {
      appendCanonicalString(out_, s);
    } else if (isValidUtf8(s)) {
      appendPlainString(out_, s);
    } else {
      appendPlainString(out_, toValidUtf8(s));
    }
  }

  template <typename T>
  void appendInt(T n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
    out_.append(buf, end);
  }

  void appendDouble(double d) {
    if (!std::isfinite(d) && canonical_ && !error_) {
      error_ = Error(Errc::kInvalidArgument,
                     "json: unsupported value: " + std::string(nonFiniteName(d)));
    }
    out_ += formatFloat(d);
  }

  bool canonical_;
  std::string out_;
  std::optional<Error> error_;
};

// Builds the parsed value as Boost.JSON's own parser does, except for numbers. Boost.JSON 1.81
// computes some doubles one unit in the last place off the correctly rounded value, so a
// number with a fraction or an exponent is read again from its text, and one beyond the double
// range is an error instead of an infinity; the integer token "-0" stays a negative zero (a
// double), as the canonical encoder writes it back as "-0" and the platform's decoder reads it.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack stack;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, boost::system::error_code&) {
    const bool negative = number_.empty() ? (!s.empty() && s.front() == '-') : number_[0] == '-';
    number_.clear();
    if (i == 0 && negative) {
      stack.push_double(-0.0);
    } else {
      stack.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, boost::system::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, boost::system::error_code& error) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    const bool read = ec == std::errc() && end == number_.data() + number_.size();
    number_.clear();
    if (read) {
      d = exact;
    } else if (!std::isfinite(d)) {
      // Beyond the double range ("1e400"): no value of ours may hold an infinity, and the
      // platform's decoder refuses such a number as well.
      error = bj::error::exponent_overflow;
      return false;
    }
    // Below the smallest double the parser's zero stays.
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

 private:
  std::string number_;  // the pieces of a number split across input buffers
};

}  // namespace

Result<bj::value> parse(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = 64;
  bj::basic_parser<ValueBuilder> parser(opts);
  parser.handler().stack.reset();
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return fail(Errc::kProtocol, ec.message());
  return parser.handler().stack.release();
}

std::string serialize(const bj::value& v) {
  Writer w(false);
  w.writeValue(v);
  return w.take();
}

Result<std::string> canonicalChecked(const bj::value& v) {
  Writer w(true);
  w.writeValue(v);
  if (w.error()) return fail(*w.error());
  return w.take();
}

std::string canonical(const bj::value& v) {
  Writer w(true);
  w.writeValue(v);
  return w.take();
}

Result<std::string> canonicalRecordChecked(const bj::object& record) {
  Writer w(true);
  w.writeObject(record);
  if (w.error()) return fail(*w.error());
  return w.take();
}

std::string canonicalRecord(const bj::object& record) {
  Writer w(true);
  w.writeObject(record);
  return w.take();
}

std::string formatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  const double abs = std::fabs(v);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // The shortest digits that read back to v, as "d.ddde±XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, end);
  if (exponent) {
    // "1e-07" -> "1e-7": no leading zero in a two-digit negative exponent.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Plain notation from the same digits. (Fixed-format to_chars would print the exact binary
  // value of large numbers: "999999999999999868928" instead of "999999999999999900000".)
  const std::size_t e_pos = sci.find('e');
  const std::size_t exp_start = e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0);
  int exp10 = 0;
  std::from_chars(sci.data() + exp_start, sci.data() + sci.size(), exp10);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // v = 0.<digits> * 10^point
  const int point = exp10 + 1;
  const int nd = static_cast<int>(digits.size());
  if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(std::min(nd, point)));
    for (int i = nd; i < point; ++i) out += '0';
    if (nd > point) {
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

void appendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '<' || b == '>' || b == '&') {
        appendU00(out, b);
      } else if (!appendCommonEscape(out, b)) {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(s, i);
    if (!c.valid) {
      // Each invalid byte on its own becomes the escaped replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c.cp == 0x2028 || c.cp == 0x2029) {
      out += c.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  out += '"';
}

std::optional<std::string> getString(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<double> getNumber(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case bj::kind::int64:
      return static_cast<double>(v->get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v->get_uint64());
    case bj::kind::double_:
      return v->get_double();
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> getInt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case bj::kind::int64:
      return v->get_int64();
    case bj::kind::uint64:
      if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(v->get_uint64());
    case bj::kind::double_: {
      const double d = v->get_double();
      // 2^63 is exactly representable; everything below it that is integral fits.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> getBool(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace agent::core::json
