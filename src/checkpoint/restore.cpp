// The restore half of Checkpointer: fetch, unpack, start from the checkpoint.

#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/thread_pool.hpp>

#include "checkpoint/bundle.hpp"
#include "checkpoint/checkpointer.hpp"
#include "checkpoint/files.hpp"
#include "checkpoint/uri.hpp"
#include "client/ids.hpp"
#include "core/async.hpp"
#include "core/text.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace agent::checkpoint {

namespace log = core::log;

namespace {

// It begins with "cp-", so prepareRestore accepts it as a found name and then sends the folder
// through gatherBareImages.
constexpr std::string_view kBareImageName = "cp-restore";
constexpr std::string_view kCustomDirRefused = "custom checkpointdir is not supported";

// Trimmed before the cut, so leading blank lines don't use up the 4096 limit on what goes into an
// error text.
std::string trimmedOutput(const core::ProcessResult& run) {
  return core::truncateUtf8(core::trimSpace(run.stdout_text), 4096);
}

// Accepts exactly 64 lower-case hex digits. A container name, a 12-digit short ID or upper-case
// digits fail, which makes installInEngineFolder ask the engine for the full ID.
bool isFullContainerId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A bare CRIU image set (criu dump writes its images straight into the folder) is moved into
// a folder of the checkpoint's name, so that the name really names a checkpoint in the folder.
core::Result<void> gatherBareImages(const fs::path& dir, const std::string& name) {
  const fs::path target = dir / name;
  std::error_code ec;
  // An existing folder of that name means the images are already gathered, so a second restore
  // from the same folder changes nothing.
  if (fs::is_directory(target, ec)) return core::ok();
  if (auto made = makePrivateDirs(target); !made) return made;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    // The target folder was made inside dir just above, so the loop can meet it and must pass over
    // it. The bundle, logs and "restore" are not images and stay where they are, as do other
    // subfolders through the regular-file test below.
    if (file == name || file == kBundleName || file.ends_with(".log") || file == "restore")
      continue;
    if (!entry.is_regular_file(ec)) continue;
    fs::rename(entry.path(), target / file, ec);
    if (ec) return core::failf(core::Errc::kIo, "move {}: {}", file, ec.message());
  }
  // A folder that can't be opened gives an empty loop with ec set, so without this test it would
  // pass for a folder with nothing to move.
  if (ec) return core::failf(core::Errc::kIo, "read checkpoint dir: {}", ec.message());
  return core::ok();
}

// Moves (or, across file systems, copies) a folder.
core::Result<void> moveDir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Rename can't replace a folder that has content, so an older checkpoint of the same name goes
  // first. The error of this step is overwritten by the rename's, which fails in turn if the
  // leftovers are in its way.
  fs::remove_all(to, ec);
  fs::rename(from, to, ec);
  if (!ec) return core::ok();
  // Only a move between file systems falls through to the copy; other causes, such as missing
  // rights, are returned at once.
  if (ec != std::errc::cross_device_link) {
    return core::failf(core::Errc::kIo, "move {}: {}", from.string(), ec.message());
  }
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return core::failf(core::Errc::kIo, "copy {}: {}", from.string(), ec.message());
  // Reached only after a complete copy, so a failed copy leaves the source whole. The result is
  // not checked: the checkpoint is in place even if the old folder stays behind.
  fs::remove_all(from, ec);
  return core::ok();
}

}  // namespace

// Fills dir with the unpacked checkpoint in three steps: download, optional digest check, unpack.
// The caller must have reset dir and ruled out local and unsupported URIs, because anything that
// is not S3 goes to the direct download here.
asio::awaitable<core::Result<void>> Checkpointer::fetch(
    core::Context ctx, const std::string& uri, const std::string& job_id, const fs::path& dir,
    const std::optional<std::string>& expected_sha256) const {
  (void)job_id;
  const fs::path bundle = dir / std::string(kBundleName);
  if (uriKind(uri) == UriKind::kS3) {
    if (!storageEnabled()) {
      co_return core::fail(core::Errc::kUnsupportedPlatform,
                           "s3 checkpoint requires configured storage");
    }
    const std::string target = bundle.string();
    auto got = co_await storage_->downloadToFile(ctx, uri, target);
    if (!got) co_return core::fail(got.error().wrap("download checkpoint"));
  } else {
    const std::string target = bundle.string();
    auto got = co_await downloadDirect(ctx, uri, target, settings_.download);
    if (!got) co_return core::fail(got.error().wrap("download direct checkpoint"));
  }
  // Must stay between download and unpacking, so that a bundle with the wrong digest is never
  // extracted. Without an expected digest nothing is compared.
  if (expected_sha256) {
    auto hash = [bundle] { return fileSha256(bundle); };
    // Hashing and unpacking read the whole bundle, so both run on the blocking pool and leave the
    // coroutine's executor free for other work.
    auto digest = co_await core::offload(*settings_.blocking, std::move(hash));
    if (!digest) co_return core::fail(digest.error().wrap("verify checkpoint"));
    // Only the expected side is lowered, so "AB12..." from the platform matches a computed
    // "ab12...".
    if (*digest != core::toLowerAscii(*expected_sha256)) {
      co_return core::failf(
          core::Errc::kProtocol,
          "verify checkpoint: checkpoint bundle digest mismatch: expected {} got {}",
          *expected_sha256, *digest);
    }
  }
  auto unpack = [bundle, dir] { return extractBundle(bundle, dir); };
  auto extracted = co_await core::offload(*settings_.blocking, std::move(unpack));
  if (!extracted) co_return core::fail(extracted.error().wrap("extract checkpoint"));
  // Unpacked: the bundle is no longer needed, and it may be large.
  std::error_code ec;
  // A failed removal is ignored: gatherBareImages skips the bundle by name, so a leftover does not
  // end up among the images.
  fs::remove(bundle, ec);
  co_return core::ok();
}

// Turns a URI into a folder and a checkpoint name that restoreContainer can use. Local checkpoints
// are used in place from the export folder; S3 and direct ones are fetched into a fresh restore
// folder, which the caller takes over on success.
asio::awaitable<core::Result<PreparedRestore>> Checkpointer::prepareRestore(
    core::Context ctx, std::string uri, std::string job_id,
    std::optional<std::string> expected_sha256) const {
  auto restore_or = restoreDir(job_id);
  if (!restore_or) co_return core::fail(restore_or.error());
  const fs::path restore = *restore_or;
  const UriKind kind = uriKind(uri);
  if (kind == UriKind::kOther) {
    co_return core::failf(core::Errc::kInvalidArgument, "unsupported checkpoint URI: {}",
                          core::quote(uri));
  }

  fs::path dir = restore;
  // Removed again unless the preparation succeeds (never the job's own export folder).
  struct Scratch {
    fs::path dir;
    bool keep = false;
    // Runs on each co_return below, so a failed fetch or a refused name leaves no half-filled
    // restore folder. For a local checkpoint keep is true from the start and nothing is removed.
    ~Scratch() {
      if (keep) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{restore, kind == UriKind::kLocal};

  if (kind == UriKind::kLocal) {
    // The checkpoint is already here, in the job's own export folder.
    dir = *exportDir(job_id);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      co_return core::failf(core::Errc::kNotFound, "local checkpoint not found: stat {}: {}",
                            dir.string(), errnoText(errno));
    }
  } else {
    std::error_code ec;
    // Files left by an earlier attempt would mix with the new ones, and findCheckpointName could
    // then pick the old checkpoint.
    fs::remove_all(restore, ec);
    if (ec) co_return core::failf(core::Errc::kIo, "reset restore dir: {}", ec.message());
    if (auto made = makePrivateDirs(restore); !made) {
      co_return core::fail(made.error().wrap("mkdir restore dir"));
    }
    auto fetched = co_await fetch(ctx, uri, job_id, restore, expected_sha256);
    if (!fetched) co_return core::fail(fetched.error());
  }

  // The fallback when no usable name is found. For job "42" it is "cp-42"; a found "cp-old"
  // replaces it, while a found "data" does not, lacking the prefix.
  std::string name = "cp-" + job_id;
  if (auto found = findCheckpointName(dir); found && found->starts_with("cp-")) {
    name = std::move(*found);
  }
  // The name becomes a folder name and a command-line argument.
  if (!client::isSafeId(name)) {
    co_return core::failf(core::Errc::kInvalidArgument, "invalid checkpoint name {}",
                          core::quote(name));
  }
  // Bare images have no folder of their own yet, but both ways of starting in restoreContainer
  // need dir/name to exist.
  if (name == kBareImageName) {
    if (auto gathered = gatherBareImages(dir, name); !gathered) {
      co_return core::fail(gathered.error().wrap("extract checkpoint"));
    }
  }
  // Set after the last step that can fail; earlier, a failure would leave the scratch folder
  // behind.
  scratch.keep = true;
  co_return PreparedRestore{dir.string(), name};
}

// The fallback of restoreContainer: moves dir/name to <engine root>/containers/<full
// ID>/checkpoints/<name>. After success the checkpoint is no longer in checkpoint.dir, so it can't
// be started from there again.
asio::awaitable<core::Result<void>> Checkpointer::installInEngineFolder(
    core::Context ctx, const std::string& container_id, const PreparedRestore& checkpoint) const {
  const ToolSettings tools = settings_.tools;
  // The closure runs on a pool thread and owns copies of the context and the tool settings.
  auto ask_root = [ctx, tools] {
    return runTool(ctx, tools, {"docker", "info", "--format", "{{.DockerRootDir}}"});
  };
  auto info = co_await core::offload(*settings_.blocking, std::move(ask_root));
  if (!info) co_return core::fail(info.error());
  // Two separate failures: above, the tool gave no result; here it ran and ended with a non-zero
  // code, so its output goes into the error.
  if (info->exit_code != 0) {
    co_return core::failf(core::Errc::kIo, "docker info: {}: {}", exitText(*info),
                          trimmedOutput(*info));
  }
  const std::string root(core::trimSpace(info->stdout_text));
  // The output becomes the start of a path. A relative one would be resolved against the agent's
  // working folder, and an empty one would give "containers/<id>".
  if (root.empty() || root.front() != '/') {
    co_return core::failf(core::Errc::kProtocol, "docker info: unusable root dir {}",
                          core::quote(root));
  }
  std::string id = container_id;
  // The engine names its folders by full ID, so a name or short ID is looked up first. The answer
  // is tested again because it becomes a path component.
  if (!isFullContainerId(id)) {
    auto inspected = co_await client_->containerInspect(ctx, container_id);
    if (!inspected) co_return core::fail(inspected.error().wrap("inspect container"));
    id = inspected->id;
    if (!isFullContainerId(id)) {
      co_return core::failf(core::Errc::kProtocol, "unexpected container ID {}", core::quote(id));
    }
  }
  const fs::path container_dir = fs::path(root) / "containers" / id;
  struct stat st {};
  // The engine may report a path this process can't see. Checking first ends the attempt before
  // anything is created or moved.
  if (::stat(container_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return core::failf(core::Errc::kNotFound, "engine folder {} is not reachable from this host",
                          container_dir.string());
  }
  const fs::path target = container_dir / "checkpoints" / checkpoint.name;
  // Only the "checkpoints" parent is made; the last folder comes from the rename or copy in
  // moveDir.
  if (auto made = makePrivateDirs(target.parent_path()); !made) co_return core::fail(made.error());
  if (auto moved = moveDir(fs::path(checkpoint.dir) / checkpoint.name, target); !moved) {
    co_return core::fail(moved.error());
  }
  settings_.logger.info("checkpoint moved into the engine's checkpoint folder",
                        {{"container", container_id}, {"name", checkpoint.name}});
  co_return core::ok();
}

// Starts the container from the checkpoint in up to two tries: straight from the prepared folder,
// then, only if the engine refuses custom folders, from the engine's own folder. The first way is
// preferred because it leaves the prepared files where they are.
asio::awaitable<core::Result<void>> Checkpointer::restoreContainer(
    core::Context ctx, std::string container_id, PreparedRestore checkpoint) const {
  const ToolSettings tools = settings_.tools;
  // Tested ahead so that a host without the CLI gets kUnsupportedPlatform rather than a failed
  // start.
  if (!findTool(tools, "docker")) {
    co_return core::fail(core::Errc::kUnsupportedPlatform,
                         "docker CLI required for checkpoint restore: exec: \"docker\": "
                         "executable file not found in $PATH");
  }
  // --checkpoint-dir takes the parent folder and --checkpoint the name below it, the same split as
  // in PreparedRestore.
  std::vector<std::string> argv = {
      "docker",           "start",        "--checkpoint", checkpoint.name,
      "--checkpoint-dir", checkpoint.dir, container_id};
  auto start_from_dir = [ctx, tools, argv] { return runTool(ctx, tools, argv); };
  auto run = co_await core::offload(*settings_.blocking, std::move(start_from_dir));
  if (!run) co_return core::fail(run.error().wrap("docker start --checkpoint"));
  if (run->exit_code == 0) co_return core::ok();

  // Engines since 17.x refuse a custom checkpoint folder on start; they restore only from
  // their own folder for the container, so the checkpoint goes there.
  if (run->stdout_text.find(kCustomDirRefused) == std::string::npos) {
    co_return core::failf(core::Errc::kUnknown, "docker start --checkpoint: {}: {}", exitText(*run),
                          trimmedOutput(*run));
  }
  auto installed = co_await installInEngineFolder(ctx, container_id, checkpoint);
  if (!installed) {
    co_return core::fail(installed.error().wrap("install checkpoint in the engine folder"));
  }
  // The same command without --checkpoint-dir, which makes the engine look in its own folder.
  // Reusing argv is fine because the first closure holds a copy.
  argv = {"docker", "start", "--checkpoint", checkpoint.name, container_id};
  auto start_from_engine = [ctx, tools, argv] { return runTool(ctx, tools, argv); };
  run = co_await core::offload(*settings_.blocking, std::move(start_from_engine));
  if (!run) co_return core::fail(run.error().wrap("docker start --checkpoint"));
  if (run->exit_code != 0) {
    co_return core::failf(core::Errc::kUnknown, "docker start --checkpoint: {}: {}", exitText(*run),
                          trimmedOutput(*run));
  }
  co_return core::ok();
}

// Resumes the CUDA state of the container's process, found by its PID, so the container must have
// been started from the checkpoint before this call.
asio::awaitable<core::Result<void>> Checkpointer::restoreGpuState(core::Context ctx,
                                                                  std::string container_id) const {
  auto pid = co_await containerPid(ctx, container_id);
  if (!pid) co_return core::fail(pid.error());
  const ToolSettings tools = settings_.tools;
  const log::Logger logger = settings_.logger;
  const int p = *pid;
  auto resume = [ctx, tools, logger, p] { return cudaRestore(ctx, tools, logger, p); };
  co_return co_await core::offload(*settings_.blocking, std::move(resume));
}

namespace {

// Adapts Checkpointer to the interface the docker side calls, moving arguments and results across.
// The calls are coroutines that read c_ through this object, so it must stay alive until they
// finish.
class CheckpointRestoreSupport final : public docker::RestoreSupport {
 public:
  explicit CheckpointRestoreSupport(std::shared_ptr<const Checkpointer> c) : c_(std::move(c)) {}

  asio::awaitable<core::Result<Prepared>> prepareRestore(core::Context ctx, std::string uri,
                                                         std::string job_id,
                                                         std::string expected_sha256) override {
    std::optional<std::string> expected;
    // The interface marks "no digest" with an empty string. Passed on as a value, it would be
    // compared in fetch and match no bundle.
    if (!expected_sha256.empty()) expected = std::move(expected_sha256);
    auto prepared = co_await c_->prepareRestore(std::move(ctx), std::move(uri), std::move(job_id),
                                                std::move(expected));
    if (!prepared) co_return core::fail(prepared.error());
    co_return Prepared{std::move(prepared->dir), std::move(prepared->name)};
  }

  asio::awaitable<core::Result<void>> restoreContainer(core::Context ctx, std::string container_id,
                                                       Prepared checkpoint) override {
    // A named value: a braced temporary inside co_await is destroyed twice by g++ 12.
    PreparedRestore prepared{std::move(checkpoint.dir), std::move(checkpoint.name)};
    co_return co_await c_->restoreContainer(std::move(ctx), std::move(container_id),
                                            std::move(prepared));
  }

  asio::awaitable<core::Result<void>> restoreGpuState(core::Context ctx,
                                                      std::string container_id) override {
    co_return co_await c_->restoreGpuState(std::move(ctx), std::move(container_id));
  }

 private:
  std::shared_ptr<const Checkpointer> c_;
};

}  // namespace

// The only way to get the adapter from outside, as its class is local to this source. It shares
// ownership of the checkpointer.
std::shared_ptr<docker::RestoreSupport> makeRestoreSupport(
    std::shared_ptr<const Checkpointer> checkpointer) {
  return std::make_shared<CheckpointRestoreSupport>(std::move(checkpointer));
}

}  // namespace agent::checkpoint
