/*
 * Writes HTTP/1.1 request heads and chunks, and reads one answer from a connection step by step.
 * The reader keeps received bytes in a buffer with a start offset; fill() appends to it, and the
 * parser consumes from it and leaves body bytes in its pending string. readHeader() must succeed
 * before the body is read or the surplus is taken. After an upgrade, the unparsed rest of the
 * buffer belongs to the new stream and leaves through takeSurplus().
 */
#include "docker/engine/http.hpp"

#include <fmt/format.h>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace beast = boost::beast;
namespace asio = boost::asio;
using boost::system::error_code;

namespace agent::docker::engine {

// Host and User-Agent are written here, so callers should not pass them again. Header names and
// values go out exactly as given.
std::string serializeRequestHead(std::string_view method, std::string_view target,
                                 std::string_view host, const core::HttpHeaders& headers,
                                 std::optional<std::uint64_t> content_length, bool chunked) {
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  out.append(host).append("\r\nUser-Agent: orvane-agent\r\n");
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  // Chunked wins over a given length, so the head never carries both. A length of 0 is still
  // written, unlike an absent one.
  if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (content_length) {
    out.append(fmt::format("Content-Length: {}\r\n", *content_length));
  }
  out.append("\r\n");
  return out;
}

std::string chunkFrame(std::string_view data) {
  // A zero-size chunk ends the body, so empty data may be passed only once, as the last call. For
  // 26 bytes of data the size line is "1a", in hexadecimal.
  if (data.empty()) return "0\r\n\r\n";
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(data).append("\r\n");
  return out;
}

// Beast's response parser with the body handed to us instead of a body type.
class ResponseReader::Parser final : public beast::http::basic_parser<false> {
 public:
  // Points into the owning reader, which must set it before the first put().
  ResponseHead* head = nullptr;
  std::string pending;  // body bytes produced by the last put()

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    // This parser accepts answers only; the base class still requires the request callback.
    ec = beast::http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view reason, int, error_code&) override {
    head->status = code;
    head->reason = std::string(reason);
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    head->headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    pending.append(body.data(), body.size());
    // Returning the full size tells the parser that all of it was consumed, so nothing is offered
    // twice.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

ResponseReader::ResponseReader(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), parser_(std::make_unique<Parser>()) {
  // The parser writes straight into head_, which therefore has to stay at the same address while
  // the parser is in use.
  parser_->head = &head_;
  parser_->header_limit(64 * 1024);
  // Logs and other streams can run without end, so no limit applies here; readBodyAll() enforces
  // its own.
  parser_->body_limit(boost::none);
  // Makes put() stop after the head, which leaves the bytes behind it in buf_ for takeSurplus().
  parser_->eager(false);
}

ResponseReader::~ResponseReader() = default;

// Appends one read to the buffer. False means the connection ended and no new bytes came.
Task<Result<bool>> ResponseReader::fill() {
  if (eof_) co_return false;
  // Dropping the consumed part only when it is everything or more than half avoids moving data on
  // each read. With 70000 bytes buffered, an offset of 40000 moves the last 30000 to the front,
  // while an offset of 10000 leaves the buffer alone.
  if (start_ > 0 && (start_ == buf_.size() || start_ > buf_.size() / 2)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto [ec, n] = co_await conn_->readSome(asio::buffer(buf_.data() + old, kReadChunk));
  // Cuts the buffer back to the bytes really received, also on error, so the parser never sees the
  // zero filler.
  buf_.resize(old + n);
  received_ += n;
  if (ec == asio::error::eof) {
    eof_ = true;
    // Bytes that came with the end must still be parsed, so the end is reported by the next call.
    co_return n > 0;
  }
  if (ec) co_return core::failf(core::Errc::kIo, "read answer: {}", ec.message());
  co_return true;
}

Task<Result<void>> ResponseReader::readHeader() {
  while (!parser_->is_header_done()) {
    if (start_ < buf_.size()) {
      error_code ec;
      std::size_t used = parser_->put(asio::buffer(buf_.data() + start_, buf_.size() - start_), ec);
      start_ += used;
      if (parser_->is_header_done()) break;
      // need_more is no failure: the unconsumed bytes stay buffered, and the parser sees them
      // again with the next read appended.
      if (ec && ec != beast::http::error::need_more) {
        co_return core::failf(core::Errc::kProtocol, "read answer: {}", ec.message());
      }
      if (!ec && used > 0) continue;
    }
    auto more = co_await fill();
    if (!more) co_return core::fail(more.error());
    if (!*more) {
      co_return core::fail(core::Errc::kIo, received_ == 0
                                                ? "read answer: connection closed before answer"
                                                : "read answer: connection closed in answer head");
    }
  }
  co_return core::ok();
}

// Returns body bytes as soon as some are decoded, with chunk framing removed. An empty string
// means the body is complete.
Task<Result<std::string>> ResponseReader::readBodyPiece() {
  // Now put() may go past the head and through as much of the body as is buffered.
  parser_->eager(true);
  for (;;) {
    // Checked before is_done(), because the last put() can both finish the message and leave bytes
    // to hand out.
    if (!parser_->pending.empty()) {
      std::string out;
      out.swap(parser_->pending);
      co_return out;
    }
    if (parser_->is_done()) co_return std::string();
    if (start_ < buf_.size()) {
      error_code ec;
      std::size_t used = parser_->put(asio::buffer(buf_.data() + start_, buf_.size() - start_), ec);
      start_ += used;
      if (ec && ec != beast::http::error::need_more) {
        co_return core::failf(core::Errc::kProtocol, "read answer body: {}", ec.message());
      }
      if (!parser_->pending.empty() || parser_->is_done()) continue;
      if (!ec && used > 0) continue;
    }
    auto more = co_await fill();
    if (!more) co_return core::fail(more.error());
    if (!*more) {
      error_code ec;
      // A body without a length or chunking ends when the connection closes, so the parser decides
      // whether this end is valid. If it is, the next pass finds the message done; a body cut
      // short gives an error.
      parser_->put_eof(ec);
      if (ec) co_return core::fail(core::Errc::kIo, "read answer body: connection closed early");
    }
  }
}

Task<Result<std::string>> ResponseReader::readBodyAll(std::size_t max_bytes) {
  std::string body;
  for (;;) {
    auto piece = co_await readBodyPiece();
    if (!piece) co_return core::fail(piece.error());
    if (piece->empty()) co_return body;
    // Checked before appending, so the result never exceeds the limit: with 80 bytes held and a
    // limit of 100, a piece of 20 fits and one of 30 fails.
    if (body.size() + piece->size() > max_bytes) {
      co_return core::failf(core::Errc::kTooLarge, "read answer: body exceeds {} bytes", max_bytes);
    }
    body.append(*piece);
  }
}

bool ResponseReader::done() const { return parser_->is_done(); }

// Another request may follow only if this answer is complete and both sides keep the connection
// open. Leftover bytes rule it out too, since they would be read as the start of the next answer.
bool ResponseReader::reusable() const {
  return parser_->is_done() && parser_->keep_alive() && !parser_->upgrade() && !eof_ &&
         start_ == buf_.size() && head_.status != 101;
}

// Moves the unparsed bytes out and empties the buffer, so a second call returns nothing. Call it
// after readHeader(), otherwise it would take part of the head.
std::string ResponseReader::takeSurplus() {
  std::string out = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  return out;
}

}  // namespace agent::docker::engine
