/*
 * Turns the command line into one outcome and an exit code: usage or version text, a service
 * action, or a full agent run. A run prepares its configuration before any thread starts, then
 * drives the runAgent coroutine on an io_context, with a separate pool for blocking work. A signal
 * only cancels the shared context; the coroutine's completion handler records the exit code and
 * stops the io_context, which lets the threads be joined and the process end.
 */
#include "app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/agent.hpp"
#include "app/flags.hpp"
#include "app/service.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/version.hpp"

namespace asio = boost::asio;

namespace agent::app {

namespace log = core::log;

namespace {

// Ends the process without running static destructors under live threads: the io threads
// have been joined, blocking-pool threads may still be inside a child process wait.
[[noreturn]] void exitProcess(int code) {
  // std::_Exit runs no atexit handlers and need not flush stdio, so pending output has to go out
  // first.
  log::flush();
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

int runMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "agent";
  auto flags = parseFlags(args);
  if (!flags) {
    // An error with an empty message prints the usage alone and exits 0; one with text exits 2.
    if (!flags.error().message().empty())
      std::fprintf(stderr, "%s\n", flags.error().message().c_str());
    std::fputs(usageText(program).c_str(), stderr);
    return flags.error().message().empty() ? 0 : 2;
  }
  if (flags->version) {
    std::printf("%s\n", core::effectiveVersion().c_str());
    return 0;
  }

  log::setMinLevel(log::Level::kInfo);

  if (!flags->service.empty()) {
    auto r = runServiceAction(flags->service);
    if (!r) {
      log::error("service", {{log::keys::kAction, flags->service}, {log::keys::kError, r.error()}});
      return 1;
    }
    log::info("service", {{log::keys::kAction, flags->service}, {log::keys::kStatus, "ok"}});
    return 0;
  }

  if (auto svc = detectServiceContext(); svc && svc->is_service) {
    log::error("windows service", {{log::keys::kError, kServiceUnavailableText}});
    return 1;
  } else if (!svc) {
    if (svc.error().message().find(kServiceUnavailableText) != std::string::npos) {
      log::error("windows service", {{log::keys::kError, svc.error()}});
      return 1;
    }
    // Detection itself failed: carry on as a normal process.
  }

  // Configuration, data directory and the agent's own environment, while the process is
  // still single-threaded.
  auto prepared = prepareAgent(flags->config);
  if (!prepared) {
    log::error("agent stopped", {{log::keys::kError, prepared.error()}});
    return 1;
  }

  asio::io_context io;
  asio::thread_pool blocking(2);
  core::Context signal_ctx = core::Context::background().withCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The wait is one-shot, and the signals.cancel() below completes it with an error, which must
  // not count as a signal.
  signals.async_wait([signal_ctx](const boost::system::error_code& ec, int) {
    if (!ec) signal_ctx.cancel();
  });

  int exit_code = 0;
  asio::co_spawn(io, runAgent(signal_ctx, &*prepared, &blocking),
                 [&](std::exception_ptr e, core::Result<void> r) {
                   if (e) {
                     log::error("agent stopped", {{log::keys::kError, "unexpected exception"}});
                     exit_code = 1;
                   } else if (!r) {
                     log::error("agent stopped", {{log::keys::kError, r.error()}});
                     exit_code = 1;
                   }
                   // Tasks that outlive runAgent could keep run() busy, so the io_context is
                   // stopped explicitly.
                   signals.cancel();
                   io.stop();
                 });

  const unsigned n_threads = 2;
  std::vector<std::thread> threads;
  // The calling thread is one of the n_threads: with 2, the loop starts one extra.
  for (unsigned i = 1; i < n_threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  io.stop();
  for (auto& t : threads) t.join();
  // exit_code is read only after the joins, so it needs no lock. As this never returns, `prepared`
  // stays alive for leftover tasks and the pool's destructor never waits.
  exitProcess(exit_code);
}

}  // namespace agent::app
