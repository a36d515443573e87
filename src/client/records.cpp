#include "client/records.hpp"

#include <boost/json/string.hpp>

namespace agent::client {
namespace {

// The text under `key` of the connection info, or empty when absent or not text.
std::string connectionInfoText(const std::optional<boost::json::object>& info,
                               std::string_view key) {
  if (!info) return {};
  const boost::json::value* v = info->if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace

std::string Job::batchJobId() const { return connectionInfoText(connection_info, "batch_job_id"); }

std::string Job::modelArtifactId() const {
  if (!artifact_id.empty()) return artifact_id;
  return connectionInfoText(connection_info, "artifact_id");
}

std::string Job::modelTargetPath() const {
  if (!target_path.empty()) return target_path;
  return connectionInfoText(connection_info, "target_path");
}

}  // namespace agent::client
