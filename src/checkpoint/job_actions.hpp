#pragma once

// The checkpoint subsystem's platform actions, registered in the job supervisor's table:
//   "migrate_export"       export a running job for a move to another host;
//   "checkpoint_snapshot"  export a snapshot; the job keeps running.
// Both run inside the poll cycle (so exports never overlap), each under its in-flight key
// ("migrate_" / "ckpt_" + job ID), and report the URI under "checkpoint_uri" with
// "transfer_mode": "direct" for direct transfer and the bundle's "checkpoint_sha256".

#include <memory>

#include <boost/json/object.hpp>

#include "checkpoint/checkpointer.hpp"
#include "client/records.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_table.hpp"

namespace agent::docker {
class Executor;
}

namespace agent::checkpoint {

struct ActionDeps {
  std::shared_ptr<const Checkpointer> checkpointer;
  std::shared_ptr<docker::Executor> executor;
  jobs::JobTable* table = nullptr;
  // The configuration's checkpoint_direct.
  bool direct_configured = false;
  // ORVANE_DIRECT_CHECKPOINT is exactly "1" (read once at start-up).
  bool direct_env = false;
};

// ORVANE_DIRECT_CHECKPOINT == "1" in the process environment; call once at start-up.
bool directCheckpointFromEnvironment();

// Direct transfer when the job, the configuration or the environment asks for it, or when no
// object store is enabled.
bool chooseDirect(const client::Job& job, const ActionDeps& deps);

// {"checkpoint_uri", "transfer_mode": "direct" (when direct was chosen or the URI is direct://
// or http://), "checkpoint_sha256"}.
boost::json::object exportConnectionInfo(const ExportResult& exported, bool direct_chosen);

// Registers "migrate_export" and "checkpoint_snapshot".
void registerCheckpointActions(jobs::ActionTable& actions, ActionDeps deps);

}  // namespace agent::checkpoint
