#pragma once

// Tar archives for the engine's archive endpoints (copy to / from containers), built and read
// with libarchive: in memory for small payloads, streamed from host files for large ones.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine {

enum class TarEntryType { kFile, kDirectory, kSymlink, kOther };

struct TarEntry {
  std::string name;  // relative path with "/" separators ("bin/tool", "dir/")
  TarEntryType type = TarEntryType::kFile;
  std::uint32_t mode = 0644;  // permission bits
  std::string data;           // regular files
  std::string link_target;    // symlinks
  std::int64_t mtime = 0;     // seconds since the epoch
  std::int64_t size = 0;      // read: the declared size
};

// A POSIX (pax) tar of the entries, in order. Errc::kInvalidArgument for an empty name.
[[nodiscard]] core::Result<std::string> buildTar(const std::vector<TarEntry>& entries);

// A tar holding one regular file.
[[nodiscard]] core::Result<std::string> singleFileTar(std::string_view name, std::string_view data,
                                                      std::uint32_t mode);

struct ReadTarLimits {
  std::size_t max_entries = 100000;
  std::uint64_t max_total_bytes = 256ull * 1024 * 1024;  // sum of regular files' data
};

// Reads every entry of an (uncompressed) tar held in memory. Errors: Errc::kProtocol
// "read tar: …" for a damaged archive, Errc::kTooLarge "read tar: …" past a limit.
[[nodiscard]] core::Result<std::vector<TarEntry>> readTar(std::string_view tar,
                                                          ReadTarLimits limits = {});

// What tarHostPaths() puts in the archive: the host file or directory (directories with
// everything below them; symbolic links stored as links) under the given archive name.
struct HostTarItem {
  std::string host_path;
  std::string name;
};

// A streamed tar of host paths for Client::copyToContainerStream(): the archive is produced
// piece by piece while the upload runs (memory stays bounded by one 64 KiB read). A file that
// shrinks while it is read fails the upload (Errc::kIo "tar <path>: file changed while read");
// a missing path fails with Errc::kNotFound "tar <path>: …".
[[nodiscard]] core::Result<std::shared_ptr<BodySource>> tarHostPaths(
    std::vector<HostTarItem> items);

}  // namespace agent::docker::engine
