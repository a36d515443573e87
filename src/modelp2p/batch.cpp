/*
 * Carries out a batch of prompts as a series of shell commands in a running container. BatchAction
 * receives the job and calls runBatchJob, which reads the request, checks it, creates the output
 * directory and writes the prompts one after another, reporting after each. Commands and reports
 * go through BatchEnv, whose agent implementation wraps the executor and the platform client. Text
 * taken from the job passes through shellQuote before it enters a command. Failures end up in the
 * BatchOutcome, which BatchAction reports once at the end.
 */
#include "modelp2p/batch.hpp"

#include <fmt/format.h>

#include "client/client.hpp"
#include "client/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "docker/executor.hpp"
#include "jobs/job_action.hpp"
#include "jobs/job_reporter.hpp"

namespace agent::modelp2p {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Limits each report on its own. The reports run on background contexts, so stopping the job does
// not cancel them.
constexpr auto kReportTimeout = 30s;

// The summary program. Its data arrive as arguments: directory, batch job ID, count.
constexpr std::string_view kSummaryProgram =
    "import json, os, sys\n"
    "d, job, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
    "os.makedirs(d, exist_ok=True)\n"
    "doc = {\"job_id\": job, \"total\": n, \"status\": \"completed\",\n"
    "       \"outputs\": [\"%04d.txt\" % i for i in range(n)]}\n"
    "with open(os.path.join(d, \"manifest.json\"), \"w\", encoding=\"utf-8\",\n"
    "          errors=\"surrogateescape\") as f:\n"
    "    json.dump(doc, f, ensure_ascii=False)\n";

// Bytes shellQuote writes for one character, without the enclosing quotes. It must agree with
// shellQuote, or pieces could exceed kMaxQuotedPiece.
std::size_t quotedLength(char c) { return c == '\'' ? 4 : 1; }

// Shares ownership of the executor but only borrows the platform client.
class AgentBatchEnv final : public BatchEnv {
 public:
  AgentBatchEnv(std::shared_ptr<docker::Executor> executor, client::Client* platform,
                docker::ExecTimings timings)
      : executor_(std::move(executor)), platform_(platform), timings_(timings) {}

  bool instanceRunning(const std::string& job_id) override { return executor_->isRunning(job_id); }

  asio::awaitable<core::Result<void>> runShell(core::Context ctx, std::string job_id,
                                               std::string script) override {
    co_return co_await docker::execShellInRunningJob(std::move(ctx), *executor_, std::move(job_id),
                                                     std::move(script), timings_);
  }

  asio::awaitable<void> reportProgress(const BatchProgress& progress) override {
    // The coroutine frame holds just a reference to the argument; the copy keeps the strings valid
    // while the request is suspended.
    const BatchProgress p = progress;
    const core::Context ctx = core::Context::background().withTimeout(kReportTimeout);
    auto sent = co_await platform_->reportBatchProgress(ctx, p.instance_id, p.batch_job_id,
                                                        p.completed, p.failed, p.status);
    // A lost report is logged and dropped, so it does not stop the batch.
    if (!sent) {
      core::log::debug("batch progress report failed",
                       {{"batch_job_id", p.batch_job_id}, {core::log::keys::kError, sent.error()}});
    }
  }

 private:
  std::shared_ptr<docker::Executor> executor_;
  client::Client* platform_;
  docker::ExecTimings timings_;
};

// Holds nothing but the environment, so batches running at the same time share no per-batch state
// here.
class BatchAction final : public jobs::JobAction {
 public:
  explicit BatchAction(std::shared_ptr<BatchEnv> env) : env_(std::move(env)) {}

  asio::awaitable<void> run(core::Context ctx, client::Job job, jobs::CycleFacts,
                            const jobs::JobReporter& reporter) override {
    const std::string job_id = job.id;
    const std::string batch_job_id = job.batchJobId();
    BatchOutcome outcome = co_await runBatchJob(ctx, core::log::defaultLogger(), *env_, job);
    json::object info;
    // Filled in even when the batch failed, including when the ID itself was refused.
    info["batch_job_id"] = batch_job_id;
    // ctx may already have ended if the job was stopped, and a report sent on it would end too.
    const core::Context report_ctx = core::Context::background().withTimeout(kReportTimeout);
    bool sent = co_await reporter.report(report_ctx, job_id, std::move(outcome.status),
                                         std::move(outcome.error), std::move(info));
    (void)sent;
  }

 private:
  std::shared_ptr<BatchEnv> env_;
};

}  // namespace

// Parsing does not fail: anything missing or of the wrong type keeps its default, and runBatchJob
// turns missing prompts into an error message.
BatchRequest batchRequestFromJob(const client::Job& job) {
  BatchRequest r;
  r.instance_id = job.id;
  r.batch_job_id = job.batchJobId();
  r.output_prefix = std::string(kDefaultBatchOutputPrefix);
  if (!job.connection_info) return r;
  const json::object& info = *job.connection_info;
  if (const json::value* prefix = info.if_contains("output_prefix");
      prefix != nullptr && prefix->is_string()) {
    const std::string_view trimmed =
        core::trimSpace(std::string_view(prefix->get_string().data(), prefix->get_string().size()));
    // A blank prefix keeps the default. Stored as an empty string, it would make outputDir() give
    // "/<id>", at the container's root.
    if (!trimmed.empty()) r.output_prefix = std::string(trimmed);
  }
  if (const json::value* manifest = info.if_contains("manifest");
      manifest != nullptr && manifest->is_object()) {
    if (const json::value* prompts = manifest->get_object().if_contains("prompts");
        prompts != nullptr && prompts->is_array()) {
      std::vector<std::string> texts;
      texts.reserve(prompts->get_array().size());
      for (const json::value& p : prompts->get_array()) texts.push_back(promptText(p));
      // An empty list gives a set optional with no texts; runBatchJob refuses it just like a
      // missing list.
      r.prompts = std::move(texts);
    }
  }
  return r;
}

// Strings bypass the serializer, which would add quotes and escapes. The string "7" and the number
// 7 therefore produce the same file.
std::string promptText(const json::value& prompt) {
  if (prompt.is_string())
    return std::string(prompt.get_string().data(), prompt.get_string().size());
  // Numbers may arrive as doubles (7.0): they are written in their shortest form ("7").
  return core::json::serialize(prompt);
}

// Within single quotes a shell takes each character literally up to the next quote. An embedded
// quote therefore closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Four digits is a minimum width: 7 gives 0007.txt and 12345 gives 12345.txt. The summary program
// builds the same names itself, so both patterns must change together.
std::string promptFileName(std::size_t index) { return fmt::format("{:04d}.txt", index); }

// Cuts the text greedily by its quoted size. With a limit of 98304 bytes, 200000 plain letters
// become pieces of 98304, 98304 and 3392; a text made only of quotes fits 24576 to a piece. The
// commands must run in order, since each one after the first appends.
std::vector<std::string> promptWriteScripts(std::string_view text, std::string_view path) {
  const std::string quoted_path = shellQuote(path);
  std::vector<std::string> scripts;
  std::size_t at = 0;
  // The body runs once even for an empty text, which is what creates the empty file.
  do {
    std::size_t end = at;
    std::size_t quoted = 0;
    // One character needs at most four bytes, far below the limit, so each pass advances. A cut
    // may fall inside a multi-byte character; appending the next piece joins it again.
    while (end < text.size() && quoted + quotedLength(text[end]) <= kMaxQuotedPiece) {
      quoted += quotedLength(text[end]);
      ++end;
    }
    // The fixed '%s' format keeps percent signs and backslashes in the text literal. The first
    // command truncates, so content from an earlier run does not remain in the file.
    scripts.push_back(fmt::format("printf '%s' {} {} {}", shellQuote(text.substr(at, end - at)),
                                  scripts.empty() ? ">" : ">>", quoted_path));
    at = end;
  } while (at < text.size());
  return scripts;
}

// Arguments after the program text arrive as sys.argv[1] to sys.argv[3]. The count is a plain
// number and needs no quoting.
std::string summaryScript(std::string_view dir, std::string_view batch_job_id, std::size_t total) {
  return fmt::format("python3 -c {} {} {} {}", shellQuote(kSummaryProgram), shellQuote(dir),
                     shellQuote(batch_job_id), total);
}

// Checks that need no command come first, so a bad request leaves the container untouched. env is
// held by reference and must outlive the coroutine; BatchAction keeps it alive through env_.
asio::awaitable<BatchOutcome> runBatchJob(core::Context ctx, core::log::Logger logger,
                                          BatchEnv& env, client::Job job) {
  const BatchRequest req = batchRequestFromJob(job);
  const auto failed = [](std::string message) {
    return BatchOutcome{client::status::kDeployExecFailed, std::move(message)};
  };
  if (req.batch_job_id.empty()) co_return failed("missing batch_job_id");
  // The ID names a directory: one safe component, so it cannot climb out of the prefix.
  if (!client::isSafeId(req.batch_job_id)) co_return failed("invalid batch_job_id");
  // Checked just once. A container that stops later shows up as a failing command.
  if (!env.instanceRunning(req.instance_id)) co_return failed("instance container not running");
  if (!req.prompts || req.prompts->empty()) co_return failed("empty batch manifest prompts");
  const std::vector<std::string>& prompts = *req.prompts;
  const std::string dir = req.outputDir();

  // With -p an existing directory is no error, so the same batch can run again over its earlier
  // files.
  std::string mkdir = "mkdir -p " + shellQuote(dir);
  auto prepared = co_await env.runShell(ctx, req.instance_id, std::move(mkdir));
  if (!prepared) co_return failed("prepare output dir: " + prepared.error().message());

  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::string path = dir + "/" + promptFileName(i);
    core::Result<void> written = core::ok();
    std::vector<std::string> scripts;
    if (prompts[i].find('\0') != std::string::npos) {
      // An exec argument cannot carry it.
      written = core::fail(core::Errc::kInvalidArgument, "prompt holds a NUL byte");
    } else {
      scripts = promptWriteScripts(prompts[i], path);
    }
    // For a prompt refused above, scripts is empty, so the loop does nothing and the error in
    // written stands.
    for (const std::string& script : scripts) {
      written = co_await env.runShell(ctx, req.instance_id, script);
      if (!written) break;
    }
    // Starts with the number of files finished before this one. If the second of three prompts
    // fails, the reports are 1 completed and "running", then 1 completed, 1 failed and "failed".
    BatchProgress progress{req.instance_id, req.batch_job_id, static_cast<std::int64_t>(i),
                           std::nullopt, "running"};
    if (!written) {
      progress.failed = 1;
      progress.status = "failed";
      co_await env.reportProgress(progress);
      co_return failed(fmt::format("prompt {}: {}", i, written.error().message()));
    }
    progress.completed = static_cast<std::int64_t>(i + 1);
    co_await env.reportProgress(progress);
  }

  // The summary is a convenience: a container without python3 simply has none.
  auto summary = co_await env.runShell(ctx, req.instance_id,
                                       summaryScript(dir, req.batch_job_id, prompts.size()));
  if (!summary) {
    logger.debug("batch summary not written",
                 {{"batch_job_id", req.batch_job_id}, {core::log::keys::kError, summary.error()}});
  }
  // The last prompt was still reported as "running"; this repeats the full count with the final
  // status.
  const BatchProgress done{req.instance_id, req.batch_job_id,
                           static_cast<std::int64_t>(prompts.size()), std::nullopt, "completed"};
  co_await env.reportProgress(done);
  logger.info("batch job completed", {{"batch_job_id", req.batch_job_id},
                                      {"instance_id", req.instance_id},
                                      {"total", prompts.size()}});
  co_return BatchOutcome{client::status::kDeployExecDone, {}};
}

std::shared_ptr<BatchEnv> agentBatchEnv(std::shared_ptr<docker::Executor> executor,
                                        client::Client* platform, docker::ExecTimings timings) {
  return std::make_shared<AgentBatchEnv>(std::move(executor), platform, timings);
}

// The name must also be in the list of supported actions in signature.cpp, or the job is refused
// before it gets here.
void registerBatchAction(jobs::ActionTable& actions, std::shared_ptr<BatchEnv> env) {
  actions.add("run_batch", std::make_shared<BatchAction>(std::move(env)));
}

}  // namespace agent::modelp2p
