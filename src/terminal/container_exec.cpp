/*
 * Copies a host file into a container and runs commands there through the engine client. A copy
 * becomes a one-entry tar archive, with the container path split into an entry name and the folder
 * to extract into. Commands take two engine calls, create and then start; execDetached stops
 * there, while runBashScript also reads the output to its end and then polls for the exit code.
 * The functions keep no state between calls, and an engine failure ends the operation with an
 * error.
 */
#include "terminal/container_exec.hpp"

#include <fmt/format.h>

#include "core/file.hpp"
#include "docker/engine/archive.hpp"

namespace agent::terminal {

namespace asio = boost::asio;
namespace engine = docker::engine;

namespace {

// Limits what is kept, not what is read: output past it is still drained and then dropped.
constexpr std::size_t kScriptOutputLimit = 64 * 1024;
// Inspections of a finished script's exec until the engine reports its exit code.
constexpr int kInspectAttempts = 20;
// With 20 inspections there are at most 19 pauses, so about 950 ms of waiting besides the calls
// themselves.
constexpr auto kInspectPause = std::chrono::milliseconds(50);

// The result is a view into the caller's text, so it must not outlive it. A path made of slashes
// alone becomes empty.
std::string_view trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// Examples: "/opt/tools/run/" gives "run", "run" gives "run" and "///" gives "/".
std::string tarEntryName(std::string_view container_path) {
  if (container_path.empty()) return ".";
  const std::string_view trimmed = trimTrailingSlashes(container_path);
  if (trimmed.empty()) return "/";
  const auto slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string containerParentDir(std::string_view container_path) {
  const std::string_view trimmed = trimTrailingSlashes(container_path);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return "/";  // "." or empty
  // For "/run" the text before the slash is empty, so the root has to be named explicitly;
  // "/opt/tools/run" gives "/opt/tools".
  if (slash == 0) return "/";
  return std::string(trimmed.substr(0, slash));
}

asio::awaitable<core::Result<void>> copyFileToContainer(core::Context ctx,
                                                        std::shared_ptr<engine::Client> client,
                                                        std::string container_id,
                                                        std::string host_path,
                                                        std::string container_path) {
  auto data = core::readFile(host_path);
  if (!data) co_return core::fail(data.error());
  // The entry name and the folder passed to copyToContainer must come from the same path, as
  // together they form the target. The whole file is held in memory, first as data and then inside
  // the archive.
  auto tar = engine::singleFileTar(tarEntryName(container_path), *data, 0755);
  if (!tar) co_return core::fail(tar.error());
  engine::CopyToContainerOptions opts;
  opts.allow_overwrite_dir_with_file = true;
  opts.copy_uid_gid = false;
  co_return co_await client->copyToContainer(
      ctx, std::move(container_id), containerParentDir(container_path), std::move(*tar), opts);
}

asio::awaitable<core::Result<void>> execDetached(
    core::Context ctx, std::shared_ptr<engine::Client> client, std::string container_id,
    std::vector<std::string> cmd, std::string_view create_what, std::string_view start_what) {
  engine::ExecConfig cfg;
  cfg.cmd = std::move(cmd);
  cfg.attach_stdin = false;
  cfg.attach_stdout = false;
  cfg.attach_stderr = false;
  auto created = co_await client->execCreate(ctx, std::move(container_id), std::move(cfg));
  if (!created) co_return core::fail(created.error().wrap(create_what));
  // Success means only that the engine accepted the start; a command that fails later goes
  // unnoticed here.
  auto started = co_await client->execStartDetached(ctx, *created, false);
  if (!started) co_return core::fail(started.error().wrap(start_what));
  co_return core::ok();
}

asio::awaitable<core::Result<ScriptResult>> runBashScript(core::Context ctx,
                                                          std::shared_ptr<engine::Client> client,
                                                          std::string container_id,
                                                          std::string script,
                                                          std::optional<std::string> what) {
  auto wrap = [&what](const core::Error& e, std::string_view step) {
    return what ? e.wrap(fmt::format("{} {}", step, *what)) : e;
  };
  engine::ExecConfig cfg;
  // The script is a single argument to bash, so it needs no further quoting on the way.
  cfg.cmd = {"/bin/bash", "-lc", std::move(script)};
  cfg.attach_stdin = false;
  cfg.attach_stdout = true;
  cfg.attach_stderr = true;
  cfg.tty = false;
  auto created = co_await client->execCreate(ctx, std::move(container_id), std::move(cfg));
  if (!created) co_return core::fail(wrap(created.error(), "exec create"));
  auto stream = co_await client->execStartAttached(ctx, *created, false);
  if (!stream) co_return core::fail(wrap(stream.error(), "exec attach"));
  ScriptResult result;
  for (;;) {
    auto frame = co_await (*stream)->readFrame(ctx);
    if (!frame) co_return core::fail(frame.error());
    // A frame without a value is the normal end of the stream; a read error returns above and
    // discards the output collected so far.
    if (!frame->has_value()) break;
    const std::string& data = (*frame)->data;
    // Reading goes on after the limit so that the script can finish instead of blocking on output
    // nobody takes. With 65000 bytes held, a frame of 1000 adds only the first 536.
    if (result.output.size() < kScriptOutputLimit) {
      result.output.append(data, 0,
                           std::min(data.size(), kScriptOutputLimit - result.output.size()));
    }
  }
  (*stream)->close();
  // The stream ends when the process does; the engine may take a moment to record the code.
  for (int attempt = 0;; ++attempt) {
    auto info = co_await client->execInspect(ctx, *created);
    if (!info) co_return core::fail(info.error());
    if (!info->running || attempt + 1 >= kInspectAttempts) {
      // A reported code is used as it is. Without one, -1 means the exec still counted as running
      // at the last inspection, and 0 that it had ended.
      result.exit_code = info->exit_code.value_or(info->running ? -1 : 0);
      break;
    }
    const bool slept = co_await ctx.sleep(kInspectPause);
    if (!slept) co_return core::fail(ctx.errOrCancelled());
  }
  co_return result;
}

}  // namespace agent::terminal
