#pragma once

#include "governance/engine.hpp"

namespace agent::governance {

// The engine's host probes as the agent runs them: the system clock, the owner's activity
// and the process list from the platform collectors (platform::collectUserActivity,
// platform::listProcessNames). compute_shareable and default_policy are left empty for the
// caller, who owns the snapshot computation and the built-in policy:
//
//   EngineDeps deps = hostDeps();
//   deps.compute_shareable = [cpus = info.cpu_cores](client::Snapshot s,
//                                                    const client::Policy& p, bool w) {
//     return telemetry::computeShareable(std::move(s), p, w, cpus);
//   };
//   deps.default_policy = telemetry::defaultPolicy();
//   Engine engine(settingsFromConfig(cfg), std::move(deps));
EngineDeps hostDeps();

}  // namespace agent::governance
