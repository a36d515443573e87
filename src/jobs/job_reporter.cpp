#include "jobs/job_reporter.hpp"

#include "client/client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "jobs/job_table.hpp"

namespace asio = boost::asio;

namespace agent::jobs {

namespace log = core::log;

asio::awaitable<core::Result<void>> ClientStatusSink::send(core::Context ctx,
                                                           client::JobStatusUpdate update) {
  co_return co_await client_->reportJobStatus(std::move(ctx), std::move(update));
}

client::JobStatusUpdate JobReporter::prepare(client::JobStatusUpdate update) const {
  if (update.lease.empty()) update.lease = table_->lease(update.job_id);
  update.error_message = core::truncateUtf8(update.error_message, kMaxErrorMessage);
  update.phase_detail = core::truncateUtf8(update.phase_detail, kMaxPhaseDetail);
  return update;
}

asio::awaitable<bool> JobReporter::report(core::Context ctx, client::JobStatusUpdate update,
                                          std::string_view failure_log) const {
  client::JobStatusUpdate prepared = prepare(std::move(update));
  const std::string job_id = prepared.job_id;
  const std::string status = prepared.status;
  auto sent = co_await sink_->send(std::move(ctx), std::move(prepared));
  if (!sent) {
    log::warn(failure_log, {{log::keys::kJobId, job_id},
                            {log::keys::kStatus, status},
                            {log::keys::kError, sent.error()}});
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> JobReporter::report(core::Context ctx, std::string job_id, std::string status,
                                          std::string error_message,
                                          boost::json::object connection_info,
                                          std::string_view failure_log) const {
  client::JobStatusUpdate u;
  u.job_id = std::move(job_id);
  u.status = std::move(status);
  u.error_message = std::move(error_message);
  u.connection_info = std::move(connection_info);
  co_return co_await report(std::move(ctx), std::move(u), failure_log);
}

}  // namespace agent::jobs
