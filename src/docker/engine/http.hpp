#pragma once

// HTTP/1.1 over an engine Connection: request heads, and an incremental answer reader that
// hands out the body piece by piece (chunked, sized or until close) and keeps the bytes after
// the answer head of an upgraded (hijacked) connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_types.hpp"
#include "docker/engine/transport.hpp"

namespace agent::docker::engine {

// "METHOD target HTTP/1.1\r\nHost: …\r\n<headers>\r\n" with Content-Length or chunked framing.
// Header values with CR or LF are refused by the callers' construction (only our own values).
std::string serializeRequestHead(std::string_view method, std::string_view target,
                                 std::string_view host, const core::HttpHeaders& headers,
                                 std::optional<std::uint64_t> content_length, bool chunked);

// "<hex size>\r\n<data>\r\n"; the last chunk is "0\r\n\r\n".
std::string chunkFrame(std::string_view data);

struct ResponseHead {
  int status = 0;
  std::string reason;
  core::HttpHeaders headers;

  std::optional<std::string> header(std::string_view name) const {
    return core::findHeader(headers, name);
  }
};

class ResponseReader {
 public:
  explicit ResponseReader(std::shared_ptr<Connection> conn);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads the status line and headers (64 KiB at most). Errors: Errc::kIo "read answer: …"
  // (connection), Errc::kProtocol "read answer: …" (not HTTP).
  [[nodiscard]] Task<Result<void>> readHeader();
  const ResponseHead& head() const { return head_; }

  // The next piece of the body (at most ~64 KiB), empty at its end.
  [[nodiscard]] Task<Result<std::string>> readBodyPiece();
  // The whole body; Errc::kTooLarge "read answer: body exceeds N bytes" beyond max_bytes.
  [[nodiscard]] Task<Result<std::string>> readBodyAll(std::size_t max_bytes);

  // The whole answer has been read.
  bool done() const;
  // The connection may carry another request (answer complete, keep-alive, nothing extra).
  bool reusable() const;
  // Bytes received after the answer head that belong to no answer (an upgraded stream).
  std::string takeSurplus();
  // Any byte of an answer arrived.
  bool receivedAny() const { return received_ > 0; }

 private:
  class Parser;
  [[nodiscard]] Task<Result<bool>> fill();  // false at end of stream

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Parser> parser_;
  std::string buf_;
  std::size_t start_ = 0;
  std::uint64_t received_ = 0;
  bool eof_ = false;
  ResponseHead head_;
};

}  // namespace agent::docker::engine
