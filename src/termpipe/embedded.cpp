#include "termpipe/embedded.hpp"

#include <cstddef>

// Defined by embedded_termpipe.S (generated), around the included executable.
extern "C" {
extern const char agent_termpipe_start[];
extern const char agent_termpipe_end[];
}

namespace agent::termpipe {

std::string_view embeddedTermpipe() {
  return {agent_termpipe_start,
          static_cast<std::size_t>(agent_termpipe_end - agent_termpipe_start)};
}

}  // namespace agent::termpipe
