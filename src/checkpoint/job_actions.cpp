/*
 * Turns an export job into a checkpoint export and a report of how it went. One action class
 * serves both registered names, a flag setting whether the container keeps running and which
 * statuses go out. A run claims the job's key, picks the transfer way, awaits the export, then
 * sends status, message and connection info together. The two registered actions share one
 * settings object, and so one job table for their claims.
 */
#include "checkpoint/job_actions.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "docker/executor.hpp"
#include "jobs/job_reporter.hpp"

namespace asio = boost::asio;
namespace json = boost::json;

namespace agent::checkpoint {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kReportTimeout = 30s;

class ExportAction final : public jobs::JobAction {
 public:
  ExportAction(std::shared_ptr<ActionDeps> deps, bool snapshot)
      : d_(std::move(deps)), snapshot_(snapshot) {}

  // Inside the poll cycle: polling waits for the dump, the bundle and the upload or serve
  // set-up, so exports never overlap.
  Mode mode() const override { return Mode::kInline; }

  asio::awaitable<void> run(core::Context ctx, client::Job job, jobs::CycleFacts,
                            const jobs::JobReporter& reporter) override {
    // The guard is built only after tryClaim succeeds. A job without a key, or whose key is
    // already taken, leaves here with no report.
    auto key = this->key(job);
    if (!key || !d_->table->tryClaim(*key, job.id)) co_return;
    jobs::ClaimGuard claim(d_->table, *key);

    const bool direct = chooseDirect(job, *d_);
    // ctx is the agent's: a direct offer lives until its time to live or the agent's end.
    auto exported = co_await d_->checkpointer->exportJob(ctx, *d_->executor, job.id, direct,
                                                         /*leave_running=*/snapshot_);
    std::string status;
    std::string message;
    json::object info;
    if (exported) {
      status =
          snapshot_ ? client::status::kCheckpointSnapshotted : client::status::kMigrateExported;
      info = exportConnectionInfo(*exported, direct);
    } else {
      message = exported.error().message();
      // A failed snapshot gets a status of its own and a warning, while a failed migration export
      // is reported as a plain error.
      if (snapshot_) {
        log::warn("checkpoint snapshot skipped",
                  {{log::keys::kJobId, job.id}, {log::keys::kError, message}});
        status = client::status::kCheckpointSnapshotFailed;
      } else {
        status = client::status::kError;
      }
    }
    // Built on the background context, not on ctx, so the result can still be reported when ctx
    // has ended during the export.
    const core::Context report_ctx = core::Context::background().withTimeout(kReportTimeout);
    bool sent = co_await reporter.report(report_ctx, job.id, std::move(status), std::move(message),
                                         std::move(info));
    (void)sent;
    report_ctx.cancel();
  }

 private:
  std::shared_ptr<ActionDeps> d_;
  bool snapshot_;
};

}  // namespace

bool directCheckpointFromEnvironment() {
  const char* v = std::getenv("ORVANE_DIRECT_CHECKPOINT");
  // The null test comes first because a string_view must not be built from a null pointer. Only
  // exactly "1" counts: "true" or "1 " gives false.
  return v != nullptr && std::string_view(v) == "1";
}

bool chooseDirect(const client::Job& job, const ActionDeps& deps) {
  // One of the three wishes is enough, even with storage enabled. With none set, a missing
  // checkpointer counts as no storage and also gives direct.
  if (job.checkpoint_direct || deps.direct_configured || deps.direct_env) return true;
  return !(deps.checkpointer && deps.checkpointer->storageEnabled());
}

json::object exportConnectionInfo(const ExportResult& exported, bool direct_chosen) {
  json::object info;
  info["checkpoint_uri"] = exported.uri;
  if (direct_chosen || exported.uri.starts_with("direct://") ||
      exported.uri.starts_with("http://")) {
    info["transfer_mode"] = "direct";
  }
  if (!exported.sha256_hex.empty()) info["checkpoint_sha256"] = exported.sha256_hex;
  return info;
}

void registerCheckpointActions(jobs::ActionTable& actions, ActionDeps deps) {
  auto shared = std::make_shared<ActionDeps>(std::move(deps));
  actions.add("migrate_export", std::make_shared<ExportAction>(shared, false));
  actions.add("checkpoint_snapshot", std::make_shared<ExportAction>(shared, true));
}

}  // namespace agent::checkpoint
