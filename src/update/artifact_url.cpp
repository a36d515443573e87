/*
 * Turns an artifact reference into an absolute URL and decides whether a URL's host and scheme are
 * acceptable for a download. Resolving applies no policy: an absolute http or https URL is
 * returned without even being parsed, so its result still has to go through the host and scheme
 * check. The domain for that check comes from an override or from the server URL, and an empty
 * domain refuses every host. The functions keep no state between calls.
 */
#include "update/artifact_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/http_util.hpp"
#include "core/redact_url.hpp"
#include "core/text.hpp"

namespace agent::update {
namespace {

using core::Errc;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test has to come first: with a longer suffix the subtraction would wrap around and
// substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Expects host already in lower case. Any 127.x.y.z address counts, for IPv6 only ::1, and names
// are compared as text without a lookup.
bool isLoopback(const boost::urls::url_view& u, std::string_view host) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return host == "localhost";
    default:
      return false;
  }
}

}  // namespace

core::Result<std::string> resolveArtifactUrl(std::string_view server_base_url,
                                             std::string_view artifact_url) {
  const std::string_view artifact = core::trimSpace(artifact_url);
  if (artifact.empty())
    return core::fail(Errc::kInvalidArgument, std::string(kErrEmptyArtifactUrl));
  if (startsWith(artifact, "http://") || startsWith(artifact, "https://")) {
    return std::string(artifact);
  }
  std::string_view base_text = core::trimSpace(server_base_url);
  while (!base_text.empty() && base_text.back() == '/') base_text.remove_suffix(1);
  auto base = boost::urls::parse_uri(base_text);
  if (!base)
    return core::failf(Errc::kInvalidArgument, "parse server url: {}", base.error().message());
  // A reference may bring its own authority: "//cdn.test/a" takes just the scheme from the base,
  // so the result need not be on the server's host.
  auto ref = boost::urls::parse_uri_reference(artifact);
  if (!ref)
    return core::failf(Errc::kInvalidArgument, "parse artifact url: {}", ref.error().message());
  boost::urls::url dest;
  auto resolved = boost::urls::resolve(*base, *ref, dest);
  if (!resolved) {
    return core::failf(Errc::kInvalidArgument, "resolve artifact url: {}",
                       resolved.error().message());
  }
  return std::string(dest.buffer());
}

core::Result<void> assertAllowedArtifactUrl(std::string_view url, std::string_view domain) {
  auto parsed = boost::urls::parse_uri(core::trimSpace(url));
  if (!parsed) {
    return core::failf(Errc::kInvalidArgument, "parse artifact url: {}", parsed.error().message());
  }
  const boost::urls::url_view u = *parsed;
  // Boost.URL 1.81 reads "https://127.0.0.1.evil.test/x" as host 127.0.0.1 with the path
  // ".evil.test/x"; after an authority the path must be empty or start with "/".
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') {
    return core::fail(Errc::kInvalidArgument, "parse artifact url: unexpected text after the host");
  }
  const std::string host = core::toLowerAscii(core::trimSpace(u.host_address()));
  const std::string want = core::toLowerAscii(core::trimSpace(domain));
  // The host is compared as the download will look it up: percent-decoded. A decoded name
  // must be a plain host name, or "evil.test%00.example.test" would pass as a name under
  // example.test and reach the resolver as "evil.test".
  const bool plain_name =
      u.host_type() != boost::urls::host_type::name || core::http_util::isHostName(host);
  // The added dot keeps the match on a label boundary: for "example.test", "dl.example.test"
  // passes and "badexample.test" does not. An empty domain must be excluded, or the bare "." would
  // match a host written with a final dot.
  const bool allowed_host =
      plain_name && !host.empty() && !want.empty() && (host == want || endsWith(host, "." + want));
  if (!allowed_host) {
    return core::failf(Errc::kInvalidArgument,
                       "refusing artifact host {} (Velunor only allows *.{})", core::quote(host),
                       want);
  }
  const auto scheme = u.scheme_id();
  if (scheme == boost::urls::scheme::https) return core::ok();
  if (scheme == boost::urls::scheme::http && isLoopback(u, host)) return core::ok();
  return core::failf(Errc::kInvalidArgument, "refusing artifact url {}: https is required",
                     core::redactUrl(core::trimSpace(url)));
}

std::string artifactDomain(std::string_view server_url,
                           std::optional<std::string_view> override_value) {
  // A blank override counts as absent and falls through to the server URL.
  if (override_value) {
    std::string v = core::toLowerAscii(core::trimSpace(*override_value));
    if (!v.empty()) return v;
  }
  auto parsed = boost::urls::parse_uri(core::trimSpace(server_url));
  if (!parsed) return "";
  return core::toLowerAscii(parsed->host_address());
}

}  // namespace agent::update
