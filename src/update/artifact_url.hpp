#pragma once

// Where a release artifact may come from: resolving the platform's artifact URL against the
// server base URL, and the check every URL of a download (the first and each redirect hop)
// must pass.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::update {

inline constexpr std::string_view kErrEmptyArtifactUrl = "artifact_url is empty";
inline constexpr std::string_view kErrEmptyChecksum = "checksum_sha256 is required";

// Overrides the platform's own domain for the artifact-host check (default: the host of the
// configured server URL).
inline constexpr const char* kEnvArtifactDomain = "ORVANE_UPDATE_ARTIFACT_DOMAIN";

// The trimmed artifact URL when it starts with "http://" or "https://"; otherwise the URL
// resolved as a relative reference (RFC 3986) against the trimmed server base URL without
// its trailing "/". Errors: kErrEmptyArtifactUrl, or the parse error (kInvalidArgument).
[[nodiscard]] core::Result<std::string> resolveArtifactUrl(std::string_view server_base_url,
                                                           std::string_view artifact_url);

// Passes when the URL's host (without port, trimmed, lower case) equals `domain` or ends
// with "." + domain, and the URL uses https; plain http is accepted only for a loopback host
// (the local development platform). Errors (kInvalidArgument):
//   "parse artifact url: <cause>"
//   "refusing artifact host \"<host>\" (Velunor only allows *.<domain>)"
//   "refusing artifact url <url>: https is required"
[[nodiscard]] core::Result<void> assertAllowedArtifactUrl(std::string_view url,
                                                          std::string_view domain);

// The platform's own domain: the trimmed, lower-cased override when non-empty, otherwise
// the host of the server URL (empty when it has none).
std::string artifactDomain(std::string_view server_url,
                           std::optional<std::string_view> override_value);

}  // namespace agent::update
