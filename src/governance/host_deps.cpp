/*
 * Connects the real clock and platform probes to the engine; marks stays empty, so the engine
 * makes a private table unless the caller sets one.
 */
#include "governance/host_deps.hpp"

#include "platform/host.hpp"

namespace agent::governance {

EngineDeps hostDeps() {
  EngineDeps deps;
  deps.clock = readSystemClock;
  deps.sample_activity = [] { return platform::collectUserActivity(); };
  deps.list_processes = [] { return platform::listProcessNames(); };
  return deps;
}

}  // namespace agent::governance
