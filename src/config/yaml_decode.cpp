/*
 * Parses the text into a yaml-cpp node tree and walks its mappings, writing each recognised key
 * straight into the configuration record. The walk over a mapping checks for duplicate keys;
 * tables then link a key to a pointer to member, and the type of that member selects the
 * decodeValue overload. Plain scalars are classified by their spelling first, so a number or
 * boolean of the wrong kind is refused instead of converted. A location with key and line travels
 * down with each value for the messages. The first error ends the walk, and exceptions from the
 * parser become ordinary error results at the entry point.
 */
#include "config/yaml_decode.hpp"

#include <cctype>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/duration.hpp"
#include "core/text.hpp"

namespace agent::config::detail {
namespace {

using core::Errc;
using core::Error;
using core::Result;

// Where a value sits in the file, for messages: "line 4: heartbeat_interval: ...".
struct Loc {
  std::string key;
  // Counted from 1; 0 stands for a node without a position.
  int line = 0;
};

Error decodeError(const Loc& loc, std::string_view what) {
  return Error(Errc::kInvalidArgument, fmt::format("line {}: {}: {}", loc.line, loc.key, what));
}

// yaml-cpp counts lines from 0, hence the + 1.
int lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? 0 : mark.line + 1;
}

// Null and undefined nodes both take the default branch and read as "nothing".
std::string_view nodeKindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a single value";
    default:
      return "nothing";
  }
}

// Any base other than 16 or 8 is checked as decimal. Empty text is refused, so a lone sign is not
// a number. The cast to unsigned char is needed because isxdigit is undefined for negative char
// values.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string_view stripSign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// Plain-scalar resolution of the YAML core schema: what an unquoted value means.
struct IntSyntax {
  bool negative = false;
  int base = 10;
  // Without sign or base prefix. It points into the string given to intSyntax, so that string must
  // outlive this record.
  std::string_view digits;
};

// Splits an integer into sign, base and digits without computing its value, so overflow is left to
// the caller. "0x1F" gives base 16 and digits "1F". The prefixed forms take no sign: "-0x10"
// reaches the decimal branch and fails at the x. A leading zero alone does not mean octal, so
// "010" is ten.
std::optional<IntSyntax> intSyntax(std::string_view s) {
  IntSyntax out;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    out.base = 16;
    out.digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    out.base = 8;
    out.digits = s.substr(2);
  } else {
    out.negative = !s.empty() && s.front() == '-';
    out.digits = stripSign(s);
  }
  if (!isDigits(out.digits, out.base)) return std::nullopt;
  return out;
}

// A sign is allowed before the infinity spellings but not before the NaN ones, which is why the
// last test uses s and not body.
bool isSpecialFloat(std::string_view s) {
  const std::string_view body = stripSign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isDecimalFloat(std::string_view s) {
  std::string_view body = stripSign(s);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and
  // "+" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // The exponent must have digits and run to the end of the text, so "1e" and "1e5x" both fail.
    if (!isDigits(body.substr(i), 10)) return false;
    return true;
  }
  return i == body.size();
}

// Narrower than the word list of the bool decoder: "yes" and "on" count as text here.
bool isCoreBool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

enum class ScalarKind { kText, kBool, kInt, kFloat };

// Quoted values (tag "!") and explicit !!str are text; plain values are resolved.
ScalarKind scalarKind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "tag:yaml.org,2002:int") return ScalarKind::kInt;
  if (tag == "tag:yaml.org,2002:float") return ScalarKind::kFloat;
  if (tag == "tag:yaml.org,2002:bool") return ScalarKind::kBool;
  // yaml-cpp gives an untagged plain scalar the tag "?"; only those are classified by their
  // spelling below.
  if (tag != "?") return ScalarKind::kText;
  const std::string& s = node.Scalar();
  if (isCoreBool(s)) return ScalarKind::kBool;
  // Integers must be tested before floats, because isDecimalFloat also accepts plain digits such
  // as "12".
  if (intSyntax(s)) return ScalarKind::kInt;
  if (isDecimalFloat(s) || isSpecialFloat(s)) return ScalarKind::kFloat;
  return ScalarKind::kText;
}

// Also true for a value with an explicit tag, so the bool decoder has to test for the bool tag
// separately.
bool isQuoted(const YAML::Node& node) { return node.Tag() != "?"; }

// Callers deal with null before this call; a null node passed here would be refused as "nothing".
Result<void> requireScalar(const YAML::Node& node, const Loc& loc, std::string_view expected) {
  if (node.IsScalar()) return core::ok();
  return core::fail(
      decodeError(loc, fmt::format("expected {}, found {}", expected, nodeKindName(node))));
}

// Every decodeValue overload leaves the target untouched for a null value.

Result<void> decodeValue(const YAML::Node& node, const Loc& loc, std::string& out) {
  if (node.IsNull()) return core::ok();
  if (auto r = requireScalar(node, loc, "a text value"); !r) return r;
  // The scalar is taken as written whatever its kind, so an unquoted 123 or true is kept as that
  // text.
  out = node.Scalar();
  return core::ok();
}

Result<void> decodeValue(const YAML::Node& node, const Loc& loc, bool& out) {
  if (node.IsNull()) return core::ok();
  if (auto r = requireScalar(node, loc, "true or false"); !r) return r;
  const std::string& s = node.Scalar();
  // A quoted "true" is refused, while the same word under an explicit !!bool tag is accepted.
  if (!isQuoted(node) || node.Tag() == "tag:yaml.org,2002:bool") {
    // YAML 1.1 spellings are accepted for boolean keys, as older configuration files use them.
    static const std::map<std::string_view, bool> kWords = {
        {"true", true},   {"True", true}, {"TRUE", true}, {"false", false}, {"False", false},
        {"FALSE", false}, {"yes", true},  {"Yes", true},  {"YES", true},    {"y", true},
        {"Y", true},      {"on", true},   {"On", true},   {"ON", true},     {"no", false},
        {"No", false},    {"NO", false},  {"n", false},   {"N", false},     {"off", false},
        {"Off", false},   {"OFF", false}};
    // The lookup is case-sensitive, so mixed spellings such as "yEs" are not found and end in the
    // error below.
    if (auto it = kWords.find(s); it != kWords.end()) {
      out = it->second;
      return core::ok();
    }
  }
  return core::fail(
      decodeError(loc, fmt::format("expected true or false, found {}", core::quote(s))));
}

Result<void> decodeValue(const YAML::Node& node, const Loc& loc, int& out) {
  if (node.IsNull()) return core::ok();
  if (auto r = requireScalar(node, loc, "an integer"); !r) return r;
  const std::string& s = node.Scalar();
  const auto bad = [&] {
    return core::fail(
        decodeError(loc, fmt::format("expected an integer, found {}", core::quote(s))));
  };
  // Quoted digits and floats such as 5.0 stop here, since neither is of integer kind.
  if (scalarKind(node) != ScalarKind::kInt) return bad();
  const auto syntax = intSyntax(s);
  // An explicit !!int tag sets the kind without looking at the text, so the spelling still has to
  // be checked.
  if (!syntax) return bad();
  unsigned long long magnitude = 0;
  const char* first = syntax->digits.data();
  const char* last = first + syntax->digits.size();
  const auto [end, ec] = std::from_chars(first, last, magnitude, syntax->base);
  // The negative side reaches one further than the positive one. With a 32-bit int, -2147483648
  // has the magnitude 2147483648 and is accepted, while the same magnitude without the minus is
  // out of range.
  const unsigned long long limit =
      syntax->negative ? static_cast<unsigned long long>(std::numeric_limits<int>::max()) + 1
                       : static_cast<unsigned long long>(std::numeric_limits<int>::max());
  if (ec != std::errc() || end != last || magnitude > limit) {
    return core::fail(decodeError(loc, fmt::format("integer {} is out of range", s)));
  }
  // The sign is applied in long long because the magnitude of the lowest int does not fit in an
  // int.
  const long long value =
      syntax->negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  out = static_cast<int>(value);
  return core::ok();
}

Result<void> decodeValue(const YAML::Node& node, const Loc& loc, double& out) {
  if (node.IsNull()) return core::ok();
  if (auto r = requireScalar(node, loc, "a number"); !r) return r;
  const std::string& s = node.Scalar();
  const auto bad = [&] {
    return core::fail(decodeError(loc, fmt::format("expected a number, found {}", core::quote(s))));
  };
  const ScalarKind kind = scalarKind(node);
  if (kind != ScalarKind::kInt && kind != ScalarKind::kFloat) return bad();
  // from_chars does not know the YAML spellings with a leading dot, so infinity and NaN are set by
  // hand.
  if (isSpecialFloat(s)) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else {
      out = s.front() == '-' ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
    }
    return core::ok();
  }
  // Hexadecimal and octal values go through the int overload and so share its range: 0x1F becomes
  // 31.0, and with a 32-bit int 0x80000000 is reported as out of range.
  if (const auto syntax = intSyntax(s); syntax && syntax->base != 10) {
    int value = 0;
    if (auto r = decodeValue(node, loc, value); !r) return r;
    out = value;
    return core::ok();
  }
  std::string_view body = s;
  // from_chars accepts a leading minus but no plus.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Tested before the general failure so that a well-formed number such as 1e999 gets the range
  // message, not "expected a number".
  if (ec == std::errc::result_out_of_range) {
    return core::fail(decodeError(loc, fmt::format("number {} is out of range", s)));
  }
  // Reached by text that an explicit !!int or !!float tag declared a number although it does not
  // read as one.
  if (ec != std::errc() || end != body.data() + body.size()) return bad();
  out = value;
  return core::ok();
}

Result<void> decodeValue(const YAML::Node& node, const Loc& loc, std::chrono::nanoseconds& out) {
  if (node.IsNull()) return core::ok();
  if (auto r = requireScalar(node, loc, "a duration such as 30s"); !r) return r;
  const std::string& s = node.Scalar();
  // Bare numbers are refused before parsing so that the message can name the missing unit. This
  // includes a plain 0. A quoted "30" is text, so it goes on to parseDuration and any error comes
  // from there.
  switch (scalarKind(node)) {
    case ScalarKind::kInt:
    case ScalarKind::kFloat:
      return core::fail(decodeError(
          loc, fmt::format("{} is a bare number; a duration needs a unit, such as 30s or 10m", s)));
    case ScalarKind::kBool:
      return core::fail(decodeError(
          loc, fmt::format("expected a duration such as 30s, found {}", core::quote(s))));
    case ScalarKind::kText:
      break;
  }
  auto parsed = core::parseDuration(s);
  if (!parsed) return core::fail(decodeError(loc, parsed.error().message()));
  out = *parsed;
  return core::ok();
}

// Visits the scalar-keyed entries of a mapping in file order. Non-scalar keys cannot name a
// field and are skipped; a key written twice is an error.
template <typename Visit>
Result<void> forEachEntry(const YAML::Node& map, Visit&& visit) {
  // Maps each key to the line where it first appeared, for the duplicate message.
  std::map<std::string, int, std::less<>> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node key = it->first;
    if (!key.IsScalar()) continue;
    const int line = lineOf(key);
    const auto [pos, inserted] = seen.emplace(key.Scalar(), line);
    if (!inserted) {
      return core::failf(Errc::kInvalidArgument,
                         "line {}: mapping key {} already defined at line {}", line,
                         core::quote(key.Scalar()), pos->second);
    }
    // The first failing visit ends the walk. Entries before it have already been written to the
    // target, and later ones are not looked at, duplicates included.
    if (auto r = visit(key.Scalar(), it->second, line); !r) return r;
  }
  return core::ok();
}

// Each alternative needs a matching decodeValue overload, because std::visit must compile for all
// of them. A field of a new type therefore needs an addition in both places.
template <typename Record>
using MemberOf = std::variant<std::string Record::*, int Record::*, double Record::*,
                              bool Record::*, std::chrono::nanoseconds Record::*>;

template <typename Record>
struct FieldSpec {
  std::string_view key;
  MemberOf<Record> member;
};

// Decodes a mapping into a record by a table of keys; keys not in the table are ignored.
template <typename Record, std::size_t N>
Result<void> decodeRecord(const YAML::Node& node, const Loc& loc, Record& rec,
                          const FieldSpec<Record> (&fields)[N], std::string_view prefix) {
  // A key with a null value leaves the whole nested record as it was.
  if (node.IsNull()) return core::ok();
  if (!node.IsMap()) {
    return core::fail(
        decodeError(loc, fmt::format("expected a mapping of keys, found {}", nodeKindName(node))));
  }
  return forEachEntry(
      node, [&](const std::string& key, const YAML::Node& value, int line) -> Result<void> {
        for (const auto& field : fields) {
          if (field.key != key) continue;
          // The prefix gives nested fields their full name in messages, such as
          // checkpoint_storage.bucket or available_hours[0].from.
          const Loc here{fmt::format("{}{}", prefix, key), line};
          // The type of rec.*member chooses the overload, which writes directly into the record.
          return std::visit([&](auto member) { return decodeValue(value, here, rec.*member); },
                            field.member);
        }
        // No table entry matched, so the unknown key is accepted without effect.
        return core::ok();
      });
}

constexpr FieldSpec<HourRange> kHourRangeFields[] = {
    {"from", &HourRange::from},
    {"to", &HourRange::to},
};

constexpr FieldSpec<CheckpointStorage> kCheckpointStorageFields[] = {
    {"endpoint", &CheckpointStorage::endpoint},     {"bucket", &CheckpointStorage::bucket},
    {"access_key", &CheckpointStorage::access_key}, {"secret_key", &CheckpointStorage::secret_key},
    {"use_ssl", &CheckpointStorage::use_ssl},       {"region", &CheckpointStorage::region},
};

// available_hours and checkpoint_storage are absent because decodeRoot handles them before it
// searches this table. A key added here is matched exactly, including case.
constexpr FieldSpec<Config> kConfigFields[] = {
    {"server_url", &Config::server_url},
    {"host_key", &Config::host_key},
    {"name", &Config::name},
    {"max_concurrent_jobs", &Config::max_concurrent_jobs},
    {"available_from", &Config::available_from},
    {"available_to", &Config::available_to},
    {"pause_when_gpu_usage_above", &Config::pause_when_gpu_usage_above},
    {"heartbeat_interval", &Config::heartbeat_interval},
    {"poll_interval", &Config::poll_interval},
    {"max_job_runtime", &Config::max_job_runtime},
    {"docker_network", &Config::docker_network},
    {"public_host", &Config::public_host},
    {"checkpoint_direct", &Config::checkpoint_direct},
    {"idle_auto_pause_disabled", &Config::idle_auto_pause_disabled},
    {"idle_threshold_sec", &Config::idle_threshold_sec},
    {"idle_resume_after_sec", &Config::idle_resume_after_sec},
    {"platform_local_base_url", &Config::platform_local_base_url},
    {"auto_update_enabled", &Config::auto_update_enabled},
    {"auto_update_interval", &Config::auto_update_interval},
    {"auto_update_channel", &Config::auto_update_channel},
    {"data_dir", &Config::data_dir},
    {"ttyd_mirror_url", &Config::ttyd_mirror_url},
    {"ttyd_upstream_url", &Config::ttyd_upstream_url},
    {"ttyd_sha256", &Config::ttyd_sha256},
};

// A null list empties the windows; each null entry is an empty window.
Result<void> decodeHours(const YAML::Node& node, const Loc& loc, std::vector<HourRange>& out) {
  if (node.IsNull()) {
    out.clear();
    return core::ok();
  }
  if (!node.IsSequence()) {
    return core::fail(
        decodeError(loc, fmt::format("expected a list of windows, found {}", nodeKindName(node))));
  }
  // Windows are collected aside, so an error in one of them leaves the earlier list in place; on
  // success the new list replaces the old one instead of extending it.
  std::vector<HourRange> hours;
  std::size_t index = 0;
  for (auto it = node.begin(); it != node.end(); ++it, ++index) {
    const YAML::Node item = *it;
    // Indexes count from 0. A null item is given the line of the list's own key.
    const Loc here{fmt::format("{}[{}]", loc.key, index), item.IsNull() ? loc.line : lineOf(item)};
    HourRange range;
    // The temporary prefix string lives until this call returns, which is long enough for the
    // string_view parameter.
    if (auto r = decodeRecord(item, here, range, kHourRangeFields, here.key + "."); !r) return r;
    hours.push_back(std::move(range));
  }
  out = std::move(hours);
  return core::ok();
}

Result<void> decodeRoot(const YAML::Node& root, Config& cfg) {
  // An empty document loads as null and leaves the configuration as it was.
  if (root.IsNull()) return core::ok();
  if (!root.IsMap()) {
    return core::failf(Errc::kInvalidArgument,
                       "line {}: expected a mapping of configuration keys, found {}", lineOf(root),
                       nodeKindName(root));
  }
  return forEachEntry(
      root, [&](const std::string& key, const YAML::Node& value, int line) -> Result<void> {
        const Loc loc{key, line};
        // These two keys come first because a list or a nested record is not among the member
        // types the table can hold.
        if (key == "available_hours") return decodeHours(value, loc, cfg.available_hours);
        if (key == "checkpoint_storage") {
          return decodeRecord(value, loc, cfg.checkpoint_storage, kCheckpointStorageFields,
                              "checkpoint_storage.");
        }
        for (const auto& field : kConfigFields) {
          if (field.key != key) continue;
          return std::visit([&](auto member) { return decodeValue(value, loc, cfg.*member); },
                            field.member);
        }
        return core::ok();
      });
}

}  // namespace

Result<void> decodeYaml(std::string_view text, Config& cfg) {
  // yaml-cpp reports syntax errors (and a few access errors) by exception; they end here.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return decodeRoot(root, cfg);
  } catch (const YAML::Exception& e) {
    // This handler must stay ahead of the std::exception one, since YAML::Exception derives from
    // it and would lose its position there. Marks count lines from 0, hence the + 1 below; msg is
    // the bare reason, whereas what() would add yaml-cpp's own position text.
    if (e.mark.is_null()) return core::failf(Errc::kInvalidArgument, "yaml: {}", e.msg);
    return core::failf(Errc::kInvalidArgument, "yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return core::failf(Errc::kInvalidArgument, "yaml: {}", e.what());
  }
}

}  // namespace agent::config::detail
