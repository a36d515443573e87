/*
 * Splits image references into repository and tag, and cuts a byte stream of back-to-back JSON
 * objects into progress records. The decoder keeps a half-read object in its parser between calls
 * to feed, so pieces may break anywhere. After the last piece the caller must call finish, which
 * tells a clean end from a cut-off object. An error in feed is final: later calls to feed and
 * finish fail too.
 */
#include "docker/engine/pull_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "docker/engine/records_json.hpp"

namespace agent::docker::engine {

namespace {

constexpr std::size_t kMaxObject = 1024 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

ImageRefParts splitPullReference(std::string_view reference) {
  ImageRefParts out;
  std::string_view ref = reference;
  if (auto at = ref.find('@'); at != std::string_view::npos) {
    std::string_view digest = ref.substr(at);
    ref = ref.substr(0, at);
    // A tag before the digest is dropped: the digest decides.
    auto slash = ref.rfind('/');
    auto colon = ref.rfind(':');
    // A colon marks a tag only after the last slash. In host:5000/repo@sha256:x it belongs to the
    // port and stays; in repo:t@sha256:x the :t goes, leaving repo@sha256:x.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
      ref = ref.substr(0, colon);
    }
    out.repository = std::string(ref) + std::string(digest);
    return out;
  }
  return splitTagTarget(reference);
}

ImageRefParts splitTagTarget(std::string_view target) {
  ImageRefParts out;
  auto slash = target.rfind('/');
  auto colon = target.rfind(':');
  // The same colon rule: host:5000/repo has its colon before the slash, so the whole string is the
  // repository and the tag becomes latest.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.repository = std::string(target.substr(0, colon));
    out.tag = std::string(target.substr(colon + 1));
  } else {
    out.repository = std::string(target);
    out.tag = "latest";
  }
  return out;
}

PullStreamDecoder::PullStreamDecoder() = default;

// Returns the objects completed by these bytes, which may be none or several. On an error, objects
// already decoded from the same call are not returned.
core::Result<std::vector<PullProgress>> PullStreamDecoder::feed(std::string_view bytes) {
  std::vector<PullProgress> out;
  if (failed_) return core::fail(core::Errc::kProtocol, "parse pull progress: decoder failed");
  while (!bytes.empty()) {
    // Zero means that no value has begun; inside a value, spaces belong to the parser.
    if (in_value_ == 0) {
      // Skip the separators between values ourselves so that a stream ending in "\r\n"
      // leaves nothing pending.
      std::size_t skip = 0;
      while (skip < bytes.size() && isSpace(bytes[skip])) ++skip;
      bytes.remove_prefix(skip);
      if (bytes.empty()) break;
    }
    // The parser is given at most what is left of the object's allowance, so the cap holds
    // however the stream is cut into pieces.
    const std::size_t room = kMaxObject - in_value_;
    boost::system::error_code ec;
    std::size_t used = parser_.write_some(bytes.data(), std::min(bytes.size(), room), ec);
    if (ec) {
      failed_ = true;
      return core::failf(core::Errc::kProtocol, "parse pull progress: {}", ec.message());
    }
    in_value_ += used;
    bytes.remove_prefix(used);
    // Tested before the cap, so an object that completes on exactly its 1048576th byte is
    // accepted.
    if (parser_.done()) {
      boost::json::value v = parser_.release();
      // Readies the parser for the next object, which may begin in the same piece; the loop goes
      // on with the bytes left.
      parser_.reset();
      in_value_ = 0;
      if (!v.is_object()) {
        failed_ = true;
        return core::fail(core::Errc::kProtocol, "parse pull progress: message is not an object");
      }
      out.push_back(decodePullProgress(v.as_object()));
    } else if (in_value_ >= kMaxObject) {
      failed_ = true;
      return core::failf(core::Errc::kProtocol, "parse pull progress: message over {} bytes",
                         kMaxObject);
    }
  }
  return out;
}

core::Result<void> PullStreamDecoder::finish() const {
  if (failed_) return core::fail(core::Errc::kProtocol, "parse pull progress: decoder failed");
  // Bytes counted but no value completed means the stream stopped inside an object.
  if (in_value_ > 0)
    return core::fail(core::Errc::kProtocol, "parse pull progress: unexpected end of stream");
  return core::ok();
}

}  // namespace agent::docker::engine
