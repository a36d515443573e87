#pragma once

#include <string>
#include <string_view>

namespace agent::platform::parse {

// The architecture name reported to the platform for a uname machine name: x86_64 (and
// amd64) -> "amd64", aarch64 (and arm64) -> "arm64", i386..i686 -> "386"; anything else as is.
std::string archFromMachine(std::string_view machine);

}  // namespace agent::platform::parse
