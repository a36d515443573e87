/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, random bytes and constant-time comparison. Digests are
 * 32 raw bytes held in a std::string, and the Hex variants pass them through hexEncode(). A
 * failing digest call trips AGENT_CHECK, while a failing random source is returned to the caller
 * as an error. Sha256 hashes a message in pieces: update() as often as needed, then finish().
 */
#include "core/crypto.hpp"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/encoding.hpp"

namespace agent::core {
namespace {

constexpr std::size_t kDigestSize = 32;

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Reports the oldest queued error of this thread and drops the rest, so that a later failure
// doesn't pick up a stale one.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

}  // namespace

std::string sha256(std::string_view data) {
  std::string out(kDigestSize, '\0');
  unsigned int len = 0;
  // Fails only when OpenSSL cannot allocate or lacks SHA-256 altogether.
  AGENT_CHECK(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()),
                         &len, EVP_sha256(), nullptr) == 1);
  AGENT_CHECK(len == kDigestSize);
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(kDigestSize, '\0');
  unsigned int len = 0;
  // HMAC() takes the key length as an int, so the size is checked before the cast could change it.
  AGENT_CHECK(key.size() <= static_cast<std::size_t>(INT_MAX));
  const unsigned char* mac = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  reinterpret_cast<unsigned char*>(out.data()), &len);
  AGENT_CHECK(mac != nullptr && len == kDigestSize);
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  return hexEncode(hmacSha256(key, data));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  AGENT_CHECK(ctx_ != nullptr);
  AGENT_CHECK(EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(md(ctx_)); }

void Sha256::update(std::string_view data) {
  AGENT_CHECK(EVP_DigestUpdate(md(ctx_), data.data(), data.size()) == 1);
}

std::string Sha256::finish() {
  std::string out(kDigestSize, '\0');
  unsigned int len = 0;
  AGENT_CHECK(EVP_DigestFinal_ex(md(ctx_), reinterpret_cast<unsigned char*>(out.data()), &len) ==
              1);
  AGENT_CHECK(len == kDigestSize);
  // A finalized context takes no more data until it is initialized again; doing so here lets the
  // object start on a new message.
  AGENT_CHECK(EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) == 1);
  return out;
}

std::string Sha256::finishHex() { return hexEncode(finish()); }

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes() takes an int count, so large requests are split: 2.5 MiB is filled as 1, 1 and
    // 0.5 MiB. With n = 0 the loop is skipped and the result is empty.
    const std::size_t chunk = std::min<std::size_t>(n - done, 1 << 20);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      return fail(Errc::kIo, "read random bytes: " + opensslError());
    }
    done += chunk;
  }
  return out;
}

Result<std::string> randomToken() {
  // 16 random bytes give a token of 32 hex characters.
  auto bytes = randomBytes(16);
  if (!bytes) return fail(bytes.error());
  return hexEncode(*bytes);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // The early return reveals only that the lengths differ; for equal lengths the time doesn't
  // depend on where the contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace agent::core
