/*
 * Keeps the books for chunked uploads: which byte ranges have arrived, how many chunks are being
 * written, and when a temporary file may go. A chunk passes through claim, the caller's own write
 * to the temporary file, then record or abandon; a record that returns kFinalize must be followed
 * by finalized. The id handed out by claim ties later calls to that one upload, so calls for a
 * discarded upload change nothing. abandon, finalized and dropOwner take paths out under mu_ and
 * unlink them after releasing it.
 */
#include "workspace/chunk_table.hpp"

#include <unistd.h>

#include <iterator>

#include "workspace/work_dir.hpp"

namespace agent::workspace {

// ---------------------------------------------------------------------------------------------
// RangeSet

std::size_t RangeSet::countAfterAdd(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return ranges_.size();
  // Ranges that touch or overlap [start, end) merge into one.
  auto first = ranges_.upper_bound(start);
  // Only the range just before can reach start, as stored ranges never touch. With [0,10) and
  // [20,30) stored, adding [10,20) picks both: 2 - 2 + 1 leaves one range.
  if (first != ranges_.begin() && std::prev(first)->second >= start) --first;
  auto last = ranges_.upper_bound(end);
  const auto merged = static_cast<std::size_t>(std::distance(first, last));
  return ranges_.size() - merged + 1;
}

// Selects the same ranges as countAfterAdd and must stay in step with it, since record relies on
// that count. Adding [5,25) to [0,10) and [20,30) takes covered_ from 20 down to 0, then up to 30
// for the single range [0,30).
void RangeSet::add(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  auto first = ranges_.upper_bound(start);
  if (first != ranges_.begin() && std::prev(first)->second >= start) --first;
  auto last = ranges_.upper_bound(end);
  std::uint64_t new_start = start;
  std::uint64_t new_end = end;
  for (auto it = first; it != last; ++it) {
    new_start = std::min(new_start, it->first);
    new_end = std::max(new_end, it->second);
    covered_ -= it->second - it->first;
  }
  ranges_.erase(first, last);
  // The key is free: a range that started at new_start was among those just erased.
  ranges_.emplace(new_start, new_end);
  covered_ += new_end - new_start;
}

// Looking at the first range is enough, because adjoining ranges are merged: if it ends before
// total, there is a gap. A total of zero is covered without any range.
bool RangeSet::coversPrefix(std::uint64_t total) const {
  if (total == 0) return true;
  if (ranges_.empty()) return false;
  const auto& [start, end] = *ranges_.begin();
  return start == 0 && end >= total;
}

// ---------------------------------------------------------------------------------------------
// ChunkTable

ChunkTable::~ChunkTable() = default;

ChunkTable& ChunkTable::global() {
  // Never destroyed: servers may stop during process exit.
  static auto* table = new ChunkTable();
  return *table;
}

// The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" with "c" and
// "a" with "bc".
std::string ChunkTable::key(std::string_view job_id, std::string_view path) {
  std::string k;
  k.reserve(job_id.size() + 1 + path.size());
  k.append(job_id);
  k.push_back('\0');
  k.append(path);
  return k;
}

// Complete here means only that the bytes are covered; chunks may still be in flight or finalising
// under way.
ChunkStatus ChunkTable::status(std::string_view job_id, std::string_view path,
                               std::uint64_t total) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(key(job_id, path));
  if (it == uploads_.end() || it->second.total != total) return ChunkStatus{false, 0, total};
  const Upload& u = it->second;
  return ChunkStatus{u.ranges.coversPrefix(u.total), u.ranges.covered(), u.total};
}

ChunkTable::Claim ChunkTable::claim(std::string_view job_id, std::string_view path,
                                    std::uint64_t total, std::uint64_t owner,
                                    const std::string& work_dir) {
  const std::string k = key(job_id, path);
  std::string discarded;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(k);
    if (it != uploads_.end()) {
      Upload& u = it->second;
      if (u.total != total) {
        // Chunks still being written to the old upload find its id gone when they call record.
        // This claim fails too; the next one for the path starts afresh.
        discarded = std::move(u.temp_path);
        uploads_.erase(it);
      } else if (u.finalizing) {
        return Claim{ClaimOutcome::kFinalizing, 0, {}};
      } else {
        ++u.writers;
        u.updated = Clock::now();
        return Claim{ClaimOutcome::kOk, u.id, u.temp_path};
      }
    }
  }
  if (!discarded.empty()) {
    ::unlink(discarded.c_str());
    return Claim{ClaimOutcome::kTotalMismatch, 0, {}};
  }
  // A new upload: the file is made outside the lock, then entered unless another chunk of the
  // same upload got there first (then that one's file is used and ours removed).
  {
    std::lock_guard lock(mu_);
    if (!open_owners_.contains(owner)) return Claim{ClaimOutcome::kClosed, 0, {}};
  }
  auto file = createChunkFile(work_dir);
  if (!file) return Claim{ClaimOutcome::kTempFile, 0, {}};
  std::lock_guard lock(mu_);
  // Checked again because dropOwner may have run while the file was being made; an entry added
  // after that would not be dropped with its owner. Joining an existing upload needs no open
  // owner.
  if (!open_owners_.contains(owner) && !uploads_.contains(k)) {
    ::unlink(file->c_str());
    return Claim{ClaimOutcome::kClosed, 0, {}};
  }
  auto [it, inserted] = uploads_.try_emplace(k);
  Upload& u = it->second;
  if (inserted) {
    // Ids are not reused, so one from a discarded upload cannot match a newer upload under the
    // same key. Counting starts at 1, which leaves 0 for failed claims.
    u.id = next_id_++;
    u.owner = owner;
    u.temp_path = *file;
    u.total = total;
  } else {
    ::unlink(file->c_str());
    if (u.total != total) {
      // The other chunk declared another total: this one loses, as if it came second.
      return Claim{ClaimOutcome::kTotalMismatch, 0, {}};
    }
    if (u.finalizing) return Claim{ClaimOutcome::kFinalizing, 0, {}};
  }
  ++u.writers;
  u.updated = Clock::now();
  return Claim{ClaimOutcome::kOk, u.id, u.temp_path};
}

// Test and mark happen under one lock, so one caller alone gets true. With total 100 and two
// chunks in flight, recording [0,50) leaves a writer and returns false; recording [50,100) then
// returns true.
bool ChunkTable::takeFinalize(Upload& u) {
  if (u.writers > 0 || u.finalizing || !u.ranges.coversPrefix(u.total)) return false;
  u.finalizing = true;
  return true;
}

ChunkTable::RecordOutcome ChunkTable::record(std::string_view job_id, std::string_view path,
                                             std::uint64_t upload_id, std::uint64_t offset,
                                             std::uint64_t end) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(key(job_id, path));
  if (it == uploads_.end() || it->second.id != upload_id) return RecordOutcome::kGone;
  Upload& u = it->second;
  // The claim ends here even if the range is refused below, so a caller that gets kTooManyRanges
  // must not call abandon as well. With 4096 ranges held, a chunk touching none would make 4097
  // and is refused; one that touches a neighbour still fits.
  --u.writers;
  u.updated = Clock::now();
  if (u.ranges.countAfterAdd(offset, end) > kMaxRanges) return RecordOutcome::kTooManyRanges;
  u.ranges.add(offset, end);
  u.highest_end = std::max(u.highest_end, end);
  return takeFinalize(u) ? RecordOutcome::kFinalize : RecordOutcome::kPending;
}

void ChunkTable::abandon(std::string_view job_id, std::string_view path, std::uint64_t upload_id) {
  std::string remove;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(key(job_id, path));
    if (it == uploads_.end() || it->second.id != upload_id) return;
    Upload& u = it->second;
    --u.writers;
    u.updated = Clock::now();
    // The file goes only when no chunk is in flight and none was recorded; otherwise others still
    // need it.
    if (u.writers > 0 || u.ranges.count() > 0 || u.finalizing) return;
    remove = std::move(u.temp_path);
    uploads_.erase(it);
  }
  ::unlink(remove.c_str());
}

void ChunkTable::finalized(std::string_view job_id, std::string_view path, std::uint64_t upload_id,
                           bool success) {
  std::string remove;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(key(job_id, path));
    if (it == uploads_.end() || it->second.id != upload_id) return;
    if (!success) {
      // The ranges are kept, so claim admits chunks again and the next record, even of bytes
      // already held, can return kFinalize.
      it->second.finalizing = false;
      it->second.updated = Clock::now();
      return;
    }
    remove = std::move(it->second.temp_path);
    uploads_.erase(it);
  }
  ::unlink(remove.c_str());
}

void ChunkTable::openOwner(std::uint64_t owner) {
  std::lock_guard lock(mu_);
  open_owners_.insert(owner);
}

std::size_t ChunkTable::dropOwner(std::uint64_t owner) {
  std::vector<std::string> files;
  {
    std::lock_guard lock(mu_);
    // Closing the owner and removing its uploads under one lock leaves no gap in which a claim
    // could start a new upload for it.
    open_owners_.erase(owner);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (it->second.owner == owner) {
        files.push_back(std::move(it->second.temp_path));
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& f : files) ::unlink(f.c_str());
  return files.size();
}

std::size_t ChunkTable::size() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

}  // namespace agent::workspace
