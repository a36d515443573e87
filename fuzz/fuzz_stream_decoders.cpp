// Stream decoders fed in random pieces give what they give when fed the whole stream at once:
// the gzip decoder of HTTP bodies, the engine's multiplexed stream (logs, attach, exec), its
// JSON progress stream (image pulls) and the tar reader of the workspace sync. The engine's JSON
// records and error bodies are here too (one small decoder each).
//
// Input: byte 0 chooses the decoder, byte 1 seeds the piece sizes, the rest is the stream.
// 0 gzip as received; 1 gzip of the rest made here (decoded back to the rest exactly);
// 2 multiplexed frames; 3 pull progress; 4 pull progress with one object inflated to about
// the 1 MiB object cap (the cap must not depend on the pieces; two bytes: the size, the cuts);
// 5 engine records; 6 the first file of a tar stream (workspace sync); 7 a one-file tar made
// here from a name (up to the first newline) and data (the rest), read back exactly.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/http_gzip.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "docker/engine/errors.hpp"
#include "docker/engine/frames.hpp"
#include "docker/engine/pull_stream.hpp"
#include "docker/engine/records_json.hpp"
#include "fuzz_check.hpp"
#include "workspace/tar_stream.hpp"

using namespace agent;
namespace engine = agent::docker::engine;
namespace workspace = agent::workspace;

namespace {

// Piece sizes from a seed: mostly small, sometimes large, never zero.
class Pieces {
 public:
  explicit Pieces(std::uint8_t seed)
      : whole_(seed == 0), state_(0x9E3779B97F4A7C15ULL ^ (seed * 0x100000001B3ULL)) {}

  // The input cut into pieces; one piece when the seed is 0.
  std::vector<std::string_view> cut(std::string_view all) {
    std::vector<std::string_view> out;
    while (!all.empty()) {
      std::size_t n = all.size();
      if (!whole_) {
        const std::uint64_t r = next();
        n = (r % 4 == 0) ? 1 + (r >> 8) % 4096 : 1 + (r >> 8) % 16;
      }
      n = std::min(n, all.size());
      out.push_back(all.substr(0, n));
      all.remove_prefix(n);
    }
    return out;
  }

  // The input cut at up to three places: for long inputs, where many small pieces would
  // cost too much time per run.
  std::vector<std::string_view> cutFew(std::string_view all) {
    std::vector<std::size_t> at;
    for (int i = 0; i < 3 && !all.empty(); ++i) at.push_back(next() % all.size());
    std::sort(at.begin(), at.end());
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (std::size_t cut : at) {
      if (cut > from) out.push_back(all.substr(from, cut - from));
      from = std::max(from, cut);
    }
    out.push_back(all.substr(from));
    return out;
  }

 private:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  bool whole_;
  std::uint64_t state_;
};

struct GzipOutcome {
  bool ok = true;
  std::string out;
  bool finished = false;
};

GzipOutcome gunzip(const std::vector<std::string_view>& pieces) {
  GzipOutcome r;
  core::GzipDecoder decoder;
  for (auto piece : pieces) {
    auto fed = decoder.feed(piece, [&](std::string_view s) {
      r.out.append(s);
      return true;
    });
    if (!fed) {
      r.ok = false;
      return r;
    }
  }
  r.finished = decoder.finish().has_value();
  return r;
}

void checkGzip(std::string_view stream, Pieces& pieces) {
  const GzipOutcome whole = gunzip({stream});
  const GzipOutcome split = gunzip(pieces.cut(stream));
  FUZZ_CHECK(whole.ok == split.ok);
  if (!whole.ok) return;
  FUZZ_CHECK(whole.out == split.out);
  FUZZ_CHECK(whole.finished == split.finished);
}

// One or two gzip members of `text` at a level from the text's length.
std::string gzip(std::string_view text, int level) {
  z_stream zs{};
  FUZZ_CHECK(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

void checkGzipRoundTrip(std::string_view text, Pieces& pieces) {
  const int level = static_cast<int>(text.size() % 10);
  // Split the text in two members at its middle: concatenated members decode in order.
  const std::size_t half = text.size() / 2;
  const std::string stream = gzip(text.substr(0, half), level) + gzip(text.substr(half), level);
  const GzipOutcome r = gunzip(pieces.cut(stream));
  FUZZ_CHECK(r.ok && r.finished);
  FUZZ_CHECK(r.out == text);
}

struct FramesOutcome {
  std::optional<core::Errc> error;
  std::vector<engine::StreamFrame> frames;  // adjacent pieces of one stream merged
  bool boundary = false;
};

FramesOutcome demux(const std::vector<std::string_view>& pieces) {
  FramesOutcome r;
  engine::FrameDecoder decoder;
  for (auto piece : pieces) {
    auto got = decoder.feed(piece);
    if (!got) {
      r.error = got.error().code();
      return r;
    }
    for (auto& frame : *got) {
      FUZZ_CHECK(!frame.data.empty());
      if (!r.frames.empty() && r.frames.back().kind == frame.kind) {
        r.frames.back().data += frame.data;
      } else {
        r.frames.push_back(std::move(frame));
      }
    }
  }
  r.boundary = decoder.atBoundary();
  return r;
}

void checkFrames(std::string_view stream, Pieces& pieces) {
  const FramesOutcome whole = demux({stream});
  const FramesOutcome split = demux(pieces.cut(stream));
  FUZZ_CHECK(whole.error == split.error);
  if (whole.error) return;
  FUZZ_CHECK(whole.boundary == split.boundary);
  FUZZ_CHECK(whole.frames.size() == split.frames.size());
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    FUZZ_CHECK(whole.frames[i].kind == split.frames[i].kind);
    FUZZ_CHECK(whole.frames[i].data == split.frames[i].data);
  }
  // Re-encoding what came out gives a stream that decodes to the same.
  std::string again;
  for (const auto& f : whole.frames) again += engine::encodeFrame(f.kind, f.data);
  const FramesOutcome reread = demux({again});
  FUZZ_CHECK(!reread.error && reread.boundary);
  FUZZ_CHECK(reread.frames.size() == whole.frames.size());
}

struct PullOutcome {
  bool ok = true;
  std::vector<std::string> objects;  // raw objects, serialised
  bool finished = false;
};

PullOutcome pullProgress(const std::vector<std::string_view>& pieces) {
  PullOutcome r;
  engine::PullStreamDecoder decoder;
  for (auto piece : pieces) {
    auto got = decoder.feed(piece);
    if (!got) {
      r.ok = false;
      return r;
    }
    for (const auto& p : *got) r.objects.push_back(core::json::serialize(p.raw));
  }
  r.finished = decoder.finish().has_value();
  return r;
}

void checkPullStream(std::string_view stream, Pieces& pieces) {
  const PullOutcome whole = pullProgress({stream});
  const PullOutcome split = pullProgress(pieces.cut(stream));
  FUZZ_CHECK(whole.ok == split.ok, whole.ok ? "whole accepted" : "whole refused");
  if (!whole.ok) return;
  FUZZ_CHECK(whole.objects == split.objects);
  FUZZ_CHECK(whole.finished == split.finished);
}

void checkInflatedPullStream(std::string_view rest, Pieces& pieces) {
  // Each run parses 2 MiB: only inputs of exactly two bytes ask for one, which keeps the
  // mutations of other lengths quick.
  if (rest.size() != 2) return;
  // An object of 1 MiB - 64 .. 1 MiB + 63 bytes between two small ones.
  const std::size_t size = 1024 * 1024 - 64 + (static_cast<unsigned char>(rest[0]) % 128);
  // White space inside the object is the cheapest padding to parse.
  const std::string head = "{";
  const std::string tail = "\"status\":\"big\"}";
  std::string big = head + std::string(size - head.size() - tail.size(), ' ') + tail;
  const std::string stream = "{\"status\":\"x\"}\r\n" + big + "\r\n{\"id\":\"y\"}";
  const PullOutcome whole = pullProgress({stream});
  const PullOutcome split = pullProgress(pieces.cutFew(stream));
  FUZZ_CHECK(whole.ok == split.ok, whole.ok ? "whole accepted" : "whole refused");
  FUZZ_CHECK(whole.ok == (big.size() <= 1024 * 1024));
}

struct TarOutcome {
  bool ok = true;
  std::string data;
  bool done = false;
  bool finished = false;
};

TarOutcome firstFile(const std::vector<std::string_view>& pieces, std::uint64_t max_size) {
  TarOutcome r;
  workspace::FirstFileReader reader(max_size, [&](std::string_view piece) {
    r.data.append(piece);
    return core::ok();
  });
  for (auto piece : pieces) {
    if (!reader.feed(piece)) {
      r.ok = false;
      return r;
    }
  }
  r.done = reader.done();
  r.finished = reader.finish().has_value();
  return r;
}

void checkTar(std::string_view stream, Pieces& pieces) {
  const TarOutcome whole = firstFile({stream}, 2048);
  const TarOutcome split = firstFile(pieces.cut(stream), 2048);
  FUZZ_CHECK(whole.ok == split.ok);
  if (!whole.ok) return;
  FUZZ_CHECK(whole.data == split.data);
  FUZZ_CHECK(whole.done == split.done && whole.finished == split.finished);
  FUZZ_CHECK(whole.data.size() <= 2048);
}

void checkTarRoundTrip(std::string_view rest, Pieces& pieces) {
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return;
  const std::string_view name = rest.substr(0, nl);
  const std::string_view data = rest.substr(nl + 1);
  auto header = workspace::singleFileTarHeader(name, data.size(), 0644, 1700000000);
  if (!header) return;
  const std::string stream =
      *header + std::string(data) + workspace::singleFileTarTrailer(data.size());
  const TarOutcome r = firstFile(pieces.cut(stream), data.size());
  FUZZ_CHECK(r.ok && r.done && r.finished, name);
  FUZZ_CHECK(r.data == data, name);
}

void checkEngineRecords(std::string_view text) {
  auto v = core::json::parse(text);
  if (v) {
    (void)engine::decodeContainerInspect(*v);
    (void)engine::decodeContainerList(*v);
    (void)engine::decodeExecInspect(*v);
    (void)engine::decodeImageInspect(*v);
    (void)engine::decodeNetwork(*v);
    (void)engine::decodeNetworkList(*v);
    (void)engine::decodeVersion(*v);
    (void)engine::decodeWaitResult(*v);
    if (v->is_object()) (void)engine::decodePullProgress(v->get_object());
  }
  (void)engine::decodePathStat(text);
  const std::string message = engine::engineErrorMessage(500, text);
  FUZZ_CHECK(message.size() <= 4096, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Pieces pieces(data[1]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 8) {
    case 0:
      checkGzip(rest, pieces);
      break;
    case 1:
      checkGzipRoundTrip(rest, pieces);
      break;
    case 2:
      checkFrames(rest, pieces);
      break;
    case 3:
      checkPullStream(rest, pieces);
      break;
    case 4:
      checkInflatedPullStream(rest, pieces);
      break;
    case 5:
      checkEngineRecords(rest);
      break;
    case 6:
      checkTar(rest, pieces);
      break;
    default:
      checkTarRoundTrip(rest, pieces);
      break;
  }
  return 0;
}
