/*
 * Turns the PID of a container's main process into the list of host PIDs that belong with it.
 * containerProcessIds drives the work: parseProcCgroup splits the main process's cgroup text into
 * memberships, candidateGroups maps these to directories in order of preference, and
 * groupProcesses collects the PIDs of one directory tree at a time until a set holds the main PID.
 * If none does, descendants rebuilds the process tree from parent PIDs. Processes may start and
 * exit during the reads, so entries that cannot be read are skipped and the result is not an
 * atomic snapshot.
 */
#include "docker/executor_pids.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "core/text.hpp"

namespace agent::docker {

namespace fs = std::filesystem;

namespace {

std::optional<int> parsePid(std::string_view text) {
  text = core::trimSpace(text);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void readProcs(const fs::path& file, std::set<int>& out) {
  auto text = readSmallFile(file);
  if (!text) return;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (auto pid = parsePid(line)) out.insert(*pid);
  }
}

// Every PID of the group at `dir` and of all groups below it.
std::set<int> groupProcesses(const fs::path& dir) {
  std::set<int> pids;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return pids;
  readProcs(dir / "cgroup.procs", pids);
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing lands in ec and ends the walk instead of throwing; the PIDs gathered
  // so far are kept.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, so that a sub-group removed during the walk is passed over without
    // ending the loop through ec.
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      readProcs(it->path() / "cgroup.procs", pids);
    }
  }
  return pids;
}

// The group path relative to the mount; empty for the root group.
std::string relativeGroupPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The leading slash has to be gone before the caller joins the path: "root / rel" with an
  // absolute right-hand side would drop the root. "/docker/abc/" becomes "docker/abc".
  return std::string(path);
}

std::string mountName(const std::vector<std::string>& controllers) {
  // Named hierarchies ("name=systemd") are mounted under their name.
  if (controllers.size() == 1 && controllers[0].starts_with("name=")) {
    return controllers[0].substr(5);
  }
  std::string joined;
  for (const auto& c : controllers) {
    if (!joined.empty()) joined += ',';
    joined += c;
  }
  return joined;
}

// Maps memberships to directories, without checking that these exist. With the root
// /sys/fs/cgroup, the controllers {cpu, cpuacct} and the path /docker/abc give
// /sys/fs/cgroup/cpu,cpuacct/docker/abc.
std::vector<fs::path> candidateGroups(const std::vector<CgroupMembership>& memberships,
                                      const fs::path& root) {
  std::vector<fs::path> pids_first;
  std::vector<fs::path> other_v1;
  std::vector<fs::path> unified;
  for (const auto& m : memberships) {
    const std::string rel = relativeGroupPath(m.path);
    if (rel.empty()) continue;  // the root group holds every process of the machine
    if (m.controllers.empty()) {
      std::error_code ec;
      // The file cgroup.controllers at the root shows that the v2 hierarchy itself is mounted
      // there.
      if (fs::exists(root / "cgroup.controllers", ec)) {
        unified.push_back(root / rel);
      } else {
        unified.push_back(root / "unified" / rel);
      }
      continue;
    }
    const bool has_pids =
        std::find(m.controllers.begin(), m.controllers.end(), "pids") != m.controllers.end();
    (has_pids ? pids_first : other_v1).push_back(root / mountName(m.controllers) / rel);
  }
  std::vector<fs::path> all = std::move(pids_first);
  all.insert(all.end(), other_v1.begin(), other_v1.end());
  all.insert(all.end(), unified.begin(), unified.end());
  return all;
}

std::set<int> descendants(int main_pid, const fs::path& proc_root) {
  std::multimap<int, int> children;  // parent -> child
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto pid = parsePid(it->path().filename().string());
    if (!pid) continue;
    auto stat = readSmallFile(it->path() / "stat");
    if (!stat) continue;
    const int parent = parentPidFromStat(*stat);
    // Drops both -1 (unparsable) and 0 (no parent), so neither becomes a key in the tree.
    if (parent > 0) children.emplace(parent, *pid);
  }
  std::set<int> found{main_pid};
  std::vector<int> queue{main_pid};
  while (!queue.empty()) {
    const int parent = queue.back();
    queue.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto c = first; c != last; ++c) {
      // Queues a PID on its first sighting only. The parent links were read at different moments
      // and could form a loop through a reused PID; this test still makes the search end.
      if (found.insert(c->second).second) queue.push_back(c->second);
    }
  }
  return found;
}

}  // namespace

std::vector<CgroupMembership> parseProcCgroup(std::string_view text) {
  std::vector<CgroupMembership> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = core::trimSpace(text.substr(start, nl - start));
    // Advanced before the checks below, so that their continue statements move on to the next
    // line.
    start = nl + 1;
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    CgroupMembership m;
    m.hierarchy_id = std::string(line.substr(0, first));
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    while (!controllers.empty()) {
      auto comma = controllers.find(',');
      auto name = controllers.substr(0, comma);
      if (!name.empty()) m.controllers.emplace_back(name);
      if (comma == std::string_view::npos) break;
      controllers.remove_prefix(comma + 1);
    }
    // Only the first two colons separate fields, so a path may contain colons itself.
    // "0::/docker/abc" yields the ID "0", no controllers and the path "/docker/abc".
    m.path = std::string(line.substr(second + 1));
    if (m.path.empty() || m.path.front() != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

int parentPidFromStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so cut at the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return -1;
  // For "42 (a) b) S 7 42" the rest is "S 7 42"; cutting off the state leaves "7 42", and the
  // parent is 7.
  std::string_view rest = core::trimSpace(text.substr(close + 1));
  const auto state_end = rest.find(' ');
  if (state_end == std::string_view::npos) return -1;
  rest = core::trimSpace(rest.substr(state_end + 1));
  const auto ppid_end = rest.find(' ');
  std::string_view ppid = rest.substr(0, ppid_end);
  int value = 0;
  auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), value);
  if (ec != std::errc() || end != ppid.data() + ppid.size()) return -1;
  return value;
}

std::vector<int> containerProcessIds(int main_pid, const ProcessFsPaths& paths) {
  if (main_pid <= 0) return {};
  std::set<int> pids;
  if (auto text = readSmallFile(paths.proc_root / std::to_string(main_pid) / "cgroup")) {
    for (const auto& dir : candidateGroups(parseProcCgroup(*text), paths.cgroup_root)) {
      auto group = groupProcesses(dir);
      // Rejects a directory that is absent or describes some other group, for instance when the
      // path does not match this mount; the next candidate is then tried.
      if (group.contains(main_pid)) {
        pids = std::move(group);
        break;
      }
    }
  }
  if (pids.empty()) pids = descendants(main_pid, paths.proc_root);
  pids.insert(main_pid);
  return {pids.begin(), pids.end()};
}

}  // namespace agent::docker
