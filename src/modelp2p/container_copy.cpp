/*
 * Moves a cached artifact from the host into a running job's container and decides where it lands
 * there. copyHostArtifactToContainer settles the format, the destination and a deadline derived
 * from the size on disk, then hands over to a routine for a single file, a tree or an archive.
 * Those routines resolve the job to its container, create directories through a shell command, and
 * then stream a tar built from host paths. An archive first takes the single-file route into a
 * staging directory and is then unpacked by the container's own tar. No state is kept between
 * calls.
 */
#include "modelp2p/container_copy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "docker/engine/archive.hpp"
#include "docker/executor.hpp"
#include "modelp2p/batch.hpp"
#include "modelp2p/cache.hpp"

namespace agent::modelp2p {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Expects a path from cleanContainerPath, so there is no trailing slash to handle: "/a/b" gives
// "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& clean) {
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Trailing slashes go first, so "org/model/" gives "model"; a path made of slashes alone gives an
// empty string, which resolveContainerDest replaces with a default name.
std::string baseOf(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Container path checks shared by the three copies: the job's container and an absolute,
// clean path.
struct CopyTarget {
  std::string container_id;
  std::string path;
};

core::Result<CopyTarget> copyTarget(docker::Executor& executor, const std::string& job_id,
                                    std::string_view dest) {
  auto container = executor.runningContainerId(job_id);
  if (!container) return core::fail(container.error());
  std::string clean = cleanContainerPath(dest);
  // Cleaning turns an empty path into ".", so the leading slash decides: "models" is refused,
  // while "/models/../x" has become "/x" and passes.
  if (clean.empty() || clean.front() != '/') {
    return core::failf(core::Errc::kInvalidArgument, "container path must be absolute: {}",
                       core::quote(dest));
  }
  return CopyTarget{std::move(*container), std::move(clean)};
}

asio::awaitable<core::Result<void>> shell(core::Context ctx, docker::Executor& executor,
                                          std::string container_id, std::string script,
                                          docker::ExecTimings timings) {
  co_return co_await docker::execShellInContainer(
      std::move(ctx), executor.client(), std::move(container_id), std::move(script), timings);
}

// The engine unpacks the tar into dir, which has to exist already, and entry names are relative to
// it. That is why the callers run mkdir before coming here.
asio::awaitable<core::Result<void>> upload(core::Context ctx, docker::Executor& executor,
                                           std::string container_id, std::string dir,
                                           std::vector<docker::engine::HostTarItem> items) {
  auto source = docker::engine::tarHostPaths(std::move(items));
  if (!source) co_return core::fail(source.error());
  co_return co_await executor.client()->copyToContainerStream(ctx, std::move(container_id),
                                                              std::move(dir), *source);
}

asio::awaitable<core::Result<void>> copySingleFile(core::Context ctx, docker::Executor& executor,
                                                   std::string job_id, std::string host_path,
                                                   std::string dest, docker::ExecTimings timings) {
  auto target = copyTarget(executor, job_id, dest);
  if (!target) co_return core::fail(target.error());
  const std::string parent = parentOf(target->path);
  // The root exists in every container, so a file placed directly under it needs no mkdir.
  if (parent != "/" && parent != ".") {
    std::string mkdir = "mkdir -p " + shellQuote(parent);
    auto made = co_await shell(ctx, executor, target->container_id, std::move(mkdir), timings);
    if (!made) co_return core::fail(made.error().wrap("mkdir in container"));
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is refused below just like the directory
  // itself.
  if (::stat(host_path.c_str(), &st) != 0) {
    co_return core::failf(core::Errc::kIo, "stat host file: stat {}: {}", host_path,
                          std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    co_return core::failf(core::Errc::kInvalidArgument, "host path is a directory: {}", host_path);
  }
  std::vector<docker::engine::HostTarItem> items;
  // The tar entry carries the destination's last element instead of the host name, so a host
  // "artifact.bin" can arrive as "/models/m.gguf" without a rename inside the container.
  items.push_back(docker::engine::HostTarItem{host_path, baseOf(target->path)});
  auto sent = co_await upload(ctx, executor, target->container_id, parent, std::move(items));
  if (!sent) co_return core::fail(sent.error().wrap("copy to container"));
  co_return core::ok();
}

asio::awaitable<core::Result<void>> copyDirectory(core::Context ctx, docker::Executor& executor,
                                                  std::string job_id, std::string host_dir,
                                                  std::string dest, docker::ExecTimings timings) {
  auto target = copyTarget(executor, job_id, dest);
  if (!target) co_return core::fail(target.error());
  std::string mkdir = "mkdir -p " + shellQuote(target->path);
  auto made = co_await shell(ctx, executor, target->container_id, std::move(mkdir), timings);
  if (!made) co_return core::fail(made.error().wrap("mkdir in container"));
  std::vector<docker::engine::HostTarItem> items;
  // Naming the entry "." puts the tree's contents straight into the target instead of under a
  // subdirectory called after the host directory.
  items.push_back(docker::engine::HostTarItem{fs::path(host_dir).lexically_normal().string(), "."});
  auto sent = co_await upload(ctx, executor, target->container_id, target->path, std::move(items));
  if (!sent) co_return core::fail(sent.error().wrap("copy dir to container"));
  co_return core::ok();
}

// Needs a shell and tar inside the container. The archive is uploaded as one plain file and
// unpacked by a second command, so the staging directory must be writable and have room for the
// whole archive.
asio::awaitable<core::Result<void>> copyArchive(core::Context ctx, docker::Executor& executor,
                                                std::string job_id, std::string host_path,
                                                std::string dest, std::string format,
                                                docker::ExecTimings timings) {
  auto target = copyTarget(executor, job_id, dest);
  if (!target) co_return core::fail(target.error());
  const std::string staged = std::string(kPullStagingDir) + "/" + stagedArchiveName(host_path);
  std::string mkdir = "mkdir -p " + shellQuote(kPullStagingDir);
  auto prepared = co_await shell(ctx, executor, target->container_id, std::move(mkdir), timings);
  if (!prepared) co_return core::fail(prepared.error().wrap("prepare pull staging dir"));
  // Passes the job id, not the container id already found, so the job is looked up again and a job
  // that has stopped by now fails here.
  auto staged_ok = co_await copySingleFile(ctx, executor, job_id, host_path, staged, timings);
  if (!staged_ok) co_return core::fail(staged_ok.error().wrap("stage archive in container"));
  // Without "set -e" the script would end with the status of rm, and a failed tar would look like
  // success. Removal comes last because tar reads the staged file.
  const std::string script =
      fmt::format("set -e; mkdir -p {}; tar {} {} -C {}; rm -f {}", shellQuote(target->path),
                  format == kPackTarGz ? "xzf" : "xf", shellQuote(staged), shellQuote(target->path),
                  shellQuote(staged));
  auto extracted = co_await shell(ctx, executor, target->container_id, script, timings);
  if (!extracted) co_return core::fail(extracted.error().wrap("extract archive in container"));
  co_return core::ok();
}

}  // namespace

// Purely textual: links inside the container are not consulted. "/a/./b//../c/" becomes "/a/c",
// "/../x" becomes "/x", and "../x" stays as it is.
std::string cleanContainerPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The bound includes path.size() so that the pass after a trailing slash sees an empty part,
  // which is dropped; at then moves past the end and the loop stops.
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(at, next - at);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." removes the last real element. With nothing left to remove, a relative path keeps
      // it, while an absolute one drops it because the root has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    at = next + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A format other than the three directory ones is handled as a single file. For example, target
// "/data/" with name "org/m.gguf" gives "/data/m.gguf", and target "/data/x" stays "/data/x"
// whatever the name.
std::string resolveContainerDest(std::string_view format, std::string_view target,
                                 std::string_view name) {
  const std::string f(core::trimSpace(format));
  std::string t(core::trimSpace(target));
  if (t.empty()) t = std::string(kDefaultModelTarget);
  if (f == kPackDir || f == kPackTar || f == kPackTarGz) {
    // The size test keeps a target of "/" from becoming empty.
    if (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  }
  if (t.back() == '/') {
    std::string base = baseOf(name);
    if (base.empty() || base == ".") base = std::string(kArtifactFileName);
    return t + base;
  }
  return t;
}

// 3 GiB gives 614 + 307 = 921 seconds, each division rounding down. The lower bound holds up to
// 600 MiB (120 + 60 = 180), and the upper bound is reached at 8000 MiB (1600 + 800 = 2400).
std::chrono::seconds copyTimeoutForSize(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  std::int64_t secs = bytes / 5242880 + bytes / 10485760;
  secs = std::clamp<std::int64_t>(secs, 180, 2400);
  return std::chrono::seconds(secs);
}

// The result only feeds the time-out, so errors are not reported: an unreadable path counts as 0,
// which copyTimeoutForSize raises to its minimum.
std::int64_t hostCopySize(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return 0;
  if (!fs::is_directory(st)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
  }
  // A directory copies everything below it: its time-out follows the files' total size.
  std::int64_t total = 0;
  // An iteration error ends the walk, and the total gathered so far is returned.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      const auto size = it->file_size(ec);
      if (!ec) total += static_cast<std::int64_t>(size);
    }
  }
  return total;
}

// A host path ending in "/" has an empty filename and gets the fixed name. The result is a single
// path element, so appending it to the staging directory cannot lead out of it.
std::string stagedArchiveName(std::string_view host_path) {
  const std::string base = fs::path(std::string(host_path)).filename().string();
  if (base.empty() || base == ".") return "orvane-pull-artifact.tar";
  return "orvane-pull-" + base;
}

// The executor is held by reference across suspensions and must outlive the whole copy; the
// strings are taken by value.
asio::awaitable<core::Result<void>> copyHostArtifactToContainer(
    core::Context ctx, docker::Executor& executor, std::string job_id, std::string host_path,
    std::string target, std::string format, std::string name, docker::ExecTimings timings) {
  std::string f(core::trimSpace(format));
  if (f.empty()) f = std::string(kPackSingle);
  std::error_code ec;
  const auto st = fs::status(host_path, ec);
  if (ec) {
    co_return core::failf(core::Errc::kIo, "stat host artifact: stat {}: {}", host_path,
                          ec.message());
  }
  // Must come before resolveContainerDest, which treats a trailing slash differently for a
  // directory than for a file.
  if (fs::is_directory(st)) f = std::string(kPackDir);
  const std::string dest = resolveContainerDest(f, target, name);
  // One deadline covers the whole sequence, so for an archive the mkdir, the upload and the
  // unpacking share it.
  const core::Context copy_ctx = ctx.withTimeout(copyTimeoutForSize(hostCopySize(host_path)));
  if (f == kPackDir) {
    co_return co_await copyDirectory(copy_ctx, executor, std::move(job_id), std::move(host_path),
                                     dest, timings);
  }
  if (f == kPackTar || f == kPackTarGz) {
    co_return co_await copyArchive(copy_ctx, executor, std::move(job_id), std::move(host_path),
                                   dest, f, timings);
  }
  co_return co_await copySingleFile(copy_ctx, executor, std::move(job_id), std::move(host_path),
                                    dest, timings);
}

}  // namespace agent::modelp2p
