#pragma once

// Taking credentials and tokens out of URLs before they reach a log line or an error text.

#include <string>
#include <string_view>

namespace agent::core {

// The URL as it may be logged: without its query string and fragment (tokens travel there),
// its password replaced by "xxxxx" ("http://user:secret@h/p?x=1" -> "http://user:xxxxx@h/p").
// Text that is not a URL reference with a host (it does not parse, has no "//host", or an
// empty one) loses everything up to its last '@' as well, keeping only a leading "scheme://":
// where the user info of such a text ends cannot be known, so none of it is shown.
std::string redactUrl(std::string_view url);

// The same with the user info removed altogether ("https://u:p@h:8443/x?t=1" ->
// "https://h:8443/x").
std::string redactUrlUserInfo(std::string_view url);

}  // namespace agent::core
