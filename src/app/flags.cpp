/*
 * Walks the arguments once from the front and splits each flag into a name and an optional value,
 * which overwrite the defaults of a fresh Flags. The first bad flag ends the walk with an error,
 * so a partly filled Flags is not returned. When a flag is repeated, the last one wins.
 */
#include "app/flags.hpp"

#include <optional>

#include <fmt/format.h>

namespace agent::app {

core::Result<Flags> parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") break;
    // A lone "-" is shorter than two characters, so it also ends the flags.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // first non-flag argument ends the flags
    }
    // "--config=a" leaves "config=a", while "---config" leaves "-config" and is rejected just
    // below.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return core::failf(core::Errc::kInvalidArgument, "bad flag syntax: {}", arg);
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first '=' splits, so "-config=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "help" || name == "h") {
      return core::fail(core::Errc::kInvalidArgument, "");
    }
    if (name == "version") {
      // A bare -version does not consume the next argument: in "-version false", the word "false"
      // ends the flags and version stays true.
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "TRUE") {
        flags.version = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "FALSE") {
        flags.version = false;
      } else {
        return core::failf(core::Errc::kInvalidArgument,
                           "invalid boolean value \"{}\" for -version: parse error", *value);
      }
      continue;
    }
    if (name != "config" && name != "service") {
      return core::failf(core::Errc::kInvalidArgument, "flag provided but not defined: -{}", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return core::failf(core::Errc::kInvalidArgument, "flag needs an argument: -{}", name);
      }
      // The next argument is taken as it is, even with a leading dash: "-config -version" sets
      // config to "-version".
      value = args[++i];
    }
    (name == "config" ? flags.config : flags.service) = *value;
  }
  return flags;
}

std::string usageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tpath to agent.yaml (default \"agent.yaml\")\n"
      "  -service string\n"
      "    \tWindows service: install, uninstall, start, stop\n"
      "  -version\n"
      "    \tprint agent version and exit\n",
      program);
}

}  // namespace agent::app
