#pragma once

// Checkpoint bundles: a gzip-compressed tar of a checkpoint folder, and the safe unpacker
// that turns a bundle from another host back into a folder. A bundle is process state (code)
// from elsewhere: the unpacker keeps every entry inside the destination, never restores an
// owner, a set-id bit, a link or a device, and bounds entries and sizes before writing.
// Blocking: call these on the blocking-work pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::checkpoint {

struct BundleLimits {
  std::size_t max_entries = 100000;
  std::uint64_t max_file_bytes = 8589934592ULL;    // 8 GiB, declared size of one file
  std::uint64_t max_total_bytes = 68719476736ULL;  // 64 GiB, sum of declared file sizes
};

struct PackedBundle {
  std::uint64_t bytes = 0;  // size of the bundle file
  std::string sha256_hex;   // digest of the bundle file, computed while it was written
  std::size_t files = 0;    // regular files packed
};

// Packs every regular file below source_dir whose base name is not skip_name (at any depth)
// into dest_path, named by its path relative to source_dir with "/" separators, in lexical
// order, with its permission bits and modification time and no owner. Directories get no
// entries; links and other special files are left out. The bundle is complete only when this
// returns success: a walk, read or write error, or one while finishing the compressor, is
// returned, and the partial file is removed.
[[nodiscard]] core::Result<PackedBundle> packBundle(const std::filesystem::path& source_dir,
                                                    const std::filesystem::path& dest_path,
                                                    std::string_view skip_name);

// Unpacks a bundle into dest_dir (which must exist). Per entry, in order: the entry count,
// containment (the name joined to dest_dir as text and normalised must be dest_dir or lie
// below it; a leading "/" never escapes), then by type: regular files within the size limits
// are written with (mode & 0777) | 0600 and exactly their declared size; directories get
// (mode & 0777) | 0700; links, devices and FIFOs are skipped. Missing parents are made 0700.
// Errors: "checkpoint archive has too many entries", "invalid tar entry: %q",
// "checkpoint file %q exceeds %d bytes", "checkpoint archive exceeds %d uncompressed bytes",
// "checkpoint file %q size mismatch: expected %d got %d", open/read/write errors. Files
// written before a failing entry stay; the caller removes the folder.
[[nodiscard]] core::Result<void> extractBundle(const std::filesystem::path& archive_path,
                                               const std::filesystem::path& dest_dir,
                                               const BundleLimits& limits = {});

// The checkpoint name inside a restore folder: the first entry (in name order, skipping
// bundle.tar.gz and *.log) that is a directory or starts with "cp-"; else "cp-restore" when
// the folder holds a bare CRIU image set (pstree.img or pages-1.img). Errors:
// "read checkpoint dir: %w", "no checkpoint found in %s".
[[nodiscard]] core::Result<std::string> findCheckpointName(const std::filesystem::path& dir);

// The hex SHA-256 of a file. "hash <path>: <cause>".
[[nodiscard]] core::Result<std::string> fileSha256(const std::filesystem::path& path);

}  // namespace agent::checkpoint
