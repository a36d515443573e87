/*
 * Builds the headers that authenticate one S3 request. sign() turns the given time into a stamp,
 * joins method, path, query, headers and payload hash into the canonical request, hashes that into
 * the string to sign, and signs it with a key derived from the secret. objectPath() and
 * canonicalQuery() also serve to build the URL, so the text signed and the text sent come from one
 * encoder. No state is kept between calls.
 */
#include "checkpoint/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace agent::checkpoint::sigv4 {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Header values are trimmed and inner runs of spaces collapse to one.
std::string canonicalValue(std::string_view value) {
  value = core::trimSpace(value);
  std::string out;
  out.reserve(value.size());
  // A run is only noted here and written as one space before the next other character, so "a \t b"
  // gives "a b".
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

struct Stamp {
  std::string date;  // 20130524
  std::string time;  // 20130524T000000Z
};

// Both texts come from one UTC time, so the date in the scope matches the start of x-amz-date even
// around midnight.
Stamp stampOf(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[16];
  char time[24];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(time, sizeof time, "%Y%m%dT%H%M%SZ", &tm);
  return {date, time};
}

}  // namespace

std::string uriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast matters where char is signed: 0xC3 would be negative and the shift below would
    // index outside kHex. As unsigned it gives %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string objectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/" + uriEncode(bucket, false);
  if (!key.empty()) path += "/" + uriEncode(key, true);
  return path;
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorting follows encoding because the order is defined on the encoded text. An empty value
  // keeps its "=": uploads becomes "uploads=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

Signed sign(const Request& request, const Credentials& credentials,
            std::chrono::system_clock::time_point now) {
  const Stamp stamp = stampOf(now);
  const std::string region = credentials.region.empty() ? "us-east-1" : credentials.region;

  // Lower-case names; the request's own headers plus the three the signature needs.
  std::vector<std::pair<std::string, std::string>> signed_headers;
  signed_headers.emplace_back("host", canonicalValue(request.host));
  signed_headers.emplace_back("x-amz-content-sha256", request.payload_hash);
  signed_headers.emplace_back("x-amz-date", stamp.time);
  for (const auto& [name, value] : request.headers) {
    signed_headers.emplace_back(core::toLowerAscii(name), canonicalValue(value));
  }
  std::sort(signed_headers.begin(), signed_headers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // Both strings are built in one pass, since the list of names must follow the order of the
  // header lines.
  std::string canonical_headers;
  std::string header_names;
  for (const auto& [name, value] : signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!header_names.empty()) header_names.push_back(';');
    header_names += name;
  }

  Signed out;
  // request.path goes in as given, so it must already be encoded, as objectPath() returns it.
  // canonical_headers ends in its own newline, which with the one in the format leaves the blank
  // line required before the names.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path,
                                      canonicalQuery(request.query), canonical_headers,
                                      header_names, request.payload_hash);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", stamp.date, region, credentials.service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp.time, scope,
                                   core::sha256Hex(out.canonical_request));

  // Each digest keys the next step, so the final key holds only for this date, region and service,
  // which must equal those in the scope.
  std::string key = core::hmacSha256("AWS4" + credentials.secret_key, stamp.date);
  key = core::hmacSha256(key, region);
  key = core::hmacSha256(key, credentials.service);
  key = core::hmacSha256(key, "aws4_request");
  out.signature = core::hmacSha256Hex(key, out.string_to_sign);

  out.headers = request.headers;
  out.headers.emplace_back("x-amz-date", stamp.time);
  out.headers.emplace_back("x-amz-content-sha256", request.payload_hash);
  out.headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credentials.access_key, scope, header_names, out.signature));
  return out;
}

}  // namespace agent::checkpoint::sigv4
