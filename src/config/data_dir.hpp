#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::config {

// Where resolveDataDir() looks things up. Empty members use the real process: the
// executable from /proc/self/exe and the process environment. Tests inject both.
struct DataDirSources {
  // The running executable's path (symbolic links are resolved afterwards).
  std::function<core::Result<std::string>()> executable_path;
  // One environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// Finds the agent's writable data directory and returns its absolute path. The first rule
// that applies decides:
//   1. explicit_dir (trimmed) non-empty: that directory, or its error;
//   2. ORVANE_DATA_DIR (trimmed) non-empty: that directory, or its error;
//   3. "data" beside the executable;
//   4. "OrvaneClient/data" under the per-user root: LOCALAPPDATA when set, else
//      $XDG_DATA_HOME, else ~/.local/share;
//   5. when 3 and 4 both fail: "no writable data directory (exe: %v; user: %v); set
//      ORVANE_DATA_DIR to a writable absolute path".
// Each candidate is proven by checkDataDir(). Creates directories; no other side effects.
[[nodiscard]] core::Result<std::string> resolveDataDir(std::string_view explicit_dir,
                                                       const DataDirSources& sources = {});

// Proves one candidate: trims it, makes it absolute and clean, creates it with its parents
// (mode 0755), creates and deletes a file ".orvane-write-test-XXXXXX" in it. Returns the
// absolute path. Errors: "empty data directory", "abs data dir %q: ...",
// "mkdir data dir %s: ...", "data dir %s is not writable: ...".
[[nodiscard]] core::Result<std::string> checkDataDir(std::string_view candidate);

}  // namespace agent::config
