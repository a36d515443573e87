/*
 * Sorts checkpoint URIs by their prefix and converts between them and the bucket, key or URL they
 * stand for. directUri packs a whole serve URL into one escaped segment, and resolveUrl undoes
 * that through unescapeSegment, so the set of characters kept by escaping must never include "%".
 * The functions are pure: they work on their arguments and share only constants.
 */
#include "checkpoint/uri.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace agent::checkpoint {

namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";

// "/", "?" and "%" are missing on purpose: the first two would end a path segment, and a bare "%"
// would be taken for an escape when decoding.
bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '@':
    case ':':
    case '&':
    case '=':
    case '+':
    case '$':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UriKind uriKind(std::string_view uri) {
  if (uri.starts_with(kS3Scheme)) return UriKind::kS3;
  if (uri.starts_with(kDirectScheme)) return UriKind::kDirect;
  if (uri.starts_with(kHttpScheme) || uri.starts_with(kHttpsScheme)) return UriKind::kHttp;
  if (uri.starts_with(kLocalScheme)) return UriKind::kLocal;
  return UriKind::kOther;
}

core::Result<S3Location> parseS3Uri(std::string_view uri) {
  if (!uri.starts_with(kS3Scheme)) {
    return core::failf(core::Errc::kInvalidArgument, "not an s3 URI: {}", core::quote(uri));
  }
  std::string_view rest = uri.substr(kS3Scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return core::failf(core::Errc::kInvalidArgument, "invalid s3 URI: {}", core::quote(uri));
  }
  return S3Location{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string bundleObjectKey(std::string_view job_id) {
  return fmt::format("checkpoints/{}/{}", job_id, kBundleName);
}

std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index kHex out of
    // range. "/" is 0x2F, so its halves 2 and 15 give "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

core::Result<std::string> unescapeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text yields -1 and fails like a bad digit. For "%2F", 2
    // * 16 + 15 is 47, the code of "/".
    const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // Only the broken escape is quoted: the rest of the text may carry a token.
      return core::failf(core::Errc::kInvalidArgument, "invalid URL escape {}",
                         core::quote(text.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

std::string directUri(std::string_view serve_url) {
  return std::string(kDirectScheme) + escapeSegment(serve_url);
}

core::Result<std::string> resolveUrl(std::string_view uri) {
  if (uri.starts_with(kDirectScheme)) {
    auto decoded = unescapeSegment(uri.substr(kDirectScheme.size()));
    if (!decoded) return core::fail(decoded.error().wrap("decode direct URI"));
    if (decoded->empty()) return core::fail(core::Errc::kInvalidArgument, "empty direct URI");
    return std::move(*decoded);
  }
  if (uri.starts_with(kHttpScheme) || uri.starts_with(kHttpsScheme)) return std::string(uri);
  return core::failf(core::Errc::kInvalidArgument, "not a direct/http URI: {}", core::quote(uri));
}

}  // namespace agent::checkpoint
