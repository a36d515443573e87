#pragma once

// Keeping the host key and URL credentials out of logs and error texts.

#include <string>
#include <string_view>

namespace agent::client {

// What a secret is replaced with.
inline constexpr std::string_view kRedacted = "xxxxx";

// `text` with every occurrence of `secret` replaced by kRedacted. Used on anything that came
// back from a server (an error body may echo our headers, host key included) before it
// reaches an error text or a log line. An empty secret leaves the text as it is.
[[nodiscard]] std::string redactSecret(std::string text, std::string_view secret);

// The platform's URL as it may be logged: scheme, host, port and path, without user name,
// password, query string or fragment ("https://u:p@h:8443/x?token=t" -> "https://h:8443/x").
[[nodiscard]] std::string serverUrlForLog(std::string_view url);

}  // namespace agent::client
