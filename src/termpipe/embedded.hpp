#pragma once

#include <string_view>

namespace agent::termpipe {

// The complete termpipe executable (a static, stripped Linux x86-64 program), built with the
// agent and carried in its read-only data. The view stays valid for the life of the process;
// it is never empty in a build of this tree.
std::string_view embeddedTermpipe();

}  // namespace agent::termpipe
