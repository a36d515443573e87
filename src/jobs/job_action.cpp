/*
 * Derives two strings from a job: the name its action is looked up under, and the key its claim is
 * held under while it runs. ActionTable::find uses the first, while JobAction::key answers with
 * the second unless an action overrides it. Both are computed from the job alone, with no stored
 * state.
 */
#include "jobs/job_action.hpp"

namespace agent::jobs {

std::optional<std::string> JobAction::key(const client::Job& job) const { return inFlightKey(job); }

std::string dispatchName(const client::Job& job) {
  if (job.action == "exec_cmds" && !job.modelArtifactId().empty()) {
    return std::string(kModelExecCmds);
  }
  return job.action;
}

std::optional<std::string> inFlightKey(const client::Job& job) {
  const std::string& a = job.action;
  if (a == "run") return job.id;
  if (a == "migrate_export") return "migrate_" + job.id;
  if (a == "checkpoint_snapshot") return "ckpt_" + job.id;
  if (a == "run_batch") {
    std::string batch = job.batchJobId();
    // Jobs of one batch share a key: ids j1 and j2 in batch b7 both give "run_batch_b7".
    return "run_batch_" + (batch.empty() ? job.id : batch);
  }
  const bool model = a == "pull_model" || (a == "exec_cmds" && !job.modelArtifactId().empty());
  if (model) {
    if (!job.pull_id.empty()) return "pull_model_" + job.pull_id;
    // Plain exec_cmds below builds the same key, so both kinds compete for one claim per deploy
    // job and node.
    if (!job.deploy_job_id.empty()) return "deploy_exec_" + job.deploy_job_id + "_" + job.node_id;
    return "pull_model_" + job.id;
  }
  if (a == "exec_cmds") return "deploy_exec_" + job.deploy_job_id + "_" + job.node_id;
  return std::nullopt;
}

void ActionTable::add(std::string name, std::shared_ptr<JobAction> action) {
  actions_.insert_or_assign(std::move(name), std::move(action));
}

JobAction* ActionTable::find(const client::Job& job) const {
  auto it = actions_.find(dispatchName(job));
  return it == actions_.end() ? nullptr : it->second.get();
}

bool ActionTable::has(std::string_view name) const { return actions_.find(name) != actions_.end(); }

}  // namespace agent::jobs
