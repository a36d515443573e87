#pragma once

// Batch prompt jobs ("run_batch"): the platform hands a list of prompts to a running instance
// container. Each prompt is written, byte for byte, into its own numbered file in the batch's
// output directory inside the container (0000.txt, 0001.txt, ...), with a progress report to
// the platform after each file; a small manifest.json summary follows.
//
// Prompts are hostile text. They reach the container only as single-quoted shell words (every
// embedded quote written as '\''), and the summary's data reaches its program only as
// command-line arguments, never as program text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "docker/post_start.hpp"

namespace agent::client {
class Client;
}
namespace agent::docker {
class Executor;
}
namespace agent::jobs {
class ActionTable;
}

namespace agent::modelp2p {

inline constexpr std::string_view kDefaultBatchOutputPrefix = "/workspace/output/batch";
inline constexpr std::string_view kBatchSummaryName = "manifest.json";
// The longest quoted prompt text one command carries; longer prompts are written by several
// commands appending to the same file (an exec argument is limited to 128 KiB).
inline constexpr std::size_t kMaxQuotedPiece = 96 * 1024;

// What a run_batch job asks for, read from its connection info.
struct BatchRequest {
  std::string instance_id;   // the job's ID: the instance whose container gets the files
  std::string batch_job_id;  // "batch_job_id" (a string; other types count as missing)
  // "manifest"."prompts" rendered as texts; nullopt when missing or not a list.
  std::optional<std::vector<std::string>> prompts;
  // "output_prefix" trimmed; kDefaultBatchOutputPrefix when missing, not a string or blank.
  std::string output_prefix;

  std::string outputDir() const { return output_prefix + "/" + batch_job_id; }
};
BatchRequest batchRequestFromJob(const client::Job& job);

// A prompt as the text written to its file: a JSON string as it is; any other value (number,
// boolean, null, list, object) as its compact JSON text, members in their given order and
// numbers in their shortest form (7, not 7.0; 0.5; 1e+21).
std::string promptText(const boost::json::value& prompt);

// s as one single-quoted shell word, each ' written as '\''.
std::string shellQuote(std::string_view s);
// "%04d.txt".
std::string promptFileName(std::size_t index);

// The commands that write `text` to `path` byte for byte: printf '%s' 'piece' > 'path' for
// the first piece and >> for the following ones, each carrying at most kMaxQuotedPiece bytes
// of quoted text. An empty text is one command that creates an empty file.
std::vector<std::string> promptWriteScripts(std::string_view text, std::string_view path);

// The summary command: python3 with a fixed program; the directory, the batch job ID and the
// count are its arguments.
std::string summaryScript(std::string_view dir, std::string_view batch_job_id, std::size_t total);

// One progress report (POST /api/v1/agent/batch-jobs/progress).
struct BatchProgress {
  std::string instance_id;
  std::string batch_job_id;
  std::optional<std::int64_t> completed;
  std::optional<std::int64_t> failed;
  std::string status;
  bool operator==(const BatchProgress&) const = default;
};

// Where a batch runs its commands and sends its progress: the executor and the platform
// client in the agent.
class BatchEnv {
 public:
  virtual ~BatchEnv() = default;
  virtual bool instanceRunning(const std::string& job_id) = 0;
  // Runs a shell script in the job's container; fails on a non-zero exit with the exit code
  // and output (the executor's shell runner).
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> runShell(core::Context ctx,
                                                                            std::string job_id,
                                                                            std::string script) = 0;
  // Sends one progress report; failures are the sender's to log and are ignored here. The
  // report is copied before the first suspension.
  [[nodiscard]] virtual boost::asio::awaitable<void> reportProgress(
      const BatchProgress& progress) = 0;
};

// The executor's shell runner and the platform client (both must outlive the result).
std::shared_ptr<BatchEnv> agentBatchEnv(std::shared_ptr<docker::Executor> executor,
                                        client::Client* platform, docker::ExecTimings timings = {});

struct BatchOutcome {
  std::string status;  // client::status::kDeployExecDone or kDeployExecFailed
  std::string error;   // empty on success
};

// Runs the batch to its end; files already written stay when a later prompt fails. Messages:
// "missing batch_job_id", "invalid batch_job_id" (not one safe name component), "instance
// container not running", "empty batch manifest prompts", "prepare output dir: <cause>",
// "prompt <i>: <cause>".
[[nodiscard]] boost::asio::awaitable<BatchOutcome> runBatchJob(core::Context ctx,
                                                               core::log::Logger logger,
                                                               BatchEnv& env, client::Job job);

// Registers "run_batch" with the job supervisor: each batch runs in a task of its own under
// its in-flight key and its outcome is reported as the job's status with the connection info
// {"batch_job_id"}.
void registerBatchAction(jobs::ActionTable& actions, std::shared_ptr<BatchEnv> env);

}  // namespace agent::modelp2p
