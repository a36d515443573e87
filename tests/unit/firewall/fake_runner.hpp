#pragma once

// A scripted CommandRunner: records every call and answers from a decision function.

#include <functional>
#include <string>
#include <vector>

#include "firewall/egress_firewall.hpp"

namespace agent::firewall::testing {

struct Call {
  std::vector<std::string> argv;
  std::string stdin_data;
};

class FakeRunner {
 public:
  // Decides the result of the n-th call (0-based). Default: exit 0, no output.
  using Decide =
      std::function<core::Result<core::ProcessResult>(std::size_t index, const Call& call)>;

  explicit FakeRunner(Decide decide = {}) : decide_(std::move(decide)) {}

  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, const std::string& stdin_data) {
      Call call{argv, stdin_data};
      calls.push_back(call);
      if (decide_) return decide_(calls.size() - 1, call);
      return core::Result<core::ProcessResult>(core::ProcessResult{0, false, "", ""});
    };
  }

  std::vector<Call> calls;

 private:
  Decide decide_;
};

inline core::Result<core::ProcessResult> exited(int code, std::string output = "") {
  return core::ProcessResult{code, false, std::move(output), ""};
}

}  // namespace agent::firewall::testing
