#pragma once

// Streaming gzip decoder for HTTP bodies (not part of the public API).

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace agent::core {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next input bytes and hands the output to `out` piece by piece; `out` returns
  // false to stop decoding (the rest of the input is dropped). Concatenated gzip members are
  // decoded one after another. Errors are kProtocol.
  [[nodiscard]] Result<void> feed(std::string_view input,
                                  const std::function<bool(std::string_view)>& out);
  // After the last input: an error when the gzip stream was cut short.
  [[nodiscard]] Result<void> finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace agent::core
