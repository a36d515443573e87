#pragma once

#include <string>
#include <string_view>

#include "client/records.hpp"

namespace agent::governance {

// What the caller should do with the tenants' running jobs.
enum class Action {
  kNone,     // nothing (outside the available hours, too little to share)
  kAccept,   // take new work
  kReject,   // at capacity: take no new work, leave running jobs alone
  kPause,    // pause every running job's container
  kResume,   // unpause the jobs this engine recorded as paused
  kDrain,    // keep running jobs going but report them "draining"
  kMigrate,  // report running jobs "draining" and ask the platform to migrate them
};

// The wire/log text of an action: "accept", "reject", "pause", "resume", "drain", "migrate",
// and "" for kNone.
std::string_view actionName(Action action);

// The result of one evaluation.
struct Decision {
  bool accepting_jobs = false;
  Action action = Action::kNone;
  // Owner-facing text (one of reason::k*), empty for accept and resume.
  std::string reason;
  // The host snapshot with the shareable figures computed under the effective policy and
  // preemption_reason set for pause, drain, migrate and reject decisions.
  client::Snapshot snapshot;
};

}  // namespace agent::governance
