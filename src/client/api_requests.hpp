#pragma once

// Request bodies, queries and error values of the platform's agent API (pure functions used
// by Client; exposed for tests and tools).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.hpp"

namespace agent::client {

// Bodies built from a key-value map are sent with every object's keys in byte order
// (core::json::canonical); records keep their declared order (core::json::serialize).

// Job status body: job_id, status, job_lease when `lease` is non-empty, error_message and
// phase_detail when non-empty, reason when the connection info has a "reason" key (its value,
// of whatever type, moves to the top level), connection_info with the remaining keys only
// when at least one remains.
[[nodiscard]] boost::json::object jobStatusBody(std::string_view job_id, std::string_view status,
                                                std::string_view lease,
                                                std::string_view error_message,
                                                std::string_view phase_detail,
                                                const boost::json::object& connection_info);

// Model cache report: artifact_id, completed_pieces (null when none), relay_url, and phase
// when non-empty.
[[nodiscard]] boost::json::object modelCacheReportBody(
    std::string_view artifact_id, const std::vector<std::int64_t>& completed_pieces,
    std::string_view relay_url, std::string_view phase);

// Batch progress: instance_id, batch_job_id, completed and failed when given, status when
// non-empty.
[[nodiscard]] boost::json::object batchProgressBody(std::string_view instance_id,
                                                    std::string_view batch_job_id,
                                                    std::optional<std::int64_t> completed,
                                                    std::optional<std::int64_t> failed,
                                                    std::string_view status);

// Form-encoded query of the release check, keys in byte order: channel, client_id (only when
// `host_id` is non-empty), component ("host_agent"), current_version, platform.
[[nodiscard]] std::string releaseCheckQuery(std::string_view channel, std::string_view platform,
                                            std::string_view current_version,
                                            std::string_view host_id);

// Longest part of an error answer's body carried in the error text.
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;

// The error of an answer with status >= 400: "<METHOD> <path>: <status> <body>", the path
// without its query string, the body cut to kMaxErrorBodyBytes on a UTF-8 boundary.
// Errc::kRejectedCredentials for 401, Errc::kHttpStatus otherwise.
[[nodiscard]] core::Error httpStatusError(std::string_view method, std::string_view path,
                                          int status, std::string_view body);

// The code of a job status report the platform answered with `status` >= 400: 401
// kRejectedCredentials; a refusal the same report can never overcome (404 kNotFound, 409
// kConflict, other 4xx kInvalidArgument); kHttpStatus for 408, 429 and 5xx, which a later
// attempt may get through.
core::Errc reportRefusalErrc(int status);

// The error code for an answer status >= 400.
[[nodiscard]] core::Errc httpStatusErrc(int status);

}  // namespace agent::client
