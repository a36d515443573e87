#pragma once

// Owner-facing reason texts of governance decisions. They are shown to the host owner and
// sent to the platform exactly as written; never translate or reformat them.

namespace agent::governance::reason {

inline constexpr const char* kOutsideAvailableHours = "不在可用时段";
inline constexpr const char* kProtectedProcess = "检测到工作/游戏进程";
inline constexpr const char* kUserActive = "您正在使用电脑，已自动暂停";
inline constexpr const char* kOnBattery = "切换到电池供电，已暂停以节省续航";
inline constexpr const char* kForegroundFullScreen = "检测到前台全屏应用，已暂停";
inline constexpr const char* kWaitingForOwnerToLeave = "等待用户离开（滞回中）";
inline constexpr const char* kHostGpuBusy = "主机 GPU 占用过高";
inline constexpr const char* kHostCpuBusy = "主机 CPU 占用过高";
inline constexpr const char* kHostRamBusy = "主机内存占用过高";
inline constexpr const char* kRamBelowReserve = "可用内存低于预留";
inline constexpr const char* kHostVramBusy = "主机 GPU 显存占用过高";
inline constexpr const char* kDiskIoHigh = "磁盘 IO 过高";
inline constexpr const char* kDiskFreeLow = "磁盘剩余空间不足";
inline constexpr const char* kMaxConcurrency = "已达最大并发";
inline constexpr const char* kShareableTooLow = "可共享资源不足";

}  // namespace agent::governance::reason
