#pragma once

// The host's copies of the terminal programs: ttyd (found beside the agent or downloaded, and
// trusted only with the configured SHA-256, checked on every use) and termpipe (written from
// the copy the agent carries whenever the cached file differs from it). Both live in the
// agent's private cache folder (mode 0700); files are replaced through unique temporary files
// and a rename, so a copy in use (or bind-mounted into a container) is never rewritten in place.
//
// The cache takes no lock: two callers may download at the same time, each into a temporary
// file of its own; the last rename wins and both copies are equal.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "terminal/settings.hpp"

namespace agent::terminal {

// Creates the cache folder when missing and sets its mode to 0700. It must be a folder, not a
// link: kIo "create cache dir %s: ...".
[[nodiscard]] core::Result<std::filesystem::path> ensureCacheDir(const std::filesystem::path& dir);

// The lower-case hex SHA-256 of a file, read in pieces. kNotFound / kIo as core::readFile.
[[nodiscard]] core::Result<std::string> fileSha256Hex(const std::filesystem::path& path);

// True when the file is a ttyd copy that may be used: a regular file larger than 500,000 bytes
// whose SHA-256 equals `sha256` (never with an empty digest).
bool isTrustedTtydCopy(const std::filesystem::path& path, std::string_view sha256);

// The host path of a trusted ttyd: "ttyd.x86_64" beside the executable, then in its "bin"
// folder, then the cache's copy; otherwise downloaded from the mirror, then upstream (one
// request each, bound to ctx and the download time-out, redirects followed but never from
// https to http), kept when at least 500,000 bytes with the expected digest.
// Errors: "ttyd_sha256 is not set: no downloaded or cached ttyd copy is accepted" when there is
// no digest; else the last source's failure: "<url>: <transport error>", "<url>: HTTP %d",
// "<url>: incomplete download", "<url>: sha256 mismatch (got %s)", a cache write error; or
// "ttyd download failed" when no source is set. URLs appear without their query.
[[nodiscard]] boost::asio::awaitable<core::Result<std::filesystem::path>> ensureCachedTtydBinary(
    core::Context ctx, const TerminalSettings& settings);

// The host path of termpipe: the cache's "termpipe" when its SHA-256 equals that of the
// carried copy, else the carried copy written there (mode 0755). Without a carried copy,
// buildTermpipe's error.
[[nodiscard]] core::Result<std::filesystem::path> ensureCachedTermpipeBinary(
    const TerminalSettings& settings);

// The development fallback that builds termpipe from source. This build always carries
// termpipe, so there is nothing to build from: fails with "termpipe source/embed missing;
// rebuild agent with embed/termpipe".
[[nodiscard]] core::Result<void> buildTermpipe(const std::filesystem::path& dest);

}  // namespace agent::terminal
