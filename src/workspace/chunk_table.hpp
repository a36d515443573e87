#pragma once

// Pending chunked uploads of every sync server in the process.
//
// A client uploads a large file as chunks (offset, bytes) of a declared total size, in any
// order and possibly several at once. Each upload owns one temporary file in the sync work
// folder; each chunk is written into its range through a handle of its own. The table
// records which ranges arrived, and the upload is handed over for finalising exactly once:
// when [0, total) is covered and no chunk is being written any more. A file with holes never
// reaches the container.
//
// Entries are keyed by job ID, NUL, and the client's path as sent. They leave the table when
// finalised, when a chunk declares another total (the upload starts over), or when the server
// that created them stops (their files are deleted then too).
//
// Thread-safe: one mutex guards the table and is held only for look-ups and updates, never
// during file or engine I/O (file removals excepted, which do not block on the network).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace agent::workspace {

// Disjoint, merged half-open byte ranges.
class RangeSet {
 public:
  // Adds [start, end); empty ranges are ignored. Touching or overlapping ranges merge.
  void add(std::uint64_t start, std::uint64_t end);
  // The number of ranges add(start, end) would leave.
  std::size_t countAfterAdd(std::uint64_t start, std::uint64_t end) const;
  // Bytes covered.
  std::uint64_t covered() const { return covered_; }
  // True when [0, total) is covered.
  bool coversPrefix(std::uint64_t total) const;
  std::size_t count() const { return ranges_.size(); }
  const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end
  std::uint64_t covered_ = 0;
};

struct ChunkStatus {
  bool complete = false;
  std::uint64_t received = 0;  // bytes covered so far
  std::uint64_t total = 0;
};

class ChunkTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Disjoint ranges one upload may hold before further scattered chunks are refused.
  static constexpr std::size_t kMaxRanges = 4096;

  ChunkTable() = default;
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;
  ~ChunkTable();

  // The process-wide table shared by all sync servers.
  static ChunkTable& global();

  static std::string key(std::string_view job_id, std::string_view path);

  // The upload's state when its declared total equals `total`; otherwise
  // {complete false, received 0, total}.
  ChunkStatus status(std::string_view job_id, std::string_view path, std::uint64_t total) const;

  enum class ClaimOutcome {
    kOk,
    kTotalMismatch,  // another total was declared before: the upload was discarded
    kFinalizing,     // the upload is being handed to the container right now
    kTempFile,       // no temporary file could be created
    kClosed,         // a new upload for an owner that is not open (its server stopped)
  };
  struct Claim {
    ClaimOutcome outcome = ClaimOutcome::kOk;
    std::uint64_t upload_id = 0;
    std::string temp_path;
  };
  // Announces one chunk about to be written: finds the upload (or creates it with a new
  // temporary file in work_dir, owned by `owner`) and counts the chunk as in flight. Every
  // kOk claim is ended by exactly one record() or abandon().
  Claim claim(std::string_view job_id, std::string_view path, std::uint64_t total,
              std::uint64_t owner, const std::string& work_dir);

  enum class RecordOutcome {
    kPending,        // recorded; the upload is not complete (or other chunks are in flight)
    kFinalize,       // recorded, and the caller must finalise the upload now
    kGone,           // the upload was discarded meanwhile; nothing recorded
    kTooManyRanges,  // recording would split the upload into more than kMaxRanges pieces
  };
  // Records [offset, end) as written and ends the claim.
  RecordOutcome record(std::string_view job_id, std::string_view path, std::uint64_t upload_id,
                       std::uint64_t offset, std::uint64_t end);
  // Ends a claim whose chunk was not written. An upload that holds nothing afterwards is
  // dropped with its file. One that is complete stays so: the chunk the client sends again
  // finalises it.
  void abandon(std::string_view job_id, std::string_view path, std::uint64_t upload_id);

  // Ends a finalising started by kFinalize: on success the entry and its file go; on failure
  // the entry stays complete, so the next chunk of the upload finalises again.
  void finalized(std::string_view job_id, std::string_view path, std::uint64_t upload_id,
                 bool success);

  // Opens an owner (a server): only open owners start new uploads.
  void openOwner(std::uint64_t owner);
  // Closes the owner and drops every upload it created, deleting their files. Returns how many.
  std::size_t dropOwner(std::uint64_t owner);

  std::size_t size() const;

 private:
  struct Upload {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::string temp_path;
    std::uint64_t total = 0;
    RangeSet ranges;
    std::uint64_t highest_end = 0;
    Clock::time_point updated;
    int writers = 0;
    bool finalizing = false;
  };

  // Under mu_: whether the upload should be finalised now, and marks it so.
  static bool takeFinalize(Upload& u);

  mutable std::mutex mu_;
  std::map<std::string, Upload, std::less<>> uploads_;
  std::set<std::uint64_t> open_owners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace agent::workspace
