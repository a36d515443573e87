#pragma once

// The checkpoint object store: an S3-compatible store reached with Signature Version 4 and
// path-style addressing over our own streamed HTTP exchange (http_stream.hpp). Created once
// from the checkpoint_storage settings; immutable afterwards, so one instance serves every
// task without locking.
//
// Uploads stream the file from disk with its size known in advance; files above the multipart
// threshold (64 MiB) go up in parts of at least 64 MiB, since a single PUT ends at 5 GiB.
// Downloads stream into the file; memory stays flat in the object size both ways. The secret
// key never leaves this object: it is neither logged nor put into an error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "checkpoint/http_stream.hpp"
#include "checkpoint/sigv4.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::checkpoint {

// The most one checkpoint object may hold (uploads, the size the store reports, and the bytes
// written by a download): 64 GiB.
inline constexpr std::uint64_t kMaxObjectBytes = 68719476736ULL;

struct StorageOptions {
  // Bound of the bucket check (and creation) at start: an unreachable store must not hold
  // the agent's start-up.
  std::chrono::milliseconds bucket_check_timeout{std::chrono::seconds(15)};
  // Files larger than this go up as multipart uploads.
  std::uint64_t multipart_threshold = 64ULL * 1024 * 1024;
  // Smallest part size (grown so that no upload needs more than 10,000 parts).
  std::uint64_t part_size = 64ULL * 1024 * 1024;
  // Parts sent at the same time, on connections of their own (1 or 2).
  int parallel_parts = 2;
  StreamOptions transport;
};

class Storage {
 public:
  // A disabled store when the endpoint or the bucket is empty (no error, no traffic).
  // Otherwise checks that the bucket exists and creates it in the region when it does not,
  // within bucket_check_timeout. Errors: "s3 client: invalid endpoint %q", "check bucket: %w",
  // "create bucket: %w" (the caller adds "checkpoint storage: ").
  [[nodiscard]] static boost::asio::awaitable<core::Result<std::shared_ptr<const Storage>>> create(
      config::CheckpointStorage settings, StorageOptions options = {});

  bool enabled() const { return enabled_; }
  const std::string& bucket() const { return bucket_; }

  // Uploads a local file under the key (one leading "/" removed) and returns
  // "s3://BUCKET/KEY". `sha256_hex`, when known, signs the body of a single PUT.
  // Errors: "storage not configured", "stat upload file: %w",
  // "checkpoint object exceeds 68719476736 bytes" (kTooLarge), "open upload file: %w",
  // "put object: %w".
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> uploadFile(
      core::Context ctx, std::string local_path, std::string object_key,
      std::optional<std::string> sha256_hex = std::nullopt) const;

  // Downloads an s3:// URI of this store's bucket into local_path. A failure after the file
  // was created deletes it. Errors: "storage not configured", parseS3Uri's errors,
  // "bucket mismatch: expected %q, got %q" (before any traffic), "stat object: %w",
  // "checkpoint object exceeds 68719476736 bytes", "mkdir download dir: %w",
  // "get object: %w", "create download file: %w", "write download file: %w",
  // "checkpoint object size mismatch: expected %d got %d", "close download file: %w".
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> downloadToFile(
      core::Context ctx, std::string uri, std::string local_path) const;

  struct ObjectInfo {
    std::uint64_t size = 0;
    std::string etag;
  };
  // The object's size and entity tag. "stat object: %w" (kNotFound for a missing object).
  [[nodiscard]] boost::asio::awaitable<core::Result<ObjectInfo>> statObject(core::Context ctx,
                                                                            std::string key) const;

  // Removes an object (tests and benchmarks clean up with it). "delete object: %w".
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> deleteObject(core::Context ctx,
                                                                        std::string key) const;

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

 private:
  Storage() = default;
  struct Call;
  [[nodiscard]] boost::asio::awaitable<core::Result<StreamAnswer>> send(
      core::Context ctx, const Call& call, HeadHandler on_head = {}, BodySink on_body = {}) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<bool>> bucketExists(core::Context ctx) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> createBucket(core::Context ctx) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> putSingle(
      core::Context ctx, const std::string& path, std::uint64_t size, const std::string& key,
      std::optional<std::string> sha256_hex) const;
  [[nodiscard]] boost::asio::awaitable<core::Result<void>> putMultipart(
      core::Context ctx, const std::string& path, std::uint64_t size, const std::string& key) const;
  // One part of a multipart upload; its entity tag.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> putPart(
      core::Context ctx, std::string path, std::string key, std::string upload_id,
      std::uint64_t part, std::uint64_t offset, std::uint64_t length) const;

  bool enabled_ = false;
  std::string bucket_;
  bool tls_ = false;
  std::string endpoint_;  // host[:port]
  sigv4::Credentials credentials_;
  StorageOptions options_;
};

// Whether a store exists and is enabled (a missing store counts as disabled).
inline bool storageEnabled(const std::shared_ptr<const Storage>& storage) {
  return storage && storage->enabled();
}

}  // namespace agent::checkpoint
