#pragma once

// The image pull answer: consecutive JSON objects (each normally followed by "\r\n"), and the
// split of a reference into the pull's fromImage and tag parameters.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/stream_parser.hpp>

#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker::engine {

struct ImageRefParts {
  std::string repository;
  std::string tag;  // a tag, or a digest "sha256:…"
};

// The fromImage and tag parameters of a pull: "repo@sha256:x" -> (repo@sha256:x, "") — the
// engine then checks the whole reference itself ("invalid reference format" for a malformed
// digest); "host:5000/repo:t" -> (host:5000/repo, t); "repo" -> (repo, latest). A reference with
// both tag and digest keeps only the digest.
ImageRefParts splitPullReference(std::string_view reference);
// "repo:tag" -> (repo, tag); "repo" -> (repo, latest); "host:5000/repo" -> (host:5000/repo,
// latest).
ImageRefParts splitTagTarget(std::string_view target);

// Incremental decoder of the progress objects; values may be split across pieces. Each object
// may be at most 1 MiB. Errors: Errc::kProtocol "parse pull progress: …".
class PullStreamDecoder {
 public:
  PullStreamDecoder();
  [[nodiscard]] core::Result<std::vector<PullProgress>> feed(std::string_view bytes);
  // At the end of the stream: fails when an object was cut off.
  [[nodiscard]] core::Result<void> finish() const;

 private:
  boost::json::stream_parser parser_;
  std::size_t in_value_ = 0;  // bytes given to the current value
  bool failed_ = false;
};

}  // namespace agent::docker::engine
