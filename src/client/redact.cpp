/*
 * Masks a known secret in free text and strips credentials from URLs meant for logs.
 */
#include "client/redact.hpp"

#include "core/redact_url.hpp"

namespace agent::client {

std::string redactSecret(std::string text, std::string_view secret) {
  // An empty search text matches at any position, so the loop below would never end.
  if (secret.empty()) return text;
  // The search resumes after the inserted marker; otherwise a secret such as "x" would match
  // inside "xxxxx" forever.
  for (auto pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kRedacted.size())) {
    text.replace(pos, secret.size(), kRedacted);
  }
  return text;
}

std::string serverUrlForLog(std::string_view url) { return core::redactUrlUserInfo(url); }

}  // namespace agent::client
