#pragma once

// File reading helpers of the Linux collectors (proc and sys files report size 0, so they are
// read to the end rather than by size).

#include <filesystem>
#include <optional>
#include <string>

namespace agent::platform::linux_impl {

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> readText(const std::filesystem::path& path);

// The file with surrounding white space removed; empty when it cannot be read.
std::string readTrimmed(const std::filesystem::path& path);

}  // namespace agent::platform::linux_impl
