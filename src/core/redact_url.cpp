#include "core/redact_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace agent::core {
namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool isScheme(std::string_view s) {
  if (s.empty() || !isAsciiAlpha(s.front())) return false;
  for (char c : s) {
    if (!isAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Text without a parsed host: drop everything up to the last '@' (any of it may be user
// info, a password may hold '/', '?' or '#'), keep a leading "scheme://", cut query and
// fragment.
std::string redactLoose(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const auto sep = rest.find("://");
    if (sep != std::string_view::npos && sep < at && isScheme(rest.substr(0, sep))) {
      out.append(rest.substr(0, sep + 3));
    }
    rest.remove_prefix(at + 1);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

std::string redact(std::string_view url, bool keep_user) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  // Boost.URL 1.81 takes text glued to the host or port for the path: "http://us@er:pw@h"
  // reads as user "us", host "er" and the path "pw@h". After an authority a path must be
  // empty or start with "/"; anything else, and an empty host ("https:///user:pw@h"), is
  // not a URL whose user info can be told apart.
  const bool usable = parsed && parsed->has_authority() && !parsed->encoded_host().empty() &&
                      (parsed->encoded_path().empty() || parsed->encoded_path().front() == '/');
  if (!usable) return redactLoose(url);
  boost::urls::url u(*parsed);
  u.remove_query();
  u.remove_fragment();
  if (!keep_user) {
    u.remove_userinfo();
  } else if (u.has_password()) {
    u.set_password("xxxxx");
  }
  return std::string(u.buffer());
}

}  // namespace

std::string redactUrl(std::string_view url) { return redact(url, true); }

std::string redactUrlUserInfo(std::string_view url) { return redact(url, false); }

}  // namespace agent::core
