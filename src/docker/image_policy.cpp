/*
 * Works out whether an image reference is acceptable, whether Docker Hub serves it, and which
 * mirror references can stand in for it. References are split into repository, tag and digest,
 * changed in the repository part and joined again, so tag and digest reach the mirror unaltered.
 * Configured mirrors are compared in normalized, lower-case form. Pull failures are classified by
 * searching the error text, and the pulling code uses that result to decide whether the mirror
 * candidates are worth trying.
 */
#include "docker/image_policy.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/dev_switches.hpp"
#include "core/text.hpp"

namespace agent::docker {
namespace {

constexpr std::string_view kShaMarker = "@sha256:";
constexpr std::size_t kShaHexLength = 64;

// Entries must be lower-case, because only the message is lowered before the search. Since
// matching is by substring, "docker.io" makes every error that names a Hub host count as a
// reachability failure.
constexpr std::array<std::string_view, 15> kHubReachabilityMarkers = {
    "docker.io",
    "index.docker.io",
    "registry-1.docker.io",
    "i/o timeout",
    "timeout",
    "tls handshake timeout",
    "connection attempt failed",
    "connectex",
    "no such host",
    "network is unreachable",
    "dial tcp",
    "eof",
    "connection refused",
    "failed to do request",
    "failed to resolve reference",
};

// Refusals appear in error texts as status numbers or as words, so both forms are listed; one hit
// is enough.
constexpr std::array<std::string_view, 11> kMirrorAccessMarkers = {
    "403",
    "forbidden",
    "denied",
    "unauthorized",
    "401",
    "toomanyrequests",
    "too many requests",
    "rate limit",
    "quota",
    "unexpected status from head request",
    "unexpected status from get request",
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHubHost(std::string_view host) {
  std::string lower = core::toLowerAscii(host);
  for (auto h : kDockerHubHosts) {
    if (lower == h) return true;
  }
  return false;
}

// Removes one leading "<hub host>/" (any letter case).
std::string_view stripHubHostPrefix(std::string_view repository) {
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) return repository;
  // Only an exact Hub host is removed, so "docker.io/user/app" becomes "user/app" while "user/app"
  // keeps its first component.
  if (isHubHost(repository.substr(0, slash))) return repository.substr(slash + 1);
  return repository;
}

bool isKnownMirror(std::string_view host_lower, const std::vector<std::string>& mirrors) {
  for (const auto& m : mirrors) {
    std::string known = core::toLowerAscii(normalizeMirrorHost(m));
    if (!known.empty() && known == host_lower) return true;
  }
  return false;
}

template <std::size_t N>
bool containsAnyMarker(const core::Error& error, const std::array<std::string_view, N>& markers) {
  std::string text = core::toLowerAscii(error.message());
  for (auto m : markers) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ImageReferenceParts splitImageReference(std::string_view reference) {
  ImageReferenceParts parts;
  // The digest is cut off first because it contains a colon of its own, which the tag search below
  // would otherwise find.
  auto at = reference.find('@');
  std::string_view rest = reference;
  if (at != std::string_view::npos) {
    parts.digest = std::string(reference.substr(at));
    rest = reference.substr(0, at);
  }
  auto colon = rest.rfind(':');
  auto slash = rest.rfind('/');
  // A colon before the last slash belongs to a port. "host:5000/app" therefore has no tag, while
  // "host:5000/app:1" splits into "host:5000/app" and ":1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    parts.tag = std::string(rest.substr(colon));
    rest = rest.substr(0, colon);
  }
  parts.repository = std::string(rest);
  return parts;
}

core::Result<void> validateImmutableImageReference(std::string_view image, bool allow_mutable) {
  std::string_view trimmed = core::trimSpace(image);
  std::string lower = core::toLowerAscii(trimmed);
  // Lowering ASCII letters keeps every position, so an offset found in the lowered copy is valid
  // in the trimmed original. Position 0 would mean a digest with no image name in front of it.
  auto pos = lower.rfind(kShaMarker);
  if (pos == std::string::npos || pos == 0) {
    if (allow_mutable && !trimmed.empty()) return core::ok();
    return core::fail(core::Errc::kInvalidArgument,
                      "container image must be pinned by @sha256 digest");
  }
  // The digest runs to the end of the text, so anything appended to it fails the length check.
  // This check applies even when allow_mutable is set.
  std::string_view hex = trimmed.substr(pos + kShaMarker.size());
  if (hex.size() != kShaHexLength) {
    return core::fail(core::Errc::kInvalidArgument,
                      "container image sha256 digest must contain 64 hex characters");
  }
  for (char c : hex) {
    if (!isHexDigit(c)) {
      return core::fail(core::Errc::kInvalidArgument,
                        "container image sha256 digest contains non-hex characters");
    }
  }
  return core::ok();
}

core::Result<void> validateImmutableImageReference(std::string_view image) {
  return validateImmutableImageReference(image, config::allowMutableImagesForIsolatedDemo());
}

std::vector<std::string> parseHubMirrorList(std::string_view text) {
  std::vector<std::string> out;
  std::string_view trimmed = core::trimSpace(text);
  if (trimmed.empty() || core::toLowerAscii(trimmed) == "off") return out;
  std::size_t start = 0;
  // The bound includes the size so that text after the last comma is handled, even when it is
  // empty. For "a,,b," the entries are "a" and "b"; the last round sets start to size + 1, which
  // ends the loop.
  while (start <= trimmed.size()) {
    auto comma = trimmed.find(',', start);
    if (comma == std::string_view::npos) comma = trimmed.size();
    std::string_view entry = core::trimSpace(trimmed.substr(start, comma - start));
    if (!entry.empty()) out.emplace_back(entry);
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> hubMirrorsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  // The name is copied into a string because getenv needs a null-terminated pointer, which a
  // string_view does not promise.
  std::string name(kRegistryMirrorsEnv);
  std::optional<std::string> value;
  // An injected function replaces the process environment completely: when it returns nothing,
  // there are no mirrors.
  if (getenv) {
    value = getenv(name.c_str());
  } else if (const char* v = std::getenv(name.c_str())) {
    value = std::string(v);
  }
  if (!value) return {};
  return parseHubMirrorList(*value);
}

std::string normalizeMirrorHost(std::string_view host) {
  std::string_view h = core::trimSpace(host);
  std::string lower = core::toLowerAscii(h);
  if (lower.rfind("https://", 0) == 0) {
    h.remove_prefix(8);
  } else if (lower.rfind("http://", 0) == 0) {
    h.remove_prefix(7);
  }
  if (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return std::string(h);
}

std::optional<MirrorPrefix> stripKnownMirrorPrefix(std::string_view reference,
                                                   const std::vector<std::string>& mirrors) {
  ImageReferenceParts parts = splitImageReference(core::trimSpace(reference));
  auto slash = parts.repository.find('/');
  // Both a host before the first slash and a repository after it are required; "/app" and "host/"
  // have no prefix to strip.
  if (slash == std::string::npos || slash == 0 || slash + 1 >= parts.repository.size()) {
    return std::nullopt;
  }
  std::string host = core::toLowerAscii(std::string_view(parts.repository).substr(0, slash));
  if (!isKnownMirror(host, mirrors)) return std::nullopt;
  // Tag and digest are put back behind the shortened repository. With mirror "m:5001",
  // "m:5001/library/redis:7" yields "library/redis:7" and host "m:5001".
  return MirrorPrefix{parts.repository.substr(slash + 1) + parts.tag + parts.digest, host};
}

bool isDockerHubImageRef(std::string_view reference, const std::vector<std::string>& mirrors) {
  std::string_view ref = core::trimSpace(reference);
  if (ref.empty()) return false;
  // This must come before the host test at the end, where a mirror's dot or port would make it
  // look like a foreign registry.
  if (stripKnownMirrorPrefix(ref, mirrors)) return true;
  auto at = ref.find('@');
  if (at != std::string_view::npos) ref = ref.substr(0, at);
  auto last_slash = ref.rfind('/');
  // Searching from the last slash removes a tag but leaves a port in the host: "host:5000/app:1"
  // becomes "host:5000/app", and the colon still marks a registry below.
  auto colon = ref.find(':', last_slash == std::string_view::npos ? 0 : last_slash);
  if (colon != std::string_view::npos) ref = ref.substr(0, colon);
  auto first_slash = ref.find('/');
  if (first_slash == std::string_view::npos) return true;
  std::string_view first = ref.substr(0, first_slash);
  if (isHubHost(first)) return true;
  // A first component with a dot or a colon is a registry host; otherwise it is a Hub namespace.
  // "user/app" is on the Hub, "registry.example/app" is not.
  return first.find('.') == std::string_view::npos && first.find(':') == std::string_view::npos;
}

std::string rewriteDockerHubViaMirror(std::string_view reference, std::string_view mirror_host,
                                      const std::vector<std::string>& mirrors) {
  std::string host = normalizeMirrorHost(mirror_host);
  if (host.empty()) return {};
  std::string ref(core::trimSpace(reference));
  // An existing mirror prefix is dropped first; otherwise the new host would be put in front of
  // the old one.
  if (auto stripped = stripKnownMirrorPrefix(ref, mirrors)) ref = stripped->hub_reference;
  ImageReferenceParts parts = splitImageReference(ref);
  std::string repository(stripHubHostPrefix(parts.repository));
  // The Hub keeps official images under "library/", and a mirror needs that full path.
  // "docker.io/redis:7" on "m:5001" becomes "m:5001/library/redis:7".
  if (repository.find('/') == std::string::npos) repository = "library/" + repository;
  return host + "/" + repository + parts.tag + parts.digest;
}

std::vector<std::string> mirrorPullCandidates(std::string_view reference,
                                              const std::vector<std::string>& mirrors) {
  std::string ref(core::trimSpace(reference));
  if (ref.empty()) return {};
  std::string hub_reference = ref;
  std::string skipped;
  if (auto stripped = stripKnownMirrorPrefix(ref, mirrors)) {
    hub_reference = stripped->hub_reference;
    skipped = stripped->mirror_host;
  } else if (!isDockerHubImageRef(ref, mirrors)) {
    return {};
  }
  // Starting with the reference itself keeps the pull that has just failed from being repeated.
  std::vector<std::string> seen = {ref};
  std::vector<std::string> out;
  for (const auto& mirror : mirrors) {
    // The mirror named in the reference has already been tried. Comparing hosts also catches
    // "a:1/redis", which would be rewritten to the different text "a:1/library/redis". For
    // "a:1/library/redis" and mirrors "a:1", "b:2", "b:2/", the only candidate is
    // "b:2/library/redis".
    if (!skipped.empty() && core::toLowerAscii(normalizeMirrorHost(mirror)) == skipped) continue;
    std::string candidate = rewriteDockerHubViaMirror(hub_reference, mirror, mirrors);
    if (candidate.empty()) continue;
    bool duplicate = false;
    for (const auto& s : seen) duplicate = duplicate || s == candidate;
    if (duplicate) continue;
    seen.push_back(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::string canonicalHubTag(std::string_view reference) {
  std::string_view ref = core::trimSpace(reference);
  std::string_view digest;
  auto at = ref.find('@');
  if (at != std::string_view::npos) {
    digest = ref.substr(at + 1);
    ref = ref.substr(0, at);
  }
  // The digest is gone by now, and the original tag is split off and dropped; only the repository
  // goes into the new name.
  ImageReferenceParts parts = splitImageReference(stripHubHostPrefix(ref));
  std::string repository = parts.repository;
  if (repository.find('/') == std::string::npos) repository = "library/" + repository;
  std::string tag = "orvane";
  // The prefix takes 7 characters, so a size of at least 19 guarantees that 12 digits can be cut
  // out.
  if (digest.rfind("sha256:", 0) == 0 && digest.size() > 18) {
    tag = fmt::format("orvane-{}", digest.substr(7, 12));
  }
  return repository + ":" + tag;
}

bool isHubReachabilityPullError(const core::Error& error) {
  return containsAnyMarker(error, kHubReachabilityMarkers);
}

bool isMirrorAccessPullError(const core::Error& error) {
  return containsAnyMarker(error, kMirrorAccessMarkers);
}

bool isRetriablePullError(const core::Error& error) {
  return isHubReachabilityPullError(error) || isMirrorAccessPullError(error);
}

core::Error formatPullFallbackError(const core::Error& last_error,
                                    const std::vector<std::string>& tried) {
  // Keeping the code lets callers react to the kind of failure as they would without the mirrors.
  return core::Error(last_error.code(), fmt::format("{} (also tried mirrors: {})",
                                                    last_error.message(), fmt::join(tried, ", ")));
}

}  // namespace agent::docker
