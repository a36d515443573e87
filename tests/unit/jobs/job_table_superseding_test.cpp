// Superseding claims of the job table: a newer job under the same in-flight key takes the key
// over from the running one, and only the latest owner's release frees it.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/job_table.hpp"

namespace agent::jobs {
namespace {

TEST(JobTableSuperseding, NewerJobTakesTheKeyOverAndOnlyTheLatestReleaseFreesIt) {
  JobTable table;
  std::vector<std::string> cancelled;
  auto canceller = [&cancelled](std::string who) {
    return [&cancelled, who] { cancelled.push_back(who); };
  };

  auto first = table.claimSuperseding("pull_model_p", "job-1", canceller("job-1"));
  ASSERT_TRUE(first);
  // The same job listed again is not restarted, and its running pull is left alone.
  EXPECT_FALSE(table.claimSuperseding("pull_model_p", "job-1", canceller("job-1 again")));
  EXPECT_TRUE(cancelled.empty());

  auto second = table.claimSuperseding("pull_model_p", "job-2", canceller("job-2"));
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_THAT(cancelled, ::testing::ElementsAre("job-1"));

  // The superseded pull ends afterwards: its release must not free the newer pull's key.
  table.release("pull_model_p", *first);
  EXPECT_TRUE(table.claimed("pull_model_p"));
  // A stop of the newer job reaches its pull through the table.
  EXPECT_THAT(table.cancelJob("job-2"), ::testing::ElementsAre("pull_model_p"));
  EXPECT_THAT(cancelled, ::testing::ElementsAre("job-1", "job-2"));
  EXPECT_TRUE(table.cancelJob("job-1").empty());

  table.release("pull_model_p", *second);
  EXPECT_FALSE(table.claimed("pull_model_p"));
  // A free key is claimed again without cancelling anything.
  auto third = table.claimSuperseding("pull_model_p", "job-1", canceller("job-1 later"));
  ASSERT_TRUE(third);
  EXPECT_EQ(cancelled.size(), 2u);
}

TEST(JobTableSuperseding, PlainClaimsAreNeverTakenOver) {
  JobTable table;
  int exec_cancelled = 0;
  ASSERT_TRUE(table.tryClaim("deploy_exec_d_n", "job-1", [&] { ++exec_cancelled; }));
  EXPECT_FALSE(table.claimSuperseding("deploy_exec_d_n", "job-2", [] {}));
  EXPECT_EQ(exec_cancelled, 0);
  // And a superseding claim blocks plain claims like any other.
  auto pull = table.claimSuperseding("pull_model_p", "job-3", [] {});
  ASSERT_TRUE(pull);
  EXPECT_FALSE(table.tryClaim("pull_model_p", "job-4"));
  table.release("deploy_exec_d_n");
  table.release("pull_model_p", *pull);
  EXPECT_EQ(table.claimedCount(), 0u);
}

TEST(JobTableSuperseding, CancelMayCallBackIntoTheTable) {
  // A superseded pull that notices its cancellation at once and gives its key back from
  // inside the cancel function: the table's lock is not held then, and the newer claim stays.
  JobTable table;
  std::optional<JobTable::ClaimToken> first;
  first = table.claimSuperseding("k", "job-1", [&] { table.release("k", *first); });
  ASSERT_TRUE(first);
  auto second = table.claimSuperseding("k", "job-2", [] {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(table.claimed("k"));
  table.release("k", *second);
  EXPECT_FALSE(table.claimed("k"));
}

}  // namespace
}  // namespace agent::jobs
