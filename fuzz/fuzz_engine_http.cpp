// The engine client's HTTP answer reader (docker/engine/http.cpp) over a connection that
// delivers the input in random pieces: head, body (sized, chunked or up to the close), and the
// bytes after the head of an upgraded stream come out the same as when the whole answer
// arrives in one read.
//
// Malformed answers fail either way (the kind of error may differ, see Outcome).
//
// Input: byte 0 seeds the piece sizes (0: one piece), byte 1 chooses how the body is read
// (even: piece by piece, odd: all at once with a 4 KiB limit), the rest is what the engine
// sends.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "docker/engine/http.hpp"
#include "fuzz_check.hpp"

namespace asio = boost::asio;
namespace engine = agent::docker::engine;
using namespace agent;

namespace {

// A connection whose reads return the given pieces in order, then the end of the stream.
class PiecesConnection final : public engine::Connection {
 public:
  PiecesConnection(asio::any_io_executor ex, std::vector<std::string_view> pieces)
      : ex_(std::move(ex)), pieces_(std::move(pieces)) {}

  asio::any_io_executor executor() const override { return ex_; }

  engine::Task<engine::IoResult> readSome(asio::mutable_buffer buf) override {
    if (next_ == pieces_.size()) co_return engine::IoResult{asio::error::eof, 0};
    std::string_view& piece = pieces_[next_];
    const std::size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    piece.remove_prefix(n);
    if (piece.empty()) ++next_;
    co_return engine::IoResult{boost::system::error_code(), n};
  }
  engine::Task<engine::IoResult> writeAll(asio::const_buffer buf) override {
    co_return engine::IoResult{boost::system::error_code(), buf.size()};
  }
  boost::system::error_code shutdownWrite() override { return {}; }
  void close() override {}
  bool idleHealthy() override { return false; }

  // What the reader has not read yet.
  std::string unread() const {
    std::string out;
    for (std::size_t i = next_; i < pieces_.size(); ++i) out.append(pieces_[i]);
    return out;
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
};

// Errors count as such, not by kind: for a malformed head Beast reports the malformation when
// the whole head is in its first buffer, but may go on waiting for the head's end when it came
// in pieces, and then the connection closes ("read answer: connection closed in answer head").
// A body that fails part-way may have handed out more or less of itself before the error,
// depending on where the reads ended: one body must then be the start of the other.
struct Outcome {
  std::optional<core::Errc> head_error;
  int status = 0;
  std::string reason;
  core::HttpHeaders headers;
  std::optional<core::Errc> body_error;
  std::string body;
  bool done = false;
  bool reusable = false;
  std::string surplus;

  bool operator==(const Outcome& o) const {
    return head_error.has_value() == o.head_error.has_value() && status == o.status &&
           reason == o.reason && headers == o.headers &&
           body_error.has_value() == o.body_error.has_value() &&
           (body_error ? body.starts_with(o.body) || o.body.starts_with(body) : body == o.body) &&
           done == o.done && reusable == o.reusable && surplus == o.surplus;
  }
};

std::string describe(const Outcome& o) {
  std::string out = "head " + (o.head_error ? std::to_string(static_cast<int>(*o.head_error))
                                            : std::string("ok"));
  out += " status " + std::to_string(o.status) + " reason " + o.reason + " headers";
  for (const auto& [name, value] : o.headers) out += " [" + name + ": " + value + "]";
  out += " body " +
         (o.body_error ? std::to_string(static_cast<int>(*o.body_error)) : std::string("ok")) +
         " " + std::to_string(o.body.size()) + " bytes, done " + std::to_string(o.done) +
         ", reusable " + std::to_string(o.reusable) + ", surplus " +
         std::to_string(o.surplus.size()) + " bytes";
  return out;
}

asio::awaitable<void> readAnswer(std::vector<std::string_view> pieces, bool all_at_once,
                                 Outcome* out) {
  auto conn =
      std::make_shared<PiecesConnection>(co_await asio::this_coro::executor, std::move(pieces));
  engine::ResponseReader reader(conn);
  auto head = co_await reader.readHeader();
  if (!head) {
    out->head_error = head.error().code();
    co_return;
  }
  out->status = reader.head().status;
  out->reason = reader.head().reason;
  out->headers = reader.head().headers;
  if (out->status == 101) {
    // The caller goes on reading the upgraded stream from the connection.
    out->surplus = reader.takeSurplus() + conn->unread();
    co_return;
  }
  if (all_at_once) {
    auto body = co_await reader.readBodyAll(4096);
    if (body) {
      out->body = std::move(*body);
    } else {
      out->body_error = body.error().code();
    }
  } else {
    for (;;) {
      auto piece = co_await reader.readBodyPiece();
      if (!piece) {
        out->body_error = piece.error().code();
        break;
      }
      if (piece->empty()) break;
      out->body += *piece;
    }
  }
  out->done = reader.done();
  // Bytes after the answer make the connection unusable for the next request, whether they
  // were read already or not.
  out->reusable = reader.reusable() && conn->unread().empty();
}

Outcome read(std::vector<std::string_view> pieces, bool all_at_once) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(io, readAnswer(std::move(pieces), all_at_once, &out), asio::detached);
  io.run();
  return out;
}

std::vector<std::string_view> cut(std::string_view all, std::uint8_t seed) {
  if (seed == 0) return {all};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ (seed * 0x100000001B3ULL);
  std::vector<std::string_view> out;
  while (!all.empty()) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t n = std::min<std::size_t>(all.size(), 1 + state % 64);
    out.push_back(all.substr(0, n));
    all.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool all_at_once = (data[1] & 1) != 0;
  const Outcome whole = read({answer}, all_at_once);
  const Outcome split = read(cut(answer, data[0]), all_at_once);
  FUZZ_CHECK(whole == split, describe(whole), describe(split));
  if (!whole.head_error && !whole.body_error && whole.status != 101) {
    FUZZ_CHECK(whole.done);
  }
  return 0;
}
