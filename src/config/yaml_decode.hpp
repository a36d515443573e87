#pragma once

#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace agent::config::detail {

// Decodes the YAML text into cfg: keys present in the file overwrite the record's values,
// absent or null keys leave them, unknown keys are ignored. Type mismatches, duplicate keys,
// durations without a unit and YAML syntax errors fail with Errc::kInvalidArgument and a
// message naming the line and key (without the "parse config" prefix). On failure cfg may be
// partly written.
[[nodiscard]] core::Result<void> decodeYaml(std::string_view text, Config& cfg);

}  // namespace agent::config::detail
