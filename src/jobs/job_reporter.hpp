#pragma once

// The one door through which every status report of a job reaches the platform: the run
// task's phases, the poller's answers, the heartbeat's pause, resume and drain reports and
// shutdown's. It adds the job's lease, makes every text valid UTF-8 and cuts it to its limit,
// and logs a report that failed, once.
//
// A job's last word ("completed", "failed", "stopped") is not lost to a platform outage: when
// the platform did not take it for a reason a later attempt may overcome (transport error,
// time-out, 5xx, 408, 429, 401), the prepared report is kept and resendLoop() sends it again
// with back-off until it is taken, refused for good, superseded by a newer report of the same
// job, or its attempts run out. Kept reports live in memory and are bounded in number.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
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

  // --- kept final reports
  struct ResendPolicy {
    // Wait before the first resend; doubled after each failed one, up to max_delay.
    std::chrono::milliseconds first_delay{std::chrono::seconds(2)};
    std::chrono::milliseconds max_delay{std::chrono::minutes(5)};
    // Resends of one report before it is dropped (about an hour with the delays above).
    int max_attempts = 16;
    // Reports kept at once; the oldest is dropped first when a new one comes.
    std::size_t max_kept = 512;
    // How often resendLoop() looks for due reports.
    std::chrono::milliseconds tick{std::chrono::seconds(1)};
  };
  // Set before the reporter is used.
  void setResendPolicy(ResendPolicy policy) { policy_ = policy; }

  // Sends each kept report that is due (every kept report when `all`) once; returns how many
  // are still kept afterwards.
  [[nodiscard]] boost::asio::awaitable<std::size_t> resendKept(core::Context ctx,
                                                               bool all = false) const;
  // resendKept() every tick until ctx ends.
  [[nodiscard]] boost::asio::awaitable<void> resendLoop(core::Context ctx) const;
  std::size_t keptCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    client::JobStatusUpdate update;  // prepared
    std::uint64_t generation = 0;
    int attempts = 0;
    Clock::time_point due;
  };

  // A newer report of the job supersedes whatever was kept for it.
  void forgetKept(const std::string& job_id) const;
  void keep(client::JobStatusUpdate prepared) const;

  StatusSink* sink_;
  JobTable* table_;
  ResendPolicy policy_;

  mutable std::mutex mu_;
  mutable std::map<std::string, Kept> kept_;  // by job ID
  mutable std::uint64_t next_generation_ = 1;
};

}  // namespace agent::jobs
