#pragma once

// The checkpoint URI forms the whole system uses:
//   "s3://BUCKET/KEY"          a bundle stored as an object (KEY "checkpoints/JOB/bundle.tar.gz")
//   "direct://ESCAPED-URL"     a bundle offered by the exporting host behind a token
//   "http://…", "https://…"    a bundle downloadable from that URL as it is
//   "orvane://…"               the checkpoint is already in this host's export folder
// Schemes are matched case-sensitively as prefixes.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::checkpoint {

inline constexpr std::string_view kS3Scheme = "s3://";
inline constexpr std::string_view kDirectScheme = "direct://";
inline constexpr std::string_view kLocalScheme = "orvane://";
inline constexpr std::string_view kBundleName = "bundle.tar.gz";

enum class UriKind { kS3, kDirect, kHttp, kLocal, kOther };

// The form of a checkpoint URI (kHttp for plain http:// and https://).
UriKind uriKind(std::string_view uri);

struct S3Location {
  std::string bucket;
  std::string key;
  bool operator==(const S3Location&) const = default;
};

// "s3://" + bucket + "/" + key, both non-empty; the key may hold further "/".
// Errors (kInvalidArgument): "not an s3 URI: %q", "invalid s3 URI: %q".
[[nodiscard]] core::Result<S3Location> parseS3Uri(std::string_view uri);

// The object key of a job's bundle: "checkpoints/JOB/bundle.tar.gz".
std::string bundleObjectKey(std::string_view job_id);

// Escapes text as one URL path segment: letters, digits, "-", ".", "_", "~", "@", ":", "&",
// "=", "+", "$" stay; every other byte becomes "%XX" (upper-case hex).
std::string escapeSegment(std::string_view text);
// Reverses escapeSegment (and any other %XX escapes); "+" stays "+".
// Error (kInvalidArgument) on a malformed escape: "invalid URL escape %q".
[[nodiscard]] core::Result<std::string> unescapeSegment(std::string_view text);

// "direct://" + escapeSegment(serve URL).
std::string directUri(std::string_view serve_url);

// The URL a direct or http(s) checkpoint URI downloads from.
// Errors (kInvalidArgument): "decode direct URI: %w", "empty direct URI",
// "not a direct/http URI: %q".
[[nodiscard]] core::Result<std::string> resolveUrl(std::string_view uri);

}  // namespace agent::checkpoint
