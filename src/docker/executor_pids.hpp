#pragma once

// Every host process of a container, found through the container's control group, so that work
// started by child processes or by execs counts as the tenant's, not only the main process.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agent::docker {

// Where the process and control-group file systems are mounted (tests point them at fakes).
struct ProcessFsPaths {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// One line of /proc/<pid>/cgroup: "hierarchy-ID:controller-list:path".
struct CgroupMembership {
  std::string hierarchy_id;
  std::vector<std::string> controllers;  // empty for the unified (v2) hierarchy
  std::string path;
};

// Parses /proc/<pid>/cgroup text; malformed lines are skipped.
std::vector<CgroupMembership> parseProcCgroup(std::string_view text);

// The parent PID field of /proc/<pid>/stat text (-1 when it does not parse).
int parentPidFromStat(std::string_view text);

// The host PIDs of every process in the control group of `main_pid` and its sub-groups, read
// from cgroup.procs: the v1 "pids" hierarchy first, then the other v1 hierarchies, then the
// unified one (at the root, or under "unified" on hybrid hosts). A group is used only when it is
// not the root group ("/") and holds main_pid, so a process outside any container never yields
// the whole machine. When no group qualifies, main_pid and its descendants (from the parent
// PIDs in /proc/*/stat) are returned instead; execs, which are not descendants, are then
// missing. The result is sorted, free of duplicates and holds main_pid; empty for
// main_pid <= 0. Reads small files only.
std::vector<int> containerProcessIds(int main_pid, const ProcessFsPaths& paths = {});

}  // namespace agent::docker
