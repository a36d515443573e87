/*
 * Answers each question by reading the process environment at the moment of the call, so nothing
 * is cached. Each relaxation needs two conditions together, and its function combines them. The
 * start-up warnings ask these same functions, so they report the combined result rather than
 * single variables.
 */
#include "config/dev_switches.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace agent::config {
namespace {

// An unset variable and an empty one both give an empty string, which matches none of the accepted
// words.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Compares the raw value: " 1" with a space does not count.
bool exactlyOne(const char* name) { return envValue(name) == "1"; }

// Only the environment value is normalised, so accepted words must be lower case: " YES " matches
// "yes".
bool oneOf(const char* name, std::initializer_list<std::string_view> accepted) {
  std::string v = core::toLowerAscii(core::trimSpace(envValue(name)));
  for (auto a : accepted) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

bool requireSignedJobs() { return !(exactlyOne("ORVANE_SKIP_JOB_SIGN") && isDevelopmentMode()); }

bool allowLegacyJobSignatures() {
  return exactlyOne("ORVANE_ALLOW_LEGACY_JOB_SIGNATURE") &&
         oneOf("ORVANE_ISOLATED_DEMO", {"1", "true", "yes"});
}

bool allowMutableImagesForIsolatedDemo() {
  return exactlyOne("ORVANE_ALLOW_MUTABLE_IMAGES") &&
         oneOf("ORVANE_ISOLATED_DEMO", {"1", "yes", "true"});
}

bool allowPrivateModelDownloadForDemo() {
  return oneOf("ORVANE_ISOLATED_DEMO", {"1", "true", "yes", "on"}) &&
         oneOf("ORVANE_ALLOW_PRIVATE_MODEL_ORIGIN", {"1", "true", "yes", "on"});
}

void warnInsecureSwitches() {
  namespace log = core::log;
  if (allowLegacyJobSignatures()) {
    log::warn("INSECURE DEVELOPMENT MODE: legacy partial job signatures are enabled");
  }
  if (!requireSignedJobs()) {
    log::warn("INSECURE DEVELOPMENT MODE: job signature verification is disabled");
  }
  if (allowMutableImagesForIsolatedDemo()) {
    log::warn("INSECURE DEVELOPMENT MODE: images without a pinned digest are allowed");
  }
  if (allowPrivateModelDownloadForDemo()) {
    log::warn("INSECURE DEVELOPMENT MODE: model downloads from private addresses are allowed");
  }
}

}  // namespace agent::config
