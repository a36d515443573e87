/*
 * Accepts an identifier through an allow-list checked byte by byte, so separators, spaces, percent
 * signs and non-ASCII bytes are refused.
 */
#include "client/ids.hpp"

namespace agent::client {

bool isSafeId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace agent::client
