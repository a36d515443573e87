#include "client/redact.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace agent::client {

std::string redactSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kRedacted.size())) {
    text.replace(pos, secret.size(), kRedacted);
  }
  return text;
}

std::string serverUrlForLog(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed && parsed->has_authority()) {
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
  }
  // Not a URL with a host: still cut the query and fragment and anything that looks like
  // user info (up to the last '@' of the part that would be the authority).
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out = std::string(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  out += rest;
  return out;
}

}  // namespace agent::client
