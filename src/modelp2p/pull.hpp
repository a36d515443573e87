#pragma once

// Model pull and deploy ("pull_model", and "exec_cmds" that names a model artifact): bring the
// artifact into the host's model cache, make it servable to other hosts, unpack archives once
// on the host, copy the result into the job's running container when the job names a target
// path, and run the job's follow-up commands there. Each pull runs in a task of its own
// under a 45-minute deadline and ends with one job status report.
//
// A newer pull under the same in-flight key (another job of the same deployment node)
// supersedes the running one by cancelling it; the same job listed again while its pull runs
// is left alone. The key goes away only with the pull that holds it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/client.hpp"
#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/post_start.hpp"
#include "modelp2p/download_guard.hpp"
#include "modelp2p/manifest.hpp"

namespace agent::docker {
class Executor;
}
namespace agent::jobs {
class ActionTable;
class JobTable;
}  // namespace agent::jobs

namespace agent::modelp2p {

class PieceServer;

inline constexpr std::chrono::minutes kPullDeadline{45};
inline constexpr std::string_view kPullTimeoutMessage = "模型部署超时（拷贝/解压无响应）";
inline constexpr std::string_view kPullCancelledMessage = "模型部署已取消";

// What a pull needs from the platform and the container side. Arguments are copied before
// the first suspension.
class PullEnv {
 public:
  virtual ~PullEnv() = default;
  [[nodiscard]] virtual boost::asio::awaitable<client::ManifestResult> getManifest(
      core::Context ctx, std::string artifact_id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<std::vector<Peer>>> getPeers(
      core::Context ctx, std::string artifact_id) = 0;
  // A model-cache report; failures are logged at debug level by the implementation.
  [[nodiscard]] virtual boost::asio::awaitable<void> reportCache(
      core::Context ctx, std::string artifact_id, std::vector<std::int64_t> completed,
      std::string relay_url, std::string phase) = 0;
  // Unpacks an archive artifact into the extracted directory (blocking work off the caller).
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> extract(
      std::string artifact_path, std::string extract_dir, std::string format) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> copyToContainer(
      core::Context ctx, std::string job_id, std::string host_path, std::string target,
      std::string format, std::string name) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> runCommands(
      core::Context ctx, std::string job_id, std::vector<std::string> commands) = 0;
};

// The platform client, the executor and its blocking pool (all must outlive the result).
std::shared_ptr<PullEnv> agentPullEnv(std::shared_ptr<docker::Executor> executor,
                                      client::Client* platform, docker::ExecTimings timings = {});

struct PullSettings {
  std::string host_key;     // the configured host key; the P2P key is derived per pull
  std::string public_host;  // this host's address as other hosts reach it
  DownloadSettings download;
};

struct PullOutcome {
  std::string status;  // client::status::kDeployExecDone or kDeployExecFailed
  std::string error;   // empty on success
};

// The pull itself, without its report. `server` may be null. Messages: "missing artifact_id",
// "invalid artifact_id", "fetch manifest: …", "manifest artifact_id does not match the job",
// "download artifact: …", "detect pack format: …", "host extract: …",
// "copy to container: …", "post_start_cmds: …".
[[nodiscard]] boost::asio::awaitable<PullOutcome> runModelPullDeploy(
    core::Context ctx, core::log::Logger logger, PullEnv& env, PieceServer* server,
    PullSettings settings, client::Job job);

// The outcome as the platform gets it once the pull context has ended: a pull that did not
// finish becomes "deploy_exec_failed" with the time-out or cancellation message unless it
// has a message of its own.
PullOutcome finalPullOutcome(PullOutcome outcome, const core::Context& pull_ctx);

// Registers "pull_model" and "model_exec_cmds" with the job supervisor. `table` holds the
// in-flight keys (so a stop of the job cancels its pull); all must outlive the registration.
void registerPullAction(jobs::ActionTable& actions, jobs::JobTable* table,
                        std::shared_ptr<PullEnv> env, PieceServer* server, PullSettings settings,
                        std::chrono::nanoseconds deadline = kPullDeadline);

}  // namespace agent::modelp2p
