/*
 * Builds the JSON bodies, the release query and the error values that Client uses to talk to the
 * platform. The body builders leave optional fields out instead of sending them empty, so the
 * receiver can tell "not given" from a value. Two mappings turn a status into an error code: a
 * coarse one, used by httpStatusError, and a finer one for job status reports. The functions hold
 * no state and do no input or output.
 */
#include "client/api_requests.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace agent::client {

namespace json = boost::json;

json::object jobStatusBody(std::string_view job_id, std::string_view status, std::string_view lease,
                           std::string_view error_message, std::string_view phase_detail,
                           const json::object& connection_info) {
  json::object body;
  body["job_id"] = job_id;
  body["status"] = status;
  if (!lease.empty()) body["job_lease"] = lease;
  if (!error_message.empty()) body["error_message"] = error_message;
  if (!phase_detail.empty()) body["phase_detail"] = phase_detail;
  // Collected apart so that the key can be dropped when nothing is left. {"reason": "r", "port":
  // 1} gives a top-level reason and a connection_info with port alone; with just a reason,
  // connection_info is not sent.
  json::object rest;
  for (const auto& member : connection_info) {
    if (member.key() == "reason") {
      body["reason"] = member.value();
    } else {
      rest[member.key()] = member.value();
    }
  }
  if (!rest.empty()) body["connection_info"] = std::move(rest);
  return body;
}

json::object modelCacheReportBody(std::string_view artifact_id,
                                  const std::vector<std::int64_t>& completed_pieces,
                                  std::string_view relay_url, std::string_view phase) {
  json::object body;
  body["artifact_id"] = artifact_id;
  // No pieces is sent as null, not as an empty array, and the key stays present either way.
  if (completed_pieces.empty()) {
    body["completed_pieces"] = nullptr;
  } else {
    json::array pieces;
    pieces.reserve(completed_pieces.size());
    for (std::int64_t index : completed_pieces) pieces.emplace_back(index);
    body["completed_pieces"] = std::move(pieces);
  }
  body["relay_url"] = relay_url;
  if (!phase.empty()) body["phase"] = phase;
  return body;
}

json::object batchProgressBody(std::string_view instance_id, std::string_view batch_job_id,
                               std::optional<std::int64_t> completed,
                               std::optional<std::int64_t> failed, std::string_view status) {
  json::object body;
  body["instance_id"] = instance_id;
  body["batch_job_id"] = batch_job_id;
  // The test is for presence, not for zero: a count of 0 is sent, an unset one is left out.
  if (completed) body["completed"] = *completed;
  if (failed) body["failed"] = *failed;
  if (!status.empty()) body["status"] = status;
  return body;
}

std::string releaseCheckQuery(std::string_view channel, std::string_view platform,
                              std::string_view current_version, std::string_view host_id) {
  // The values are escaped, so an "&" or "=" inside one cannot start another parameter. The append
  // order is the sorted key order and must be kept when a key is added.
  std::string query = "channel=" + core::escapeQueryValue(channel);
  if (!host_id.empty()) query += "&client_id=" + core::escapeQueryValue(host_id);
  query += "&component=host_agent";
  query += "&current_version=" + core::escapeQueryValue(current_version);
  query += "&platform=" + core::escapeQueryValue(platform);
  return query;
}

core::Errc httpStatusErrc(int status) {
  return status == 401 ? core::Errc::kRejectedCredentials : core::Errc::kHttpStatus;
}

// Expects a status of 400 or more, as anything else below 500 lands in the default branch too.
// There 422 gives kInvalidArgument and 503 gives kHttpStatus.
core::Errc reportRefusalErrc(int status) {
  switch (status) {
    case 401:
      return core::Errc::kRejectedCredentials;
    case 404:
      return core::Errc::kNotFound;
    case 409:
      return core::Errc::kConflict;
    case 408:
    case 429:
      return core::Errc::kHttpStatus;
    default:
      return status < 500 ? core::Errc::kInvalidArgument : core::Errc::kHttpStatus;
  }
}

core::Error httpStatusError(std::string_view method, std::string_view path, int status,
                            std::string_view body) {
  // Without a "?" find returns npos and substr keeps the whole path.
  const std::string_view bare_path = path.substr(0, path.find('?'));
  return core::Error(httpStatusErrc(status),
                     fmt::format("{} {}: {} {}", method, bare_path, status,
                                 core::truncateUtf8(body, kMaxErrorBodyBytes)));
}

}  // namespace agent::client
