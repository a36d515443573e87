#pragma once

// Downloading a release artifact: every URL on the way is checked, the bytes go to
// "<destination>.part" while being hashed, and only a complete file with the expected SHA-256
// is renamed to the destination. Nothing is left behind on failure.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::update {

struct DownloadOptions {
  // The platform's own domain; the first URL and every redirect hop must pass
  // assertAllowedArtifactUrl with it.
  std::string allowed_domain;
  // Whole-request limit (connect, headers, body, redirects).
  std::chrono::milliseconds timeout{std::chrono::minutes(15)};
  // Largest artifact accepted.
  std::size_t max_bytes = std::size_t{2} * 1024 * 1024 * 1024;
  // Extra PEM CA bundle (tests).
  std::string extra_ca_file;
};

// GETs url into destination (created mode 0755, its directory with parents). Errors:
//   kErrEmptyChecksum (nothing is requested);
//   the URL check's error (first URL; a refused redirect ends the request with it);
//   "mkdir download dir: ...", "create temp file: ...";
//   "download artifact: <transport error>", "download artifact: HTTP <status>";
//   "write artifact: ...", "close temp file: ...";
//   "checksum mismatch: got <hex> want <hex>", "downloaded artifact is empty";
//   "finalize download: ...".
// The expected checksum is compared trimmed and in lower case.
[[nodiscard]] boost::asio::awaitable<core::Result<void>> downloadArtifact(
    core::Context ctx, std::string url, std::filesystem::path destination,
    std::string expected_checksum, DownloadOptions options);

}  // namespace agent::update
