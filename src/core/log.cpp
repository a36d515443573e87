/*
 * Turns log records into single lines of key=value text and writes them to one process-wide
 * output, either an installed sink or stdout. Logger::log drops records below the minimum level,
 * joins the logger's own attributes with the call's fields and formats the line before it takes
 * the sink mutex. That mutex guards the sink and keeps lines from different threads apart; the
 * level is atomic and read without it.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/duration.hpp"
#include "core/text.hpp"

namespace agent::core::log {
namespace {

std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;

std::string_view levelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// An empty value is quoted so that it shows as "". Bytes above 0x7f don't force quotes.
bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// Appends valid UTF-8 text in double quotes, escaped so that the line stays one line.
void appendQuoted(std::string& out, std::string_view valid) {
  out += '"';
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and fall into the control
  // character branch below.
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendValue(std::string& out, std::string_view v) {
  std::string valid = toValidUtf8(v);
  if (!needsQuoting(valid)) {
    out += valid;
    return;
  }
  appendQuoted(out, valid);
}

}  // namespace

Field::Field(std::string_view k, std::chrono::nanoseconds d) : key(k), value(formatDuration(d)) {}

// Works on a copy, so the logger it is called on keeps its attributes unchanged.
Logger Logger::with(std::string_view key, std::string_view value) const {
  Logger l = *this;
  l.attrs_.emplace_back(key, value);
  return l;
}

std::string formatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view msg, const std::vector<Field>& fields) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(when);
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // UTC matches the "Z" in the format, and the local buffer lets threads format at the same time.
  gmtime_r(&secs, &tm);
  std::string out = fmt::format(
      "time={:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z level={} msg=", tm.tm_year + 1900,
      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(ms.time_since_epoch().count() % 1000), levelName(level));
  // The message is always quoted, with the same escapes as values: a carriage return or
  // other control character in it must not break or forge the line.
  appendQuoted(out, toValidUtf8(msg));
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    appendValue(out, f.value);
  }
  return out;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
  std::vector<Field> all = attrs_;
  // The call's fields follow the logger's attributes; a key present in both is written twice.
  all.insert(all.end(), fields.begin(), fields.end());
  std::string line = formatLine(std::chrono::system_clock::now(), level, msg, all);
  // Held while the sink runs, so a sink must not call setSink or log a record that passes the
  // level check: the mutex is not recursive.
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    // The sink gets the line without a newline, as a view that ends with this call.
    g_sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

const Logger& defaultLogger() {
  static const Logger logger;
  return logger;
}

void setMinLevel(Level level) { g_min_level.store(static_cast<int>(level)); }

// Waits for a running sink call to finish, so the old sink is idle once this returns. An empty
// function switches output back to stdout.
void setSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void flush() { std::fflush(stdout); }

}  // namespace agent::core::log
