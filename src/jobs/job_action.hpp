#pragma once

// What a platform job action is to the supervisor, and the table the subsystems register
// their actions in at start-up. The supervisor (the poller) knows no action by name beyond
// the table: a job whose action nobody registered is left to the platform.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "governance/decision.hpp"
#include "telemetry/gpu_info.hpp"

namespace agent::jobs {

class JobReporter;

// What the poll cycle measured before the jobs were listed, for actions that need it.
struct CycleFacts {
  telemetry::GPUInfo gpus;
  governance::Decision decision;
  client::Policy policy;
};

class JobAction {
 public:
  virtual ~JobAction() = default;

  // How the supervisor runs the action:
  //  - kTask: in a task of its own, under its in-flight key (a job listed again while the task
  //    runs is not started twice), on a context the job's stop cancels;
  //  - kInline: inside the poll cycle, in listing order (stop).
  enum class Mode { kTask, kInline };
  virtual Mode mode() const { return Mode::kTask; }

  // The in-flight key of the job; the default is the platform's key for the job's action
  // (inFlightKey below).
  virtual std::optional<std::string> key(const client::Job& job) const;

  // Carries the job out. `ctx` ends when the job is stopped (kTask) or the agent stops
  // (kInline); every status report goes through `reporter`.
  [[nodiscard]] virtual boost::asio::awaitable<void> run(core::Context ctx, client::Job job,
                                                         CycleFacts facts,
                                                         const JobReporter& reporter) = 0;
};

// The name a job is dispatched under: its action, except that "exec_cmds" of a model
// artifact is "model_exec_cmds".
std::string dispatchName(const client::Job& job);
inline constexpr std::string_view kModelExecCmds = "model_exec_cmds";

// The in-flight key of a job's action, or nullopt for actions without one ("stop").
std::optional<std::string> inFlightKey(const client::Job& job);

// Registered at start-up, read-only afterwards (so lookups need no lock).
class ActionTable {
 public:
  // Registers `action` under a dispatch name; a second registration of the name replaces the
  // first.
  void add(std::string name, std::shared_ptr<JobAction> action);
  // The action for the job, or null when nobody registered its dispatch name.
  JobAction* find(const client::Job& job) const;
  bool has(std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<JobAction>, std::less<>> actions_;
};

}  // namespace agent::jobs
