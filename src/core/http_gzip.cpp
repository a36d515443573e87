#include "core/http_gzip.hpp"

#include <array>

#include <zlib.h>

namespace agent::core {

struct GzipDecoder::State {
  z_stream zs{};
  bool initialised = false;
  bool member_done = false;  // the last member ended and nothing followed it yet
  bool seen_input = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: expect a gzip header and trailer.
  state_->initialised = inflateInit2(&state_->zs, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->initialised) inflateEnd(&state_->zs);
}

Result<void> GzipDecoder::feed(std::string_view input,
                               const std::function<bool(std::string_view)>& out) {
  if (!state_->initialised) return fail(Errc::kUnknown, "decode gzip: zlib init failed");
  z_stream& zs = state_->zs;
  std::array<unsigned char, 64 * 1024> buf{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  if (!input.empty()) state_->seen_input = true;
  for (;;) {
    if (state_->member_done) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows the one that ended.
      if (inflateReset(&zs) != Z_OK) return fail(Errc::kProtocol, "decode gzip: reset failed");
      state_->member_done = false;
    }
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = buf.size() - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return failf(Errc::kProtocol, "decode gzip: {}", zs.msg ? zs.msg : "invalid data");
    }
    if (produced > 0 &&
        !out(std::string_view(reinterpret_cast<const char*>(buf.data()), produced))) {
      return ok();
    }
    if (rc == Z_STREAM_END) {
      state_->member_done = true;
      continue;
    }
    // All input consumed and zlib holds no more output, or no progress is possible.
    if ((zs.avail_in == 0 && zs.avail_out != 0) || rc == Z_BUF_ERROR) break;
  }
  return ok();
}

Result<void> GzipDecoder::finish() const {
  if (!state_->seen_input) return ok();  // an empty body stays empty
  if (!state_->member_done) return fail(Errc::kProtocol, "decode gzip: unexpected end of data");
  return ok();
}

}  // namespace agent::core
