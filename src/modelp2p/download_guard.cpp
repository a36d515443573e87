/*
 * Decides whether a model download may go to a given URL or network address.
 * validateModelDownloadUrl judges the text of a URL, and checkResolvedModelHost judges the
 * addresses behind a name; both rely on unsafeModelDownloadIp, which tests an address against
 * restricted ranges. modelDownloadClientOptions hooks the two checks into the HTTP client for
 * redirects and name resolution. The first URL is not checked by those hooks' redirect path, so
 * the caller validates it before the request.
 */
#include "modelp2p/download_guard.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace agent::modelp2p {

namespace {

namespace ip = boost::asio::ip;

bool inV4(std::uint32_t a, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (net & mask);
}

// Builds the same host-order number that to_uint() returns. The unsigned parameters matter: 192 <<
// 24 would not fit a signed int.
constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool unsafeV4(const ip::address_v4& addr) {
  const std::uint32_t a = addr.to_uint();
  struct Net {
    std::uint32_t net;
    int prefix;
  };
  static constexpr std::array<Net, 9> kRestricted = {{
      {v4(0, 0, 0, 0), 8},           // "this network", the unspecified address included
      {v4(127, 0, 0, 0), 8},         // loopback
      {v4(10, 0, 0, 0), 8},          // private
      {v4(172, 16, 0, 0), 12},       // private
      {v4(192, 168, 0, 0), 16},      // private
      {v4(169, 254, 0, 0), 16},      // link-local, cloud metadata
      {v4(224, 0, 0, 0), 4},         // multicast
      {v4(100, 64, 0, 0), 10},       // carrier-grade NAT
      {v4(100, 100, 100, 200), 32},  // a cloud metadata service
  }};
  for (const Net& n : kRestricted) {
    if (inV4(a, n.net, n.prefix)) return true;
  }
  return false;
}

bool unsafeV6(const ip::address_v6& addr) {
  const auto b = addr.to_bytes();
  bool zero_first_ten = true;
  for (std::size_t i = 0; i < 10; ++i) zero_first_ten = zero_first_ten && b[i] == 0;
  // IPv4-mapped ::ffff:a.b.c.d and IPv4-compatible ::a.b.c.d (which covers :: and ::1 too).
  if (zero_first_ten && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return unsafeV4(ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}));
  }
  if (addr.is_unspecified() || addr.is_loopback()) return true;
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  // Ten bits are compared: the whole first byte and the top two of the second, covering fe80 to
  // febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xff) return true;                           // every multicast scope
  return false;
}

core::Result<void> refuse(std::string_view message) {
  return core::fail(core::Errc::kInvalidArgument, std::string(message));
}

}  // namespace

bool unsafeModelDownloadIp(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(text, ec);
  // Text that cannot be parsed counts as unsafe, so a malformed address is refused instead of
  // passed on.
  if (ec) return true;
  return addr.is_v4() ? unsafeV4(addr.to_v4()) : unsafeV6(addr.to_v6());
}

core::Result<void> validateModelDownloadUrl(std::string_view raw, bool allow_private) {
  auto parsed = boost::urls::parse_uri(core::trimSpace(raw));
  if (!parsed || parsed->host_address().empty()) return refuse("invalid model download URL");
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = core::toLowerAscii(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return refuse("unsupported model download URL scheme");
  }
  if (u.has_userinfo()) return refuse("model download URL must not embed credentials");
  if (allow_private) return core::ok();

  std::string host = core::toLowerAscii(u.host_address());
  // "localhost." is the same host as "localhost", so the root dot is removed before names are
  // compared.
  if (!host.empty() && host.back() == '.') host.pop_back();
  const auto ends_with = [&](std::string_view suffix) {
    return host.size() >= suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // The leading dot in the suffixes ties the match to a whole label: "a.local" is refused,
  // "notlocal" is not.
  if (host == "localhost" || ends_with(".localhost") || ends_with(".local")) {
    return refuse("model download URL targets a local host");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      if (unsafeModelDownloadIp(host)) {
        return refuse("model download URL targets a restricted network");
      }
      return core::ok();
    case boost::urls::host_type::name:
      // A name made of digits and dots the resolver would still read as an address
      // ("2130706433", "127.1") is checked again on the resolved addresses at connect.
      return core::ok();
    default:
      return refuse("invalid model download URL");
  }
}

core::Result<void> checkResolvedModelHost(const std::vector<std::string>& addresses,
                                          bool allow_private) {
  // Tested before allow_private, so an empty list fails in that mode too.
  if (addresses.empty()) return refuse("model download host cannot be resolved");
  if (allow_private) return core::ok();
  // One restricted address refuses the whole set, since the connection might otherwise pick that
  // one.
  for (const std::string& a : addresses) {
    if (unsafeModelDownloadIp(a)) {
      return refuse("model download host resolves to a restricted network");
    }
  }
  return core::ok();
}

core::HttpClientOptions modelDownloadClientOptions(const DownloadSettings& settings) {
  core::HttpClientOptions o;
  o.connect_timeout = settings.connect_timeout;
  o.timeout = settings.request_timeout;
  o.redirects = core::RedirectPolicy::kFollow;
  // Our own guard refuses the fifth hop first; the client's limit is only a backstop.
  o.max_redirects = kMaxModelDownloadRedirects + 1;
  // An artifact may itself be a gzip file, and decoding would change the bytes being stored.
  o.decode_gzip = false;
  // A proxy would resolve the name itself, leaving the address check to see the proxy's address
  // instead of the target's.
  o.use_env_proxy = false;
  // Copied out so that the callbacks hold a plain value and do not depend on the lifetime of
  // settings.
  const bool allow_private = settings.allow_private;
  o.check_resolved = [allow_private](std::string_view, const std::vector<std::string>& addrs) {
    return checkResolvedModelHost(addrs, allow_private);
  };
  o.check_redirect = [allow_private](const std::string& url, int followed) -> core::Result<void> {
    // Counts 0 to 3 go on to the URL check; 4 is refused.
    if (followed >= kMaxModelDownloadRedirects) {
      return refuse("too many model download redirects");
    }
    return validateModelDownloadUrl(url, allow_private);
  };
  return o;
}

}  // namespace agent::modelp2p
