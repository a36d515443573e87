/*
 * Checks how upload chunks that arrive in any order are merged into ranges and when an upload
 * counts as complete. A writer first claims a place in the upload, which yields an upload id and a
 * temporary file, then reports its range with record or gives up with abandon. The record that
 * finds every byte covered and no other claim open is told to finalise, and finalized reports how
 * that went. Owners must be opened before they claim, and dropping one removes its uploads and
 * files.
 */
#include "workspace/chunk_table.hpp"

#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/workspace/sync_test_support.hpp"

namespace agent::workspace {
namespace {

namespace fs = std::filesystem;
using Outcome = ChunkTable::RecordOutcome;

// The steps build on one another, so each row gives the state after all rows up to it. The ranges
// are half open, and touching ones merge: [10,20) and [20,25) become [10,25).
TEST(RangeSet, MergesTouchingAndOverlappingRanges) {
  struct Step {
    std::uint64_t start, end;
    std::size_t ranges;
    std::uint64_t covered;
  };
  const std::vector<Step> steps = {
      {10, 20, 1, 10},  // [10,20)
      {30, 40, 2, 20},  // [10,20) [30,40)
      {20, 25, 2, 25},  // touches the first: [10,25) [30,40)
      {5, 5, 2, 25},    // empty: ignored
      {22, 35, 1, 30},  // bridges both: [10,40)
      {0, 10, 1, 40},   // [0,40)
      {12, 18, 1, 40},  // inside: nothing new
      {50, 60, 2, 50},
  };
  RangeSet set;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "[" << s.start << "," << s.end << ")");
    // Asked before the add, so the prediction must match the count that add then produces, without
    // changing the set.
    EXPECT_EQ(set.countAfterAdd(s.start, s.end), s.ranges);
    set.add(s.start, s.end);
    EXPECT_EQ(set.count(), s.ranges);
    EXPECT_EQ(set.covered(), s.covered);
  }
  EXPECT_TRUE(set.coversPrefix(40));
  // The set is now [0,40) and [50,60). It covers 50 bytes in total, yet the run from zero stops at
  // 40, so a byte count alone cannot prove that a prefix is complete.
  EXPECT_FALSE(set.coversPrefix(41));
}

class ChunkTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable, named string.
    std::string tmpl = (fs::temp_directory_path() / "h7-chunks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    table_.openOwner(kOwner);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ChunkTable::Claim claim(std::uint64_t total, const std::string& path = "big.bin",
                          const std::string& job = "job-1") {
    return table_.claim(job, path, total, kOwner, dir_.string());
  }
  // One whole chunk: claimed and recorded at once.
  Outcome put(std::uint64_t offset, std::uint64_t end, std::uint64_t total,
              const std::string& path = "big.bin") {
    auto c = claim(total, path);
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(c.outcome, ChunkTable::ClaimOutcome::kOk);
    return table_.record("job-1", path, c.upload_id, offset, end);
  }

  std::size_t chunkFilesLeft() const { return testing::chunkFilesIn(dir_); }

  static constexpr std::uint64_t kOwner = 7;
  fs::path dir_;
  ChunkTable table_;
};

TEST_F(ChunkTableTest, OutOfOrderAndOverlappingChunksFinaliseOnceCovered) {
  EXPECT_EQ(put(16, 20, 20), Outcome::kPending);  // the final chunk first
  EXPECT_EQ(put(0, 10, 20), Outcome::kPending);
  EXPECT_EQ(put(4, 12, 20), Outcome::kPending);  // overlaps
  auto st = table_.status("job-1", "big.bin", 20);
  EXPECT_FALSE(st.complete);
  // Overlapping bytes count once: [0,10) and [4,12) give 12, plus 4 from [16,20), makes 16,
  // although 22 bytes were sent.
  EXPECT_EQ(st.received, 16u);
  EXPECT_EQ(put(12, 16, 20), Outcome::kFinalize);
  st = table_.status("job-1", "big.bin", 20);
  EXPECT_TRUE(st.complete);
  EXPECT_EQ(st.received, 20u);
}

TEST_F(ChunkTableTest, AGapNeverFinalises) {
  EXPECT_EQ(put(0, 4, 10), Outcome::kPending);
  EXPECT_EQ(put(6, 10, 10), Outcome::kPending);  // ends at the total, but [4,6) is missing
  EXPECT_EQ(put(6, 10, 10), Outcome::kPending);  // the final chunk again
  EXPECT_FALSE(table_.status("job-1", "big.bin", 10).complete);
  EXPECT_EQ(put(4, 6, 10), Outcome::kFinalize);
}

// A claim with a different total is refused and also throws away what was there, file included.
// The next claim with the new total then starts from nothing.
TEST_F(ChunkTableTest, AnotherTotalDiscardsTheUploadAndItsFile) {
  auto first = claim(10);
  ASSERT_EQ(first.outcome, ChunkTable::ClaimOutcome::kOk);
  EXPECT_EQ(table_.record("job-1", "big.bin", first.upload_id, 0, 4), Outcome::kPending);
  ASSERT_TRUE(fs::exists(first.temp_path));
  EXPECT_EQ(claim(12).outcome, ChunkTable::ClaimOutcome::kTotalMismatch);
  EXPECT_FALSE(fs::exists(first.temp_path));
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(table_.status("job-1", "big.bin", 10).received, 0u);
  // The upload starts over with the new total.
  EXPECT_EQ(put(0, 12, 12), Outcome::kFinalize);
}

TEST_F(ChunkTableTest, StatusOfAnotherTotalOrPathIsEmpty) {
  EXPECT_EQ(put(0, 4, 10), Outcome::kPending);
  const auto other_total = table_.status("job-1", "big.bin", 11);
  EXPECT_FALSE(other_total.complete);
  EXPECT_EQ(other_total.received, 0u);
  // The answer repeats the total that was asked for, not the 10 of the stored upload.
  EXPECT_EQ(other_total.total, 11u);
  EXPECT_EQ(table_.status("job-2", "big.bin", 10).received, 0u);
  EXPECT_EQ(table_.status("job-1", "/big.bin", 10).received, 0u);  // the path as sent is the key
}

TEST_F(ChunkTableTest, FinalisingWaitsForChunksInFlightAndHappensOnce) {
  auto a = claim(10);
  auto b = claim(10);  // a retry of an overlapping range, still being written
  // All ten bytes are covered here, but the claim of b is still open and its writer may be
  // touching the file, so finalising has to wait.
  EXPECT_EQ(table_.record("job-1", "big.bin", a.upload_id, 0, 10), Outcome::kPending);
  // This range adds no new bytes; it finalises because it closes the last open claim.
  EXPECT_EQ(table_.record("job-1", "big.bin", b.upload_id, 0, 5), Outcome::kFinalize);
  // While it is finalised no chunk may touch the file.
  EXPECT_EQ(claim(10).outcome, ChunkTable::ClaimOutcome::kFinalizing);
  // A failed finalise keeps the complete upload; the next chunk finalises again.
  table_.finalized("job-1", "big.bin", b.upload_id, false);
  EXPECT_TRUE(table_.status("job-1", "big.bin", 10).complete);
  EXPECT_EQ(put(9, 10, 10), Outcome::kFinalize);
  // The id obtained by b still settles the upload after a later claim finalised it, so the id
  // stands for the upload and not for one claim.
  table_.finalized("job-1", "big.bin", b.upload_id, true);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(chunkFilesLeft(), 0u);
}

// Giving up the only claim of an upload without data removes the entry and its file, so a failed
// first chunk does not linger.
TEST_F(ChunkTableTest, AnAbandonedFirstChunkLeavesNothing) {
  auto c = claim(10);
  table_.abandon("job-1", "big.bin", c.upload_id);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_FALSE(fs::exists(c.temp_path));
  // An abandoned chunk of an upload that holds data keeps the upload.
  EXPECT_EQ(put(0, 4, 10), Outcome::kPending);
  auto d = claim(10);
  table_.abandon("job-1", "big.bin", d.upload_id);
  EXPECT_EQ(table_.status("job-1", "big.bin", 10).received, 4u);
}

TEST_F(ChunkTableTest, DroppingTheOwnerDeletesItsFilesAndRefusesNewUploads) {
  EXPECT_EQ(put(0, 4, 10, "a"), Outcome::kPending);
  EXPECT_EQ(put(0, 4, 10, "b"), Outcome::kPending);
  table_.openOwner(8);
  auto other = table_.claim("job-1", "c", 10, 8, dir_.string());
  ASSERT_EQ(other.outcome, ChunkTable::ClaimOutcome::kOk);
  // Returns the number of uploads dropped, here "a" and "b".
  EXPECT_EQ(table_.dropOwner(kOwner), 2u);
  EXPECT_EQ(table_.size(), 1u);  // the other owner's upload stays
  EXPECT_EQ(chunkFilesLeft(), 1u);
  EXPECT_EQ(claim(10, "d").outcome, ChunkTable::ClaimOutcome::kClosed);
  // A chunk in flight when its upload was dropped learns it is gone.
  auto in_flight = table_.claim("job-1", "c", 10, 8, dir_.string());
  // The drop comes between claim and record, so the writer holds an id whose upload no longer
  // exists.
  table_.dropOwner(8);
  EXPECT_EQ(table_.record("job-1", "c", in_flight.upload_id, 0, 10), Outcome::kGone);
  EXPECT_EQ(chunkFilesLeft(), 0u);
}

TEST_F(ChunkTableTest, ScatteredChunksAreBounded) {
  // Large enough that the last byte, at 4 * kMaxRanges + 7, touches none of the scattered single
  // bytes, which end below 2 * kMaxRanges.
  const std::uint64_t total = 4 * ChunkTable::kMaxRanges + 8;
  for (std::uint64_t i = 0; i < ChunkTable::kMaxRanges; ++i) {
    ASSERT_EQ(put(2 * i, 2 * i + 1, total), Outcome::kPending);
  }
  EXPECT_EQ(put(total - 1, total, total), Outcome::kTooManyRanges);
  // A chunk that joins existing ranges is still welcome.
  EXPECT_EQ(put(1, 2, total), Outcome::kPending);
}

// Eight threads share 64 one-byte chunks by stride: thread 3 takes bytes 3, 11, 19 and so on up to
// 59. Whatever the interleaving, exactly one record may be told to finalise.
TEST_F(ChunkTableTest, ConcurrentChunksOfOneUploadFinaliseExactlyOnce) {
  constexpr int kChunks = 64;
  std::atomic<int> finalize{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kChunks; i += 8) {
        auto c = table_.claim("job-1", "big.bin", kChunks, kOwner, dir_.string());
        // A refused claim is skipped rather than retried; its byte would stay missing and the
        // count below would be 0, so the test still fails.
        if (c.outcome != ChunkTable::ClaimOutcome::kOk) continue;
        auto o = table_.record("job-1", "big.bin", c.upload_id, static_cast<std::uint64_t>(i),
                               static_cast<std::uint64_t>(i + 1));
        if (o == Outcome::kFinalize) finalize.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(finalize.load(), 1);
  EXPECT_TRUE(table_.status("job-1", "big.bin", kChunks).complete);
}

}  // namespace
}  // namespace agent::workspace
