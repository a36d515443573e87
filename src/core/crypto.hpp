#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace agent::core {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Lower-case hex forms.
std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// Incremental SHA-256 for large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish();     // raw 32-byte digest; the object is reset afterwards
  std::string finishHex();  // lower-case hex; the object is reset afterwards

 private:
  void* ctx_;
};

// n bytes from the system's cryptographic random source.
[[nodiscard]] Result<std::string> randomBytes(std::size_t n);
// 16 random bytes as 32 lower-case hex characters (tokens of the agent's small servers).
[[nodiscard]] Result<std::string> randomToken();

// Length check, then constant-time comparison of the bytes.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace agent::core
