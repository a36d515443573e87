#pragma once

// Helpers of the terminal tests: a loopback HTTP server on its own io thread, a scratch
// folder, and the test settings of the terminal.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/http_server.hpp"
#include "terminal/settings.hpp"
#include "unit/local_server.hpp"

namespace agent::terminal::testing {

using namespace std::chrono_literals;

using agent::testing::LocalServer;

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-term-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Production timings cut down for tests.
inline TerminalTimings fastTimings() {
  TerminalTimings t;
  t.download_timeout = 10s;
  t.kill_settle = 100ms;
  t.start_settle = 300ms;
  t.probe_timeout = 5s;
  t.probe_interval = 100ms;
  t.entry_phase = 3s;
  t.entry_phase_quick = 1s;
  t.detach_phase = 5s;
  t.detach_phase_quick = 3s;
  t.recheck_interval = 500ms;
  t.warm_probe_limit = 15s;
  t.warm_probe_wait = 10s;
  t.attach_timeout = 10s;
  t.http_interval = 200ms;
  return t;
}

}  // namespace agent::terminal::testing
