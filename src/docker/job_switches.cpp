/*
 * Reads the switches in a job's environment and derives container settings from them. Every switch
 * goes through envValue, which trims the value, and then through one of three helpers that differ
 * in the spellings they accept. The derived settings build on these predicates, so a change to one
 * switch can alter several settings: development-box mode affects both the root file system and
 * /tmp. Bad sizes fall back to a default, while a bad container command is an error.
 */
#include "docker/job_switches.hpp"

#include <charconv>
#include <limits>

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace agent::docker {
namespace {

// The strictest of the three helpers: "true" does not count here, though isOneOrTrue accepts it.
// An absent variable is false in all three.
bool isOne(const std::optional<std::string>& v) { return v && *v == "1"; }

bool isOneOrTrue(const std::optional<std::string>& v) {
  return v && (*v == "1" || core::toLowerAscii(*v) == "true");
}

bool isOneTrueOrYes(const std::optional<std::string>& v) {
  if (!v) return false;
  if (*v == "1") return true;
  const std::string lower = core::toLowerAscii(*v);
  return lower == "true" || lower == "yes";
}

}  // namespace

std::optional<std::string> envValue(const JobEnv& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return std::string(core::trimSpace(it->second));
}

bool isDevboxMode(const JobEnv& env) { return isOne(envValue(env, kEnvDevbox)); }

bool wantWritableRoot(const JobEnv& env) {
  return isDevboxMode(env) || isOneOrTrue(envValue(env, kEnvWritableRoot));
}

bool containerReadonlyRootfs(const JobEnv& env) { return !wantWritableRoot(env); }

bool wantContainerEgress(const JobEnv& env) {
  return isOneTrueOrYes(envValue(env, kEnvNeedEgress));
}

bool wantNoIdlePause(const JobEnv& env) {
  return isOneTrueOrYes(envValue(env, kEnvNoIdlePause)) ||
         isOneTrueOrYes(envValue(env, kEnvAlwaysOn));
}

bool wantSharedModelCache(const JobEnv& env) {
  return isOneTrueOrYes(envValue(env, kEnvSharedModelCache));
}

// The result is "no" only for a job that has egress and did not ask to stay up. With
// ORVANE_NEED_EGRESS=1 alone it is "no"; adding ORVANE_ALWAYS_ON=1 gives "unless-stopped".
std::string containerRestartPolicy(const JobEnv& env) {
  if (wantNoIdlePause(env) || !wantContainerEgress(env)) return "unless-stopped";
  return "no";
}

std::map<std::string, std::string> containerTmpfs(const JobEnv& env) {
  if (isDevboxMode(env)) return {{"/tmp", "rw,exec,nosuid,size=4g"}};
  return {{"/tmp", "rw,noexec,nosuid,size=1g"}};
}

std::int64_t containerShmSizeBytes(const JobEnv& env, bool gpu_in_use) {
  if (auto v = envValue(env, kEnvShmSize)) {
    // Text that does not parse, zero and negative sizes are ignored without an error, so "abc" or
    // "-1" gives the same result as no setting.
    if (auto n = parseByteSize(*v); n && *n > 0) return *n;
  }
  if (gpu_in_use || wantContainerEgress(env)) return kDefaultLargeShmBytes;
  return 0;
}

std::optional<std::int64_t> parseByteSize(std::string_view text) {
  std::string s = core::toLowerAscii(core::trimSpace(text));
  std::int64_t multiplier = 1;
  struct Suffix {
    std::string_view text;
    std::int64_t factor;
  };
  static constexpr Suffix kTwoLetter[] = {{"gi", 1LL << 30}, {"mi", 1LL << 20}, {"ki", 1024}};
  static constexpr Suffix kOneLetter[] = {{"g", 1LL << 30}, {"m", 1LL << 20}, {"k", 1024}};
  // Makes sure that only one suffix is taken off. Without it "8kgi" would lose "gi" and then "k"
  // and pass as 8; now the remaining "8k" fails to parse.
  bool matched = false;
  for (const auto& suffix : kTwoLetter) {
    if (s.ends_with(suffix.text)) {
      s.resize(s.size() - suffix.text.size());
      multiplier = suffix.factor;
      matched = true;
      break;
    }
  }
  if (!matched) {
    for (const auto& suffix : kOneLetter) {
      if (s.ends_with(suffix.text)) {
        s.resize(s.size() - suffix.text.size());
        multiplier = suffix.factor;
        break;
      }
    }
  }
  std::string_view digits = core::trimSpace(s);
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  // The whole text must be consumed. "1.5g" stops at the dot and "8gb", which matches no suffix,
  // stops at the "g"; both give nullopt.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // Divides the limits instead of multiplying n, because signed overflow is undefined behaviour.
  // With "g" the largest accepted number is 8589934591; 8589934592 would make 2^63, one more than
  // the type holds.
  if (n > std::numeric_limits<std::int64_t>::max() / multiplier ||
      n < std::numeric_limits<std::int64_t>::min() / multiplier) {
    return std::nullopt;
  }
  return n * multiplier;
}

core::Result<std::vector<std::string>> resolveContainerCommand(
    const std::vector<std::string>& job_command, const JobEnv& env) {
  if (!job_command.empty()) return job_command;
  const auto raw = envValue(env, kEnvContainerCmd);
  // A blank variable counts as unset and is not handed to the JSON parser, which would reject it.
  // A JSON null below also means the image's default.
  if (!raw || raw->empty()) return std::vector<std::string>{};
  auto parsed = core::json::parse(*raw);
  if (!parsed) {
    return core::fail(core::Errc::kInvalidArgument,
                      "parse ORVANE_CONTAINER_CMD: " + parsed.error().message());
  }
  if (parsed->is_null()) return std::vector<std::string>{};
  if (!parsed->is_array()) {
    return core::fail(core::Errc::kInvalidArgument,
                      "parse ORVANE_CONTAINER_CMD: expected a JSON array of strings");
  }
  std::vector<std::string> out;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_string()) {
      // Each earlier element has been appended, so out.size() is the index of the bad one: ["a",
      // 5] reports element 1.
      return core::failf(core::Errc::kInvalidArgument,
                         "parse ORVANE_CONTAINER_CMD: element {} is not a string", out.size());
    }
    out.emplace_back(item.as_string());
  }
  return out;
}

JobEnv envFromList(const std::vector<std::string>& entries) {
  JobEnv env;
  for (const auto& entry : entries) {
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives A the value "b=c".
    // An entry without "=" becomes a name with an empty value.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return env;
}

}  // namespace agent::docker
