#pragma once

// Which container images may run and where they are pulled from: digest pinning, Docker Hub
// detection, rewriting Hub references onto pull-through mirrors and classifying pull failures.
// Everything here is pure text work; the pull itself lives in image_pull.hpp.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace agent::docker {

// Docker Hub's own registry host names: short domain, index host, registry-1 host.
inline constexpr std::array<std::string_view, 3> kDockerHubHosts = {"docker.io", "index.docker.io",
                                                                    "registry-1.docker.io"};

// Environment variable naming the Hub pull-through mirrors: comma-separated hosts
// ("127.0.0.1:5001,mirror.example:443"), tried in that order; "off" or unset: none.
inline constexpr std::string_view kRegistryMirrorsEnv = "ORVANE_REGISTRY_MIRRORS";

// A reference split into its parts: the digest part starts at the first "@" (and keeps it);
// of the rest, the tag part starts at the last ":" that comes after the last "/" (and keeps
// the ":"); what remains is the repository. repository + tag + digest == the input.
struct ImageReferenceParts {
  std::string repository;
  std::string tag;     // ":1" or empty
  std::string digest;  // "@sha256:…" or empty
};
[[nodiscard]] ImageReferenceParts splitImageReference(std::string_view reference);

// Accepts only references pinned by "@sha256:<64 hex>"; a reference without a digest passes
// only when allow_mutable is set and it is not empty. Errors are kInvalidArgument with the
// texts "container image must be pinned by @sha256 digest", "container image sha256 digest
// must contain 64 hex characters", "container image sha256 digest contains non-hex characters".
[[nodiscard]] core::Result<void> validateImmutableImageReference(std::string_view image,
                                                                 bool allow_mutable);
// The same with the development switch read from the agent's own environment
// (config::allowMutableImagesForIsolatedDemo()).
[[nodiscard]] core::Result<void> validateImmutableImageReference(std::string_view image);

// The mirror setting: "off" (any case) or blank -> none; otherwise the comma-separated,
// trimmed, non-empty entries in order.
[[nodiscard]] std::vector<std::string> parseHubMirrorList(std::string_view text);
// The mirror hosts from ORVANE_REGISTRY_MIRRORS (unset: none). `getenv` is injectable for
// tests (nullptr -> the process environment).
[[nodiscard]] std::vector<std::string> hubMirrorsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv = nullptr);

// A mirror host as written in the setting reduced to its host: trimmed, without a leading
// "https://" or "http://" and without one trailing "/".
[[nodiscard]] std::string normalizeMirrorHost(std::string_view host);

struct MirrorPrefix {
  std::string hub_reference;  // the reference without "<mirror>/"
  std::string mirror_host;    // lower-case
};
// When the reference starts with one of `mirrors` (compared in any letter case) followed by
// "/" and something more: the reference as Docker Hub would know it and the mirror's host.
[[nodiscard]] std::optional<MirrorPrefix> stripKnownMirrorPrefix(
    std::string_view reference, const std::vector<std::string>& mirrors);

// True for references served by Docker Hub: official images ("redis@…"), Hub namespaces
// ("user/app"), explicit Hub hosts and references that already name one of `mirrors`.
[[nodiscard]] bool isDockerHubImageRef(std::string_view reference,
                                       const std::vector<std::string>& mirrors);

// The Hub reference moved onto `mirror_host` ("redis@sha256:…" -> "m:5001/library/redis@…");
// empty when the mirror host is empty.
[[nodiscard]] std::string rewriteDockerHubViaMirror(std::string_view reference,
                                                    std::string_view mirror_host,
                                                    const std::vector<std::string>& mirrors);

// The references to try after the first pull of `reference` failed, in mirror order, without
// duplicates and without the reference itself; none for references of other registries.
[[nodiscard]] std::vector<std::string> mirrorPullCandidates(
    std::string_view reference, const std::vector<std::string>& mirrors);

// The local name given to an image pulled through a mirror:
// "<hub repository>:orvane-<first 12 digest digits>" ("library/redis:orvane-0123456789ab"),
// or "<hub repository>:orvane" when the reference has no sha256 digest.
[[nodiscard]] std::string canonicalHubTag(std::string_view reference);

// Failure classes of a pull (case-insensitive substring markers of the error text).
[[nodiscard]] bool isHubReachabilityPullError(const core::Error& error);
[[nodiscard]] bool isMirrorAccessPullError(const core::Error& error);
// Worth retrying through a mirror: either of the two above.
[[nodiscard]] bool isRetriablePullError(const core::Error& error);

// "<last error> (also tried mirrors: a, b)"; the last error's code is kept.
[[nodiscard]] core::Error formatPullFallbackError(const core::Error& last_error,
                                                  const std::vector<std::string>& tried);

}  // namespace agent::docker
