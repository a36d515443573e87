/*
 * Checks the job lease store, first its rules for empty values and replacement, then its use from
 * several threads. The store is shared by the whole process, so each test keeps to its own job
 * IDs.
 */
#include "client/job_lease.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::client {
namespace {

TEST(JobLeaseTest, RemembersNonEmptyLeasesAndReplacesThem) {
  EXPECT_EQ(lookupJobLease("lease-test-unknown"), "");

  rememberJobLease("lease-test-a", "L1");
  EXPECT_EQ(lookupJobLease("lease-test-a"), "L1");
  rememberJobLease("lease-test-a", "");  // an empty lease is ignored
  EXPECT_EQ(lookupJobLease("lease-test-a"), "L1");
  rememberJobLease("lease-test-a", "L2");
  EXPECT_EQ(lookupJobLease("lease-test-a"), "L2");

  rememberJobLease("", "L3");  // no job: nothing remembered
  EXPECT_EQ(lookupJobLease(""), "");
}

TEST(JobLeaseTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kJobs = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kJobs; ++i) {
        const std::string id = "lease-conc-" + std::to_string(i);
        // The threads all write the same 200 IDs, so a read may return another thread's lease.
        // Only the "lease-" prefix is certain, and an empty result would mean that a write was
        // lost.
        rememberJobLease(id, "lease-" + std::to_string(t));
        const std::string seen = lookupJobLease(id);
        EXPECT_EQ(seen.rfind("lease-", 0), 0u);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_FALSE(lookupJobLease("lease-conc-" + std::to_string(i)).empty());
  }
}

}  // namespace
}  // namespace agent::client
