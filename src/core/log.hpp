#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace agent::core::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// The fixed attribute keys of log lines. Use these, not ad-hoc strings.
namespace keys {
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kAddr = "addr";
inline constexpr std::string_view kArtifacts = "artifacts";
inline constexpr std::string_view kAttempt = "attempt";
inline constexpr std::string_view kBackoff = "backoff";
inline constexpr std::string_view kComponent = "component";
inline constexpr std::string_view kContainerId = "container_id";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kExtracted = "extracted";
inline constexpr std::string_view kHostId = "host_id";
inline constexpr std::string_view kInterval = "interval";
inline constexpr std::string_view kJobId = "job_id";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kTask = "task";
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kVersion = "version";
}  // namespace keys

// One key=value attribute. Values are rendered to text when the field is built.
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  template <std::floating_point T>
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Field(std::string_view k, std::chrono::nanoseconds d);
  template <typename Rep, typename Period>
  requires(!std::same_as<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>)
      Field(std::string_view k, std::chrono::duration<Rep, Period> d)
      : Field(k, std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

// A logger: the process-wide sink plus fixed attributes added by with().
// Thread-safe; lines are written whole.
class Logger {
 public:
  Logger() = default;

  // Returns a logger that adds key=value to every line (e.g. component="docker").
  [[nodiscard]] Logger with(std::string_view key, std::string_view value) const;

  void log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::kDebug, msg, fields);
  }
  void info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::kInfo, msg, fields);
  }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::kWarn, msg, fields);
  }
  void error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    log(Level::kError, msg, fields);
  }

 private:
  std::vector<Field> attrs_;
};

// The process default logger (no fixed attributes).
const Logger& defaultLogger();
inline void debug(std::string_view msg, std::initializer_list<Field> f = {}) {
  defaultLogger().debug(msg, f);
}
inline void info(std::string_view msg, std::initializer_list<Field> f = {}) {
  defaultLogger().info(msg, f);
}
inline void warn(std::string_view msg, std::initializer_list<Field> f = {}) {
  defaultLogger().warn(msg, f);
}
inline void error(std::string_view msg, std::initializer_list<Field> f = {}) {
  defaultLogger().error(msg, f);
}

void setMinLevel(Level level);
// Replaces the sink (standard output by default). Tests capture lines with it; pass an
// empty function to restore standard output.
void setSink(std::function<void(std::string_view line)> sink);
// Flushes standard output.
void flush();

// Formats one line without the trailing newline (exposed for tests).
std::string formatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view msg, const std::vector<Field>& fields);

}  // namespace agent::core::log
