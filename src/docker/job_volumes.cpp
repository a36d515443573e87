/*
 * Chooses the mounts of a job's container and the volume that holds its workspace. The volume name
 * depends on the checkpoint URI: a recognised one yields the ID of the checkpointed job, so the
 * restored job gets that job's volume. The parsers answer nullopt for whatever does not match
 * exactly, and dataVolumeName then uses the job's own ID. An ID taken from a URI becomes part of a
 * volume name, so it must pass client::isSafeId first.
 */
#include "docker/job_volumes.hpp"

#include "client/ids.hpp"
#include "docker/job_switches.hpp"

namespace agent::docker {
namespace {

constexpr std::string_view kBundleName = "bundle.tar.gz";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both hex digits must exist before they are read. "%41" has size 3 and passes at i = 0,
    // giving 4 * 16 + 1 = 65, "A"; "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "checkpoints/ID/bundle.tar.gz" -> ID when ID is a safe component.
std::optional<std::string> idFromKey(std::string_view key) {
  constexpr std::string_view kPrefix = "checkpoints/";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Comparing all that follows the first slash also refuses extra path levels between the ID and
  // the bundle name.
  if (key.substr(slash + 1) != kBundleName) return std::nullopt;
  std::string id(key.substr(0, slash));
  if (!client::isSafeId(id)) return std::nullopt;
  return id;
}

std::optional<std::string> idFromHttpUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  const auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return std::nullopt;
  std::string_view path = rest.substr(path_start + 1);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // The route is exactly "/checkpoints/ID/bundle.tar.gz", ID an escaped path segment.
  constexpr std::string_view kPrefix = "checkpoints/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || path.substr(slash + 1) != kBundleName) {
    return std::nullopt;
  }
  // Decoded only after the path was split, so an escaped slash ("%2F") cannot shift the segment
  // borders. The safety check must see the decoded text, since that is what ends up in the volume
  // name.
  auto id = percentDecode(path.substr(0, slash));
  if (!id || !client::isSafeId(*id)) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string> checkpointSourceJobId(std::string_view uri) {
  if (uri.starts_with("s3://")) {
    std::string_view rest = uri.substr(5);
    const auto slash = rest.find('/');
    // Refuses an address without a key and one with an empty bucket name.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return idFromKey(rest.substr(slash + 1));
  }
  if (uri.starts_with("direct://")) {
    auto inner = percentDecode(uri.substr(9));
    if (!inner) return std::nullopt;
    return idFromHttpUrl(*inner);
  }
  if (uri.starts_with("http://") || uri.starts_with("https://")) return idFromHttpUrl(uri);
  return std::nullopt;
}

std::string dataVolumeName(const JobSpec& spec) {
  if (auto source = checkpointSourceJobId(spec.checkpoint_uri)) {
    return std::string(kDataVolumePrefix) + *source;
  }
  return std::string(kDataVolumePrefix) + spec.job_id;
}

std::vector<Mount> dataVolumeMounts(const JobSpec& spec,
                                    const std::map<std::string, std::string>& volume_labels) {
  std::vector<Mount> mounts;
  if (!spec.workspace_host_path.empty()) {
    // A host path takes the place of the named volume, so the checkpoint URI has no influence on
    // the workspace mount in this case. The labels stay empty because they apply to named volumes
    // only.
    mounts.push_back(Mount{"bind", spec.workspace_host_path, std::string(kWorkspaceTarget), {}});
  } else {
    mounts.push_back(
        Mount{"volume", dataVolumeName(spec), std::string(kWorkspaceTarget), volume_labels});
  }
  if (wantSharedModelCache(spec.env)) {
    mounts.push_back(Mount{"volume", std::string(kModelCacheVolume), std::string(kModelCacheTarget),
                           volume_labels});
  }
  return mounts;
}

}  // namespace agent::docker
