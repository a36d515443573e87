/*
 * Turns relay frames into compact JSON text and back. Writing is done by hand: small append
 * helpers build the object directly in one string, and the chunk encoder puts its base64 there
 * without an intermediate copy. Reading lets Boost.JSON parse the whole text, then stores each
 * known member in its field after a type check. Both directions treat an absent key as empty or
 * zero, which is why the writers can drop such values. No state is kept between calls.
 */
#include "relay/frame.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/text.hpp"

namespace agent::relay {

namespace json = boost::json;
using core::Errc;

namespace {

// Writes a quoted JSON string. Runs of plain bytes are copied in one go: for a"b the quote at
// index 1 flushes "a", adds the escape and moves plain_from to 2, and the tail "b" is added after
// the loop.
void appendEscaped(std::string& out, std::string_view raw) {
  // Declared outside the if because raw becomes a view into it and is read until the end.
  std::string fixed;
  if (!core::isValidUtf8(raw)) {
    fixed = core::toValidUtf8(raw);
    raw = fixed;
  }
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // Bytes from 0x80 up pass unchanged as parts of UTF-8 sequences; the unsigned cast keeps them
    // from looking like control characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(raw.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append(fmt::format("\\u{:04x}", c));
    }
  }
  out.append(raw.substr(plain_from));
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view key) {
  // A length above 1 means a member already follows the opening brace. This holds only if out
  // began empty and got just that "{" first. Keys are written unescaped, so they must be plain
  // literals.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  appendKey(out, key);
  appendEscaped(out, value);
}

void appendInt(std::string& out, std::string_view key, std::int64_t value) {
  if (value == 0) return;
  appendKey(out, key);
  out.append(std::to_string(value));
}

core::Result<std::string> textOf(const json::value& v, std::string_view key) {
  // A null reads the same as an absent key.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return core::failf(Errc::kProtocol, "frame key {} is not a string", key);
  return std::string(v.get_string());
}

core::Result<std::int64_t> intOf(const json::value& v, std::string_view key) {
  if (v.is_null()) return std::int64_t{0};
  if (v.is_int64()) return v.get_int64();
  // Boost.JSON keeps integers above INT64_MAX as uint64; those are refused instead of wrapping to
  // negative. A number written as 1.0 parses as a double and is refused too.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return core::failf(Errc::kProtocol, "frame key {} is not an integer", key);
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Rounds up to whole groups of three: 2 bytes give 4 characters, 32,768 give 43,692. The
  // destination pointer is taken after this, since resizing may move the buffer.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, dst += 4) {
    const std::uint32_t n = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) |
                            std::uint32_t{src[i + 2]};
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = kAlphabet[(n >> 6) & 63];
    dst[3] = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain, with the missing low bits as zero. "Ma" gives n = 0x4D6100, hence
  // indexes 19, 22 and 4 and the text "TWE=".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{src[i]} << 16;
    if (rest == 2) n |= std::uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

std::string encodeChunkFrame(std::string_view stream_id, std::string_view data, std::int64_t seq) {
  std::string out;
  // 80 covers the fixed text: 57 characters of braces, keys, quotes and type plus at most 20 for
  // seq. Unless the id needs escaping, the string does not grow again.
  out.reserve(80 + stream_id.size() + (data.size() + 2) / 3 * 4);
  out.push_back('{');
  appendText(out, "stream_id", stream_id);
  appendKey(out, "type");
  out.append("\"resp_chunk\"");
  if (!data.empty()) {
    appendKey(out, "data_b64");
    // The base64 alphabet holds nothing JSON must escape, so the quotes are added by hand and the
    // escaping pass is skipped.
    out.push_back('"');
    appendBase64(out, data);
    out.push_back('"');
  }
  appendInt(out, "seq", seq);
  out.push_back('}');
  return out;
}

std::string encodeFrame(const PlatformFrame& frame) {
  std::string out;
  out.reserve(64 + frame.data_b64.size() + frame.body_b64.size());
  out.push_back('{');
  appendText(out, "stream_id", frame.stream_id);
  appendKey(out, "type");
  appendEscaped(out, frame.type);
  appendText(out, "method", frame.method);
  appendText(out, "path", frame.path);
  if (!frame.headers.empty()) {
    appendKey(out, "headers");
    out.push_back('{');
    // The nested object needs its own comma flag, since appendKey judges by the length of the
    // whole output. Header names are data, so they are escaped like the values.
    bool first = true;
    for (const auto& [name, value] : frame.headers) {
      if (!first) out.push_back(',');
      first = false;
      appendEscaped(out, name);
      out.push_back(':');
      appendEscaped(out, value);
    }
    out.push_back('}');
  }
  appendText(out, "body_b64", frame.body_b64);
  appendInt(out, "status", frame.status);
  appendText(out, "data_b64", frame.data_b64);
  appendText(out, "msg", frame.msg);
  appendInt(out, "seq", frame.seq);
  out.push_back('}');
  return out;
}

core::Result<PlatformFrame> decodeFrame(std::string_view text) {
  boost::system::error_code ec;
  // With the error_code overload, malformed text is reported through ec instead of an exception.
  json::value doc = json::parse(text, ec);
  if (ec) return core::failf(Errc::kProtocol, "decode frame: {}", ec.message());
  if (!doc.is_object()) return core::fail(Errc::kProtocol, "decode frame: not a JSON object");
  PlatformFrame frame;
  for (const auto& member : doc.get_object()) {
    // Plain references, not a structured binding: the lambdas below capture them.
    const std::string_view key = member.key();
    const json::value& value = member.value();
    // Stays ok for a key that no branch matches, which is how unknown keys are ignored.
    core::Result<void> r = core::ok();
    auto text_into = [&](std::string& field) {
      auto t = textOf(value, key);
      // The explicit Result type gives both returns of the lambda one type, as return type
      // deduction requires.
      if (!t) return core::Result<void>(core::fail(t.error()));
      field = std::move(*t);
      return core::ok();
    };
    auto int_into = [&](std::int64_t& field) {
      auto n = intOf(value, key);
      if (!n) return core::Result<void>(core::fail(n.error()));
      field = *n;
      return core::ok();
    };
    if (key == "stream_id") {
      r = text_into(frame.stream_id);
    } else if (key == "type") {
      r = text_into(frame.type);
    } else if (key == "method") {
      r = text_into(frame.method);
    } else if (key == "path") {
      r = text_into(frame.path);
    } else if (key == "body_b64") {
      r = text_into(frame.body_b64);
    } else if (key == "data_b64") {
      r = text_into(frame.data_b64);
    } else if (key == "msg") {
      r = text_into(frame.msg);
    } else if (key == "status") {
      r = int_into(frame.status);
    } else if (key == "seq") {
      r = int_into(frame.seq);
    } else if (key == "headers") {
      if (value.is_null()) continue;
      if (!value.is_object())
        return core::fail(Errc::kProtocol, "frame key headers is not an object");
      for (const auto& [name, v] : value.get_object()) {
        if (!v.is_string()) {
          return core::failf(Errc::kProtocol, "frame header {} is not a string",
                             std::string_view(name));
        }
        frame.headers[std::string(name)] = std::string(v.get_string());
      }
    }
    if (!r) return core::fail(r.error().wrap("decode frame"));
  }
  // Absent keys keep their defaults, even "type": an empty object decodes to an empty frame, so
  // the caller has to judge the type.
  return frame;
}

}  // namespace agent::relay
