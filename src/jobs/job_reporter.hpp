#pragma once

// The one door through which every status report of a job reaches the platform: the run
// task's phases, the poller's answers, the heartbeat's pause, resume and drain reports and
// shutdown's. It adds the job's lease, makes every text valid UTF-8 and cuts it to its limit,
// and logs a report that failed, once.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "client/records.hpp"
#include "core/context.hpp"

namespace agent::client {
class Client;
}

namespace agent::jobs {

class JobTable;

// Where reports go: the platform client in the agent, a recorder in tests.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> send(
      core::Context ctx, client::JobStatusUpdate update) = 0;
};

// StatusSink over the platform client (which must outlive it).
class ClientStatusSink final : public StatusSink {
 public:
  explicit ClientStatusSink(client::Client* client) : client_(client) {}
  boost::asio::awaitable<core::Result<void>> send(core::Context ctx,
                                                  client::JobStatusUpdate update) override;

 private:
  client::Client* client_;
};

class JobReporter {
 public:
  // Byte limits of the texts of one report.
  static constexpr std::size_t kMaxErrorMessage = 16 * 1024;
  static constexpr std::size_t kMaxPhaseDetail = 1024;
  // The log message of a failed report when the caller names none.
  static constexpr std::string_view kDefaultFailureLog = "report job status";

  // Both must outlive the reporter.
  JobReporter(StatusSink* sink, JobTable* table) : sink_(sink), table_(table) {}

  // Sends one report. A failure is logged once with `failure_log` and returned as false.
  [[nodiscard]] boost::asio::awaitable<bool> report(
      core::Context ctx, client::JobStatusUpdate update,
      std::string_view failure_log = kDefaultFailureLog) const;
  // A report of status alone, with an optional message and connection info.
  [[nodiscard]] boost::asio::awaitable<bool> report(
      core::Context ctx, std::string job_id, std::string status, std::string error_message = {},
      boost::json::object connection_info = {},
      std::string_view failure_log = kDefaultFailureLog) const;

  // The update as it goes on the wire: lease added, texts cleaned and cut.
  client::JobStatusUpdate prepare(client::JobStatusUpdate update) const;

 private:
  StatusSink* sink_;
  JobTable* table_;
};

}  // namespace agent::jobs
