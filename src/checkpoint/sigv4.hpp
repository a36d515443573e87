#pragma once

// AWS Signature Version 4 for S3 requests with static credentials, path-style addressing.
// Pure functions: the caller supplies the time, so the signatures are reproducible in tests.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_types.hpp"

namespace agent::checkpoint::sigv4 {

// The payload hash of a body that is not hashed ahead of sending.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The hex SHA-256 of an empty body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string access_key;
  std::string secret_key;  // never logged
  std::string region;      // "us-east-1" when empty
  std::string service = "s3";
};

// One request to sign. `path` is the encoded absolute path as sent on the request line;
// `query` holds the decoded parameters (a parameter without value has an empty one).
struct Request {
  std::string method;
  std::string host;  // the Host header as sent ("127.0.0.1:4570")
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  core::HttpHeaders headers;  // extra headers to sign (Content-Type, Range, ...)
  std::string payload_hash = std::string(kUnsignedPayload);
};

// RFC 3986 encoding of SigV4: unreserved characters stay, everything else becomes %XX
// (upper-case hex); "/" stays when keep_slash (object key paths).
std::string uriEncode(std::string_view text, bool keep_slash);

// "/bucket/key" with each segment of the key encoded (path-style addressing).
std::string objectPath(std::string_view bucket, std::string_view key);

// The canonical query string: parameters sorted by encoded name, then value, "name=value"
// joined by "&".
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The intermediate texts, exposed for tests.
struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
  // The headers to send with the request: Host is left to the transport; these are
  // x-amz-date, x-amz-content-sha256, Authorization and the request's own headers.
  core::HttpHeaders headers;
};

// Signs the request at `now` (UTC).
Signed sign(const Request& request, const Credentials& credentials,
            std::chrono::system_clock::time_point now);

}  // namespace agent::checkpoint::sigv4
