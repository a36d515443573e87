/*
 * Keeps one process-wide map from job ID to lease behind a reader-writer lock: remembering takes
 * it exclusively, lookups share it.
 */
#include "client/job_lease.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace agent::client {
namespace {

struct LeaseTable {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> leases;
};

LeaseTable& table() {
  static LeaseTable* instance = new LeaseTable();  // never destroyed: used from any thread
  return *instance;
}

}  // namespace

void rememberJobLease(std::string_view job_id, std::string_view lease) {
  if (job_id.empty() || lease.empty()) return;
  LeaseTable& t = table();
  std::unique_lock lock(t.mu);
  auto it = t.leases.find(job_id);
  if (it == t.leases.end()) {
    t.leases.emplace(std::string(job_id), std::string(lease));
  } else {
    it->second.assign(lease);
  }
}

// Returns a copy made under the shared lock, so the text stays valid when another thread replaces
// the lease.
std::string lookupJobLease(std::string_view job_id) {
  LeaseTable& t = table();
  std::shared_lock lock(t.mu);
  auto it = t.leases.find(job_id);
  return it == t.leases.end() ? std::string() : it->second;
}

}  // namespace agent::client
