/*
 * Replaces the running executable on disk by renames, starts the replacement as a new process and
 * later deletes the leftover copies. Control runs from path lookup through two renames to the
 * spawn, and a failed step undoes the renames before it. The old file stays beside the executable
 * after a successful swap, until the cleanup removes it. The order matters because /proc/self/exe
 * follows the running file to its new name.
 */
#include "update/binary_swap.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file.hpp"

extern char** environ;

namespace agent::update {
namespace {

using core::Errc;

// Takes the error number as a parameter because the posix_spawn family returns it, while rename
// sets errno.
core::Error osError(std::string_view what, int err) {
  return core::Error(Errc::kIo, fmt::format("{}: {}", what, std::strerror(err)));
}

// rename replaces an existing target in one step but cannot cross file systems, so a new binary
// has to be on the same one as the executable.
core::Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::fail(osError(fmt::format("rename {} {}", from.string(), to.string()), errno));
  }
  return core::ok();
}

core::Result<std::filesystem::path> makeAbsolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return core::fail(Errc::kIo, ec.message());
  return abs;
}

}  // namespace

core::Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::failf(Errc::kIo, "readlink /proc/self/exe: {}", ec.message());
  return p;
}

core::Result<std::vector<std::string>> ownArguments() {
  auto raw = core::readFile("/proc/self/cmdline");
  if (!raw) return core::fail(raw.error());
  std::vector<std::string> args;
  std::size_t pos = 0;
  // Each argument ends in a NUL, and empty ones are kept: "agent\0-c\0\0" gives "agent", "-c" and
  // "", of which the first is dropped below.
  while (pos < raw->size()) {
    std::size_t end = raw->find('\0', pos);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

core::Result<void> spawnDetached(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // Pointers are taken only once argv_store is complete; a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return core::fail(osError("posix_spawn_file_actions_init", rc));
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return core::fail(osError("posix_spawnattr_init", rc));
  }
  // Only the standard streams are inherited: the listening sockets and files of this
  // process must not stay open in the new agent.
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The calling thread may block signals (worker pools do); the new process starts clean.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  // Exec resets caught signals by itself, but ignored ones would stay ignored in the child without
  // this.
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    // The mask and the default set have no effect until these flags select them.
    rc = ::posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  pid_t pid = 0;
  if (rc == 0)
    rc = ::posix_spawn(&pid, argv_store[0].c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // rc holds the first failure of the whole chain, so a failed setup step is also reported under
  // "exec".
  if (rc != 0) return core::fail(osError(fmt::format("exec {}", program.string()), rc));
  return core::ok();
}

core::Result<void> applyBinary(const std::filesystem::path& new_binary,
                               const ApplyOptions& options) {
  std::filesystem::path located = options.executable;
  if (located.empty()) {
    auto exe = executablePath();
    if (!exe) return core::fail(exe.error().wrap("resolve executable"));
    located = *exe;
  }
  // Made absolute without resolving symbolic links, so a link given as the executable is itself
  // what gets renamed.
  auto exe = makeAbsolute(located);
  if (!exe) return core::fail(exe.error().wrap("abs executable"));
  auto fresh = makeAbsolute(new_binary);
  if (!fresh) return core::fail(fresh.error().wrap("abs new binary"));
  // Staying in the same directory keeps the backup on the same file system: "/opt/agent" goes to
  // "/opt/agent.old".
  const std::filesystem::path old = exe->string() + ".old";

  std::error_code ec;
  // The result is ignored: a missing file is normal, and a leftover that blocks the swap shows up
  // as an error of the next rename.
  std::filesystem::remove(old, ec);
  if (auto r = renameFile(*exe, old); !r)
    return core::fail(r.error().wrap("rename running exe to .old"));
  // Between the two renames nothing exists at the executable's path, so a failure here moves the
  // old file back at once. This process keeps running throughout, as a rename leaves the open file
  // itself alone.
  if (auto r = renameFile(*fresh, *exe); !r) {
    (void)renameFile(old, *exe);
    return core::fail(r.error().wrap("promote new exe"));
  }
  const Spawner& spawn = options.spawn ? options.spawn : Spawner(spawnDetached);
  // The undo order matters: the new file must leave the executable's path first, or moving the old
  // one back would overwrite it. Success means the process was started, not that it stays up.
  if (auto r = spawn(*exe, options.args); !r) {
    (void)renameFile(*exe, *fresh);
    (void)renameFile(old, *exe);
    return core::fail(r.error().wrap("start updated agent"));
  }
  return core::ok();
}

void cleanupOldBinary(const core::log::Logger& logger, const std::filesystem::path& executable) {
  namespace log = core::log;
  const auto dir = executable.parent_path();
  const std::string name = executable.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    logger.debug("update cleanup: read dir",
                 {{"dir", dir.string()}, {log::keys::kError, ec.message()}});
    return;
  }
  // Collected first: the directory is not changed while it is being read.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : it) {
    const std::string entry_name = entry.path().filename().string();
    if (entry_name != name + ".old" && entry_name != name + ".bak") continue;
    std::error_code type_ec;
    // A failed type query yields false, so such an entry is still tried and the removal reports
    // the problem.
    if (entry.is_directory(type_ec)) continue;
    stale.push_back(entry.path());
  }
  for (const auto& path : stale) {
    std::error_code rm_ec;
    std::filesystem::remove(path, rm_ec);
    if (rm_ec) {
      logger.warn("update cleanup: remove stale binary",
                  {{log::keys::kPath, path.string()}, {log::keys::kError, rm_ec.message()}});
    } else {
      logger.info("update cleanup: removed stale binary", {{log::keys::kPath, path.string()}});
    }
  }
}

// Meant for the process started from the new file. In the swapped-out process the link already
// reads "agent.old", so the search would be for "agent.old.old".
void cleanupOldBinary(const core::log::Logger& logger) {
  auto exe = executablePath();
  if (!exe) {
    logger.debug("update cleanup: resolve executable", {{core::log::keys::kError, exe.error()}});
    return;
  }
  cleanupOldBinary(logger, *exe);
}

}  // namespace agent::update
