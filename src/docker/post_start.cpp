/*
 * Runs commands inside a running container and turns their outcome into a Result. runExecCapture
 * creates and attaches an exec and drains its stream; the callers then poll execInspect with the
 * exec ID, because the end of the output does not carry the exit code. Platform-sent commands are
 * screened, packed as JSON into a JobSpec's environment and unpacked again by runPostStartCmds, so
 * they share one path with commands a job brings in its own environment. Shell scripts take a
 * separate path that is bounded by a deadline instead of a number of inspections.
 */
#include "docker/post_start.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/duration.hpp"
#include "core/text.hpp"
#include "docker/executor.hpp"

namespace agent::docker {

using core::Errc;
using core::Result;

namespace {

// A fixed ASCII set: bytes of a multi-byte UTF-8 character never match, and no locale is
// consulted.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Walks frames made of an 8-byte header (stream kind in byte 0, big-endian payload length in bytes
// 4 to 7) and a payload. For example 01 00 00 00 00 00 00 03 followed by "abc" appends "abc" and
// moves pos on by 11.
std::string removeFraming(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto kind = static_cast<unsigned char>(raw[pos]);
    // Without a full header or a known kind the remainder is taken as plain text, so unframed
    // input passes through unchanged.
    if (raw.size() - pos < 8 || (kind != 1 && kind != 2)) {
      out.append(raw.substr(pos));
      break;
    }
    std::uint32_t len = 0;
    for (std::size_t i = 4; i < 8; ++i) {
      len = (len << 8) | static_cast<unsigned char>(raw[pos + i]);
    }
    // The check above left at least 8 bytes, so this subtraction cannot wrap.
    if (len > raw.size() - pos - 8) break;  // a frame running past the end: drop the rest
    out.append(raw.substr(pos + 8, len));
    pos += 8 + len;
  }
  return out;
}

// "2h" for whole hours, otherwise the usual duration text.
std::string timeoutText(std::chrono::milliseconds d) {
  // 7200000 ms gives "2h", while 90 minutes leaves a remainder and goes to formatDuration, as does
  // zero.
  if (d.count() > 0 && d % std::chrono::hours(1) == std::chrono::milliseconds::zero()) {
    return fmt::format("{}h", std::chrono::duration_cast<std::chrono::hours>(d).count());
  }
  return core::formatDuration(d);
}

}  // namespace

// A white space run is only remembered and becomes one space when the next visible character
// arrives. Leading and trailing runs therefore vanish without a separate trim: " a\r\n b " becomes
// "a b".
std::string cleanExecText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (isSpace(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  // The limit covers the text before the ellipsis, so a shortened result is slightly longer than
  // kExecErrorOutputBytes.
  if (out.size() > kExecErrorOutputBytes) {
    // Never split a UTF-8 character: the text goes into JSON reports.
    out = core::truncateUtf8(out, kExecErrorOutputBytes) + "…";
  }
  return out;
}

std::string sanitizeExecOutput(std::string_view raw) { return cleanExecText(removeFraming(raw)); }

// The returned view points into the constant pattern table, not into the command or its lowered
// copy, so it stays valid after both are gone.
std::optional<std::string_view> findBlockedPattern(std::string_view command) {
  const std::string lowered = core::toLowerAscii(core::trimSpace(command));
  for (std::string_view pattern : kBlockedExecPatterns) {
    if (lowered.find(pattern) != std::string::npos) return pattern;
  }
  return std::nullopt;
}

// Stops at the first refused command. The length test comes first, which also bounds the lowered
// copy that findBlockedPattern makes.
Result<void> screenExecCommands(const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    const std::string_view trimmed = core::trimSpace(command);
    if (trimmed.size() > kMaxScreenedCommandBytes) {
      return core::failf(Errc::kInvalidArgument, "command too long ({} bytes, max {})",
                         trimmed.size(), kMaxScreenedCommandBytes);
    }
    if (auto pattern = findBlockedPattern(trimmed)) {
      return core::failf(Errc::kInvalidArgument, "command contains blocked pattern: {}",
                         core::quote(*pattern));
    }
  }
  return core::ok();
}

// JSON keeps quotes, newlines and separators inside a command intact on the way through an
// environment variable. parsePostStartCmds is the inverse, except that it trims entries and drops
// blank ones.
std::string encodePostStartCmds(const std::vector<std::string>& commands) {
  boost::json::array arr;
  for (const auto& c : commands) arr.emplace_back(c);
  return boost::json::serialize(arr);
}

JobSpec postStartSpec(const std::vector<std::string>& commands) {
  JobSpec spec;
  if (!commands.empty()) spec.env[std::string(kPostStartCmdsEnv)] = encodePostStartCmds(commands);
  return spec;
}

Result<std::vector<std::string>> parsePostStartCmds(const JobEnv& env) {
  std::vector<std::string> out;
  auto it = env.find(std::string(kPostStartCmdsEnv));
  if (it == env.end()) return out;
  const std::string_view text = core::trimSpace(it->second);
  if (text.empty()) return out;
  // With an error code passed in, malformed text comes back as a Result instead of an exception.
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) {
    return core::failf(Errc::kInvalidArgument, "parse {}: {}", kPostStartCmdsEnv, ec.message());
  }
  const auto* arr = parsed.if_array();
  if (arr == nullptr) {
    return core::failf(Errc::kInvalidArgument, "parse {}: not a JSON array", kPostStartCmdsEnv);
  }
  // The index in the error message is zero-based and counts blank entries too, so it matches the
  // position in the original array.
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const auto* s = (*arr)[i].if_string();
    if (s == nullptr) {
      return core::failf(Errc::kInvalidArgument, "parse {}: entry {} is not a string",
                         kPostStartCmdsEnv, i);
    }
    const std::string_view entry = core::trimSpace(std::string_view(s->data(), s->size()));
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

// The caller's exec_id must stay valid until the coroutine ends; null is allowed when the ID is
// not wanted. It is written before the attach, so the caller has it even if attaching or reading
// fails.
boost::asio::awaitable<Result<ExecCapture>> runExecCapture(core::Context ctx,
                                                           std::shared_ptr<engine::Client> client,
                                                           std::string container_id,
                                                           std::string script, std::size_t limit,
                                                           std::string* exec_id) {
  engine::ExecConfig cfg;
  cfg.cmd = {"/bin/sh", "-c", std::move(script)};
  cfg.attach_stdin = false;
  cfg.attach_stdout = true;
  cfg.attach_stderr = true;
  cfg.tty = false;
  auto created = co_await client->execCreate(ctx, std::move(container_id), std::move(cfg));
  if (!created) co_return core::fail(created.error().wrap("exec create"));
  if (exec_id != nullptr) *exec_id = *created;
  auto stream = co_await client->execStartAttached(ctx, *created, false);
  if (!stream) co_return core::fail(stream.error().wrap("exec attach"));
  ExecCapture capture;
  // Read to the end of the stream so the command never writes into a closed pipe; keep only
  // the first `limit` bytes.
  for (;;) {
    auto frame = co_await (*stream)->readFrame(ctx);
    if (!frame) co_return core::fail(frame.error());
    if (!frame->has_value()) break;
    const std::string& data = (*frame)->data;
    // Counts the bytes that are dropped as well, which is what lets truncated() notice a cut.
    capture.total_bytes += data.size();
    // With a limit of 8192 and 8000 bytes kept, a 500-byte frame adds its first 192 bytes. The
    // guard also keeps the subtraction from wrapping.
    if (capture.output.size() < limit) {
      capture.output.append(data, 0, std::min(data.size(), limit - capture.output.size()));
    }
  }
  (*stream)->close();
  co_return capture;
}

boost::asio::awaitable<Result<void>> runPostStartCmds(core::Context ctx,
                                                      std::shared_ptr<engine::Client> client,
                                                      std::string container_id, JobSpec spec,
                                                      ExecTimings timings) {
  auto commands = parsePostStartCmds(spec.env);
  if (!commands) co_return core::fail(commands.error());
  for (const auto& command : *commands) {
    std::string exec_id;
    auto capture = co_await runExecCapture(ctx, client, container_id, command,
                                           kPostStartOutputLimit, &exec_id);
    if (!capture) co_return core::fail(capture.error());
    int exit_code = 0;
    // The stream can end slightly before the engine marks the exec as finished, hence the polling.
    // The defaults allow 120 inspections with 119 pauses of 250 ms, roughly 30 seconds.
    for (int attempt = 0; attempt < timings.post_start_inspect_attempts; ++attempt) {
      auto info = co_await client->execInspect(ctx, exec_id);
      if (!info) co_return core::fail(info.error());
      if (!info->running) {
        // A finished exec for which the engine reports no code counts as successful.
        exit_code = info->exit_code.value_or(0);
        break;
      }
      // No pause after the last inspection, since nothing would follow it.
      if (attempt + 1 < timings.post_start_inspect_attempts) {
        const bool slept = co_await ctx.sleep(timings.post_start_inspect_interval);
        if (!slept) co_return core::fail(ctx.errOrCancelled());
      }
    }
    if (exit_code != 0) {
      co_return core::failf(Errc::kUnknown, "command failed (exit {}): {}", exit_code,
                            cleanExecText(capture->output));
    }
  }
  co_return core::ok();
}

// The deadline is fixed once and shared by both phases: run_ctx applies it to the output, and the
// inspection loop compares the clock with it.
boost::asio::awaitable<Result<void>> execShellInContainer(core::Context ctx,
                                                          std::shared_ptr<engine::Client> client,
                                                          std::string container_id,
                                                          std::string script, ExecTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.shell_timeout;
  const core::Context run_ctx = ctx.withDeadline(deadline);
  const std::string timeout_message =
      fmt::format("exec timeout after {}", timeoutText(timings.shell_timeout));
  std::string exec_id;
  auto capture = co_await runExecCapture(run_ctx, client, std::move(container_id),
                                         std::move(script), kShellOutputLimit, &exec_id);
  if (!capture) {
    // The caller's own context is tested first, so a cancelled caller gets its own error and not a
    // timeout message.
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    if (run_ctx.done()) co_return core::fail(Errc::kDeadlineExceeded, timeout_message);
    co_return core::fail(capture.error());
  }
  int exit_code = 0;
  for (;;) {
    if (ctx.done()) co_return core::fail(ctx.errOrCancelled());
    // Uses ctx rather than run_ctx, so a passed deadline does not make the inspection itself fail.
    // As the clock is compared only afterwards, a script that has already ended is reported with
    // its real exit code even when the deadline has just gone by.
    auto info = co_await client->execInspect(ctx, exec_id);
    if (!info) co_return core::fail(info.error());
    if (!info->running) {
      exit_code = info->exit_code.value_or(0);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return core::fail(Errc::kDeadlineExceeded, timeout_message);
    }
    const bool slept = co_await ctx.sleep(timings.shell_inspect_interval);
    (void)slept;  // an ended context is reported at the top of the loop
  }
  if (exit_code == 0) co_return core::ok();
  const std::string cleaned = cleanExecText(capture->output);
  if (cleaned.empty()) co_return core::failf(Errc::kUnknown, "exec exit {}", exit_code);
  co_return core::failf(Errc::kUnknown, "exec exit {}: {}", exit_code, cleaned);
}

// The executor is held by reference and must outlive the coroutine. The job lookup precedes the
// screening, so an unregistered job is reported as not running whatever its commands contain.
boost::asio::awaitable<Result<void>> execPostStartCmds(core::Context ctx, Executor& executor,
                                                       std::string job_id,
                                                       std::vector<std::string> commands,
                                                       ExecTimings timings) {
  auto container_id = executor.runningContainerId(job_id);
  if (!container_id) {
    co_return core::failf(Errc::kNotFound, "job {} not running", job_id);
  }
  auto screened = screenExecCommands(commands);
  if (!screened) co_return core::fail(screened.error());
  JobSpec spec = postStartSpec(commands);
  co_return co_await runPostStartCmds(ctx, executor.client(), std::move(*container_id),
                                      std::move(spec), timings);
}

// Passes the lookup's error on as it is, unlike execPostStartCmds, which builds its own. The
// executor must outlive the coroutine here as well.
boost::asio::awaitable<Result<void>> execShellInRunningJob(core::Context ctx, Executor& executor,
                                                           std::string job_id, std::string script,
                                                           ExecTimings timings) {
  auto container_id = executor.runningContainerId(job_id);
  if (!container_id) co_return core::fail(container_id.error());
  co_return co_await execShellInContainer(ctx, executor.client(), std::move(*container_id),
                                          std::move(script), timings);
}

}  // namespace agent::docker
