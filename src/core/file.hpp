#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::core {

// Writes data to a unique temporary file in the target's directory (mkstemp), fsyncs it,
// sets mode, and renames it over path. On failure the temporary file is removed.
[[nodiscard]] Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                           unsigned mode = 0644);

// Reads a whole file. Errc::kNotFound when it does not exist, Errc::kIo otherwise.
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace agent::core
