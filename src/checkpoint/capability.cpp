/*
 * Asks the engine first and runs the outside check only if experimental features are on, then
 * stores the answer in a process-wide flag that can be read without waiting.
 */
#include "checkpoint/capability.hpp"

#include <atomic>

#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"
#include "core/log.hpp"

namespace agent::checkpoint {

namespace {
// Atomic, so readers on other threads need no lock.
std::atomic<bool> g_capable{false};
}  // namespace

boost::asio::awaitable<bool> probeCheckpointCapable(core::Context ctx,
                                                    std::shared_ptr<docker::engine::Client> client,
                                                    ToolSettings tools,
                                                    boost::asio::thread_pool& blocking) {
  bool capable = false;
  auto ping = co_await client->ping(ctx);
  if (ping && ping->experimental) {
    auto criu_check = [ctx, tools] {
      // A missing tool, a failed run and a non-zero exit code all count as not capable.
      if (!findTool(tools, "docker")) return false;
      auto run = runTool(ctx, tools, {"criu", "check"});
      return run.has_value() && run->exit_code == 0;
    };
    auto checked = co_await core::offload(blocking, std::move(criu_check));
    capable = checked;
  }
  // Stored on failure too, so a later failed probe replaces an earlier true.
  g_capable.store(capable);
  core::log::info("checkpoint capability probed", {{"checkpoint_capable", capable}});
  co_return capable;
}

bool checkpointCapable() { return g_capable.load(); }

}  // namespace agent::checkpoint
