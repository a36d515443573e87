// The transport check of the platform URL: the host key travels on every request, so it
// goes over TLS unless the platform is on this machine or a developer asked otherwise.

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "config/config.hpp"
#include "core/log.hpp"
#include "core/redact_url.hpp"
#include "core/text.hpp"

namespace agent::config {
namespace {

using core::Errc;
using core::Result;

// The URL as it may appear in messages: no user info, query or fragment, whatever the text
// ("admin:secret@platform.example" has no "//host", but holds a password all the same).
std::string displayUrl(std::string_view raw) { return core::redactUrlUserInfo(raw); }

bool isLoopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return core::toLowerAscii(std::string_view(url.encoded_host())) == "localhost";
    default:
      return false;
  }
}

}  // namespace

Result<void> checkServerUrl(std::string_view url, bool development_mode) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return core::failf(Errc::kInvalidArgument, "server_url {} is not a valid URL: {}",
                       core::quote(displayUrl(url)), parsed.error().message());
  }
  const boost::urls::url_view view = *parsed;
  const std::string shown = core::quote(displayUrl(url));
  // Boost.URL 1.81 accepts "http://127.0.0.1.evil.test" as host 127.0.0.1 with the path
  // ".evil.test"; after an authority the path must be empty or start with "/".
  const std::string_view path = view.encoded_path();
  if (view.has_authority() && !path.empty() && path.front() != '/') {
    return core::failf(Errc::kInvalidArgument,
                       "server_url {} is not a valid URL: unexpected text after the host", shown);
  }
  const auto scheme = view.scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) {
    return core::failf(Errc::kInvalidArgument,
                       "server_url {} must use https (scheme {} is not supported)", shown,
                       core::quote(view.scheme()));
  }
  if (!view.has_authority() || view.encoded_host().empty()) {
    return core::failf(Errc::kInvalidArgument, "server_url {} has no host", shown);
  }
  if (scheme == boost::urls::scheme::https || isLoopbackHost(view)) return core::ok();
  if (!development_mode) {
    return core::failf(Errc::kInvalidArgument,
                       "server_url {} must use https (plain http is allowed only for a loopback "
                       "host or with ORVANE_DEV=1)",
                       shown);
  }
  core::log::warn("INSECURE: development mode allows plain http to a non-loopback platform",
                  {{core::log::keys::kUrl, displayUrl(url)}});
  return core::ok();
}

}  // namespace agent::config
