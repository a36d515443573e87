#pragma once

// A small WebSocket client for the tests of the stand-in terminal server. It works on any pair
// of descriptors (a socket, or the pipes of a `docker exec` running termpipe), sends masked
// frames as a browser does and checks the handshake with OpenSSL's SHA-1.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "process_support.hpp"

namespace agent::termpipe::test {

inline std::string base64(const unsigned char* data, std::size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string expectedAccept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

struct Frame {
  bool fin = false;
  unsigned opcode = 0;
  std::string payload;
};

class WsClient {
 public:
  WsClient(int read_fd, int write_fd) : rfd_(read_fd), wfd_(write_fd) {}

  // Sends the upgrade request for path with a fresh random key and reads the answer's
  // header block. Returns the header block (status line included), or nullopt on timeout.
  std::optional<std::string> handshake(const std::string& path, const std::string& protocols,
                                       Clock::time_point deadline) {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    key_ = base64(raw, sizeof raw);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" +
                      "Connection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
    req += "\r\n";
    if (!writeAll(wfd_, req)) return std::nullopt;
    std::string got;
    if (!readUntil(
            rfd_, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; },
            deadline)) {
      return std::nullopt;
    }
    std::size_t end = got.find("\r\n\r\n") + 4;
    pending_ = got.substr(end);
    return got.substr(0, end);
  }

  const std::string& key() const { return key_; }

  bool send(unsigned opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i & 3])));
    }
    return writeAll(wfd_, f);
  }

  // The next frame from the server; nullopt when the stream ends or the deadline passes
  // (eof() tells which).
  std::optional<Frame> next(Clock::time_point deadline) {
    for (;;) {
      if (auto f = parse()) return f;
      char buf[65536];
      if (!waitReadable(rfd_, deadline)) return std::nullopt;
      ssize_t n = ::read(rfd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool eof() const { return eof_; }

 private:
  std::optional<Frame> parse() {
    if (pending_.size() < 2) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
    Frame f;
    f.fin = (byte(0) & 0x80) != 0;
    f.opcode = byte(0) & 0x0F;
    bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t len = byte(1) & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (pending_.size() < 4) return std::nullopt;
      len = (std::uint64_t{byte(2)} << 8) | byte(3);
      head = 4;
    } else if (len == 127) {
      if (pending_.size() < 10) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
      head = 10;
    }
    EXPECT_FALSE(masked) << "server frames must not be masked";
    if (masked) head += 4;
    if (pending_.size() < head + len) return std::nullopt;
    f.payload = pending_.substr(head, static_cast<std::size_t>(len));
    pending_.erase(0, head + static_cast<std::size_t>(len));
    return f;
  }

  int rfd_;
  int wfd_;
  std::string key_;
  std::string pending_;
  bool eof_ = false;
};

// Reads frames until the terminal output (payloads of '0' frames, prefix removed) contains
// every one of wanted. Pongs are collected in pongs; every data frame must be a binary '0'
// frame. Returns false at the deadline or the end of the stream.
inline bool readOutputUntil(WsClient& ws, std::string& output,
                            const std::vector<std::string>& wanted, Clock::time_point deadline,
                            std::vector<std::string>* pongs = nullptr) {
  auto done = [&] {
    for (const auto& w : wanted) {
      if (output.find(w) == std::string::npos) return false;
    }
    return true;
  };
  while (!done()) {
    auto f = ws.next(deadline);
    if (!f) return false;
    if (f->opcode == 0xA) {
      if (pongs != nullptr) pongs->push_back(f->payload);
      continue;
    }
    if (f->opcode == 0x8) return false;
    EXPECT_EQ(f->opcode, 0x2u) << "output must come in binary frames";
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->payload.empty());
    if (f->payload.empty()) continue;
    EXPECT_EQ(f->payload[0], '0') << "output frames start with '0'";
    output += f->payload.substr(1);
  }
  return true;
}

}  // namespace agent::termpipe::test
