#pragma once

// The local model cache: where artifacts, their pieces and their unpacked trees live, how an
// artifact's packing is recognised, and the unpacking of archive artifacts.
//
// Layout under the cache root, for an artifact A (one safe path component):
//   A/artifact.bin          the assembled artifact
//   A/.pieces-A/piece-%06d.bin   its pieces
//   A/extracted/            the unpacked archive (archive artifacts)
//   A/piece-%06d.bin        a second place the piece server looks for a piece
//
// Downloads, assembly and extraction of one artifact are serialised by ArtifactLocks.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::modelp2p {

inline constexpr std::string_view kPackSingle = "single";
inline constexpr std::string_view kPackDir = "dir";
inline constexpr std::string_view kPackTar = "tar";
inline constexpr std::string_view kPackTarGz = "tar_gz";

inline constexpr std::string_view kArtifactFileName = "artifact.bin";
inline constexpr std::string_view kExtractedDirName = "extracted";

// The process-wide cache root (trimmed); "data/model-cache" until set. Thread-safe.
void setCacheRoot(std::string_view root);
std::string cacheRoot();
std::filesystem::path defaultCacheDir(std::string_view artifact_id);
std::filesystem::path defaultArtifactPath(std::string_view artifact_id);
std::filesystem::path piecesDir(std::string_view artifact_id);
std::filesystem::path extractedCacheDir(std::string_view artifact_id);

bool isArchivePackFormat(std::string_view format);

// "dir" for a directory; for a file: gzip magic -> "tar_gz", "ustar" at offset 257 -> "tar",
// else by name (".tar.gz"/".tgz" -> "tar_gz", ".tar" -> "tar"), else "single". Stat and read
// errors are returned.
[[nodiscard]] core::Result<std::string> detectPackFormat(const std::filesystem::path& path);

// The detected format whatever the hint says; the trimmed hint when detection fails, unless
// it is empty (then the detection error).
[[nodiscard]] core::Result<std::string> resolvePackFormat(std::string_view hint,
                                                          const std::filesystem::path& path);

// Unpacks an archive artifact into extract_dir. A filled extract_dir is reused as it is. The
// archive is unpacked into a private temporary sibling that is renamed to extract_dir only
// when the whole archive was unpacked, so an interrupted unpacking is never taken for a
// complete one. Entries are kept inside the destination (a leading "/" never escapes), files
// get (mode & 0777) | 0600, directories | 0700 (parents made for files: 0755), owners are
// not restored, links and devices are skipped. Blocking.
// Errors: "not an archive format: %s", the unpacker's errors ("invalid tar entry: %q", ...).
[[nodiscard]] core::Result<void> materializeExtractedDir(const std::filesystem::path& artifact,
                                                         const std::filesystem::path& extract_dir,
                                                         std::string_view format);

// True when the directory exists and holds at least one entry.
bool dirHasEntries(const std::filesystem::path& dir);

// One holder per artifact at a time. Process-wide; thread-safe.
class ArtifactLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(ArtifactLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->release(id_);
    }

   private:
    ArtifactLocks* owner_ = nullptr;
    std::string id_;
  };

  static ArtifactLocks& global();

  // Waits (polling every 50 ms) until the artifact is free, then holds it; the context's
  // error when it ends first.
  [[nodiscard]] boost::asio::awaitable<core::Result<Guard>> acquire(core::Context ctx,
                                                                    std::string artifact_id);
  bool tryAcquire(const std::string& artifact_id);
  void release(const std::string& artifact_id);

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

}  // namespace agent::modelp2p
