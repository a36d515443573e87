#include "netpolicy/relay_ports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace agent::netpolicy {
namespace {

TEST(RelayPortRegistryTest, DynamicPortAllowedOnlyWhileRegistered) {
  RelayPortRegistry registry;
  EXPECT_FALSE(registry.isAllowed(8080));
  auto release = registry.registerPort(8080);
  ASSERT_TRUE(release.has_value()) << release.error().message();
  EXPECT_TRUE(registry.isAllowed(8080));
  EXPECT_FALSE(registry.isAllowed(8081));
  (*release)();
  EXPECT_FALSE(registry.isAllowed(8080));
  EXPECT_EQ(registry.registrations(8080), 0U);
}

TEST(RelayPortRegistryTest, FixedPortsAreAlwaysAllowedAndRangeIsChecked) {
  RelayPortRegistry registry;
  for (const std::int64_t port : {8000, 6006, 7681, 7860, 8888, 8889, 11434, 5000}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(registry.isAllowed(port));
  }
  for (const std::int64_t port : {0L, -1L, 65536L, 65536L + 8000L, 80L, 8765L, 22L}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(registry.isAllowed(port));
  }
  // Registering and releasing a fixed port never takes it away.
  auto release = registry.registerPort(8000);
  ASSERT_TRUE(release.has_value());
  (*release)();
  EXPECT_TRUE(registry.isAllowed(8000));
}

TEST(RelayPortRegistryTest, RegisteringAnInvalidPortFailsWithThePort) {
  RelayPortRegistry registry;
  for (const std::int64_t port : {0L, -5L, 65536L, 70000L}) {
    SCOPED_TRACE(port);
    auto release = registry.registerPort(port);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().code(), core::Errc::kInvalidArgument);
    EXPECT_EQ(release.error().message(), "invalid relay port " + std::to_string(port));
  }
  auto edge = registry.registerPort(65535);
  ASSERT_TRUE(edge.has_value());
  EXPECT_TRUE(registry.isAllowed(65535));
  auto low = registry.registerPort(1);
  ASSERT_TRUE(low.has_value());
  EXPECT_TRUE(registry.isAllowed(1));
}

TEST(RelayPortRegistryTest, CountsReferencesAndReleasesEachRegistrationOnce) {
  RelayPortRegistry registry;
  auto first = registry.registerPort(9100);
  auto second = registry.registerPort(9100);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(registry.registrations(9100), 2U);

  // The first release function called twice, and a copy of it, count as one release.
  RelayPortRelease copy = *first;
  (*first)();
  (*first)();
  copy();
  EXPECT_EQ(registry.registrations(9100), 1U);
  EXPECT_TRUE(registry.isAllowed(9100)) << "the second registrant still holds the port";

  (*second)();
  EXPECT_EQ(registry.registrations(9100), 0U);
  EXPECT_FALSE(registry.isAllowed(9100));

  // A fresh registration after full release works again, and the stale functions stay inert.
  auto third = registry.registerPort(9100);
  ASSERT_TRUE(third.has_value());
  (*first)();
  (*second)();
  EXPECT_TRUE(registry.isAllowed(9100));
  (*third)();
  EXPECT_FALSE(registry.isAllowed(9100));
}

TEST(RelayPortRegistryTest, ReleaseAfterTheRegistryIsGoneIsHarmless) {
  RelayPortRelease release;
  {
    RelayPortRegistry registry;
    auto r = registry.registerPort(9200);
    ASSERT_TRUE(r.has_value());
    release = *r;
  }
  release();  // must neither crash nor touch freed memory (checked under ASan)
  release();
}

TEST(RelayPortRegistryTest, InstancesAreIndependentOfTheProcessWideRegistry) {
  RelayPortRegistry registry;
  auto local = registry.registerPort(9300);
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(isAllowedRelayLocalPort(9300));

  auto global = registerRelayLocalPort(9300);
  ASSERT_TRUE(global.has_value());
  EXPECT_TRUE(isAllowedRelayLocalPort(9300));
  EXPECT_EQ(&relayPortRegistry(), &relayPortRegistry());
  (*global)();
  EXPECT_FALSE(isAllowedRelayLocalPort(9300));
  EXPECT_TRUE(registry.isAllowed(9300));
  (*local)();

  auto bad = registerRelayLocalPort(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid relay port 0");
  EXPECT_TRUE(isAllowedRelayLocalPort(7681));
}

// Many threads register and release the same ports while one long-lived registration holds a
// port: that port must stay allowed at every moment, and everything must be gone at the end.
TEST(RelayPortRegistryTest, ConcurrentRegisterAndReleaseKeepCountsExact) {
  RelayPortRegistry registry;
  constexpr std::int64_t kHeld = 20000;
  constexpr std::int64_t kChurnBase = 20001;
  constexpr int kChurnPorts = 4;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;

  auto held = registry.registerPort(kHeld);
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> start{false};
  std::atomic<int> failures{0};
  std::atomic<int> held_misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!start.load()) std::this_thread::yield();
      std::vector<RelayPortRelease> mine;
      for (int i = 0; i < kRounds; ++i) {
        const std::int64_t port = (i % 3 == 0) ? kHeld : kChurnBase + (i + t) % kChurnPorts;
        auto release = registry.registerPort(port);
        if (!release) {
          failures.fetch_add(1);
          continue;
        }
        if (!registry.isAllowed(port)) failures.fetch_add(1);
        mine.push_back(std::move(*release));
        // Release in bursts, some twice, so releases interleave with other threads' registers.
        if (mine.size() >= 5) {
          for (auto& fn : mine) {
            fn();
            fn();
          }
          mine.clear();
        }
        if (!registry.isAllowed(kHeld)) held_misses.fetch_add(1);
      }
      for (auto& fn : mine) fn();
    });
  }
  // A reader that only looks, concurrently with the writers.
  threads.emplace_back([&] {
    while (!start.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds * 2; ++i) {
      if (!registry.isAllowed(kHeld)) held_misses.fetch_add(1);
    }
  });
  start.store(true);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(held_misses.load(), 0);
  EXPECT_EQ(registry.registrations(kHeld), 1U);
  for (int i = 0; i < kChurnPorts; ++i) {
    SCOPED_TRACE(kChurnBase + i);
    EXPECT_EQ(registry.registrations(kChurnBase + i), 0U);
    EXPECT_FALSE(registry.isAllowed(kChurnBase + i));
  }
  (*held)();
  EXPECT_FALSE(registry.isAllowed(kHeld));
}

}  // namespace
}  // namespace agent::netpolicy
