#pragma once

#include <string>

#include "core/error.hpp"

namespace agent::app {

inline constexpr const char* kServiceName = "OrvaneAgent";
inline constexpr const char* kServiceUnavailableText =
    "Windows 安全系统服务安装尚不可用；请使用当前用户托盘进程";

// Carries out a service action of the command line: "stop" and "uninstall" clean up a service
// registration left by an older installation; "install" and "start" are refused; anything
// else is an error. On Linux the registration is a systemd unit named after the agent.
[[nodiscard]] core::Result<void> runServiceAction(const std::string& action);

// Whether the process was started by the system's service manager. On Windows a process run
// as a service is refused (error with kServiceUnavailableText). Never true on Linux.
struct ServiceContext {
  bool is_service = false;
};
[[nodiscard]] core::Result<ServiceContext> detectServiceContext();

}  // namespace agent::app
