#pragma once

#include <string>
#include <string_view>

namespace agent::client {

// Process-wide memory of the lease the platform gave each job, echoed in every status report
// of that job. Thread-safe; entries are never pruned.

// Remembers `lease` for `job_id` when both are non-empty; a later lease replaces the earlier.
void rememberJobLease(std::string_view job_id, std::string_view lease);

// The remembered lease of `job_id`, or an empty text when none was remembered.
[[nodiscard]] std::string lookupJobLease(std::string_view job_id);

}  // namespace agent::client
