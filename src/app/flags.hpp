#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace agent::app {

struct Flags {
  std::string config = "agent.yaml";
  std::string service;
  bool version = false;
};

// Parses the command line: each flag may be written with one or two dashes, as "-name value"
// or "-name=value"; the bool flag "version" also as "-version=true|false". Errors carry the
// message to print before the usage text.
[[nodiscard]] core::Result<Flags> parseFlags(const std::vector<std::string>& args);

// The usage text printed after a flag error.
std::string usageText(const std::string& program);

}  // namespace agent::app
