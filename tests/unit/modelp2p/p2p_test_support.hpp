/*
 * Lets a test hold real HTTP exchanges within one process. IoThread runs the server coroutines on
 * its own thread while the test thread drives a pull and inspects the outcome, so OriginServer
 * guards its log and redirect target with a mutex and keeps its mode atomic. An IoThread has to
 * exist before an OriginServer is built on its executor. A manifest cut by signedManifest from the
 * origin's bytes and URL matches what that origin serves, and editing it afterwards calls for
 * resign.
 */
#pragma once

// Shared scaffolding of the model distribution tests: a server io_context on its own thread,
// an origin server with byte ranges and scripted misbehaviour, temporary folders, and signed
// manifests cut from test data.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/crypto.hpp"
#include "core/http_server.hpp"
#include "modelp2p/manifest.hpp"

namespace agent::modelp2p::testing {

namespace fs = std::filesystem;

class IoThread {
 public:
  // Members are initialized in declaration order, so the thread starts last. The work guard keeps
  // run() from returning while no server has queued anything yet.
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    // Makes run() return without waiting for open connections; the join must follow, as destroying
    // a joinable thread ends the process.
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // constant.
    std::string templ = (fs::temp_directory_path() / "modelp2p-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Deterministic bytes of any length.
inline std::string patternBytes(std::size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  unsigned x = seed;
  for (auto& c : out) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on each run. The
    // byte is taken from bit 16 up because the low bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// A manifest of `data` cut into pieces, signed with `key`.
inline Manifest signedManifest(const std::string& key, const std::string& artifact_id,
                               const std::string& data, std::int64_t piece_size,
                               const std::string& origin, bool digests = true) {
  Manifest m;
  m.artifact_id = artifact_id;
  m.name = "org/" + artifact_id;
  m.origin_uri = origin;
  m.total_size = static_cast<std::int64_t>(data.size());
  m.piece_size = piece_size;
  std::int64_t index = 0;
  // The last piece may be short: 3500 bytes cut by 1000 end with offset 3000 and size 500. The
  // piece size must be above zero or the loop would not advance.
  for (std::size_t off = 0; off < data.size(); off += static_cast<std::size_t>(piece_size)) {
    const std::string chunk = data.substr(off, static_cast<std::size_t>(piece_size));
    m.pieces.push_back(Piece{index++, static_cast<std::int64_t>(off),
                             static_cast<std::int64_t>(chunk.size()),
                             digests ? core::sha256Hex(chunk) : std::string()});
  }
  // Signed last, since the payload covers the fields filled in above.
  m.signature = core::hmacSha256Hex(key, manifestSignPayload(m));
  return m;
}

inline void resign(Manifest& m, const std::string& key) {
  m.signature = core::hmacSha256Hex(key, manifestSignPayload(m));
}

// An origin on 127.0.0.1 serving `data` at any path with "bytes=a-b" ranges. `mode` scripts
// misbehaviour; every request's target and Range header are recorded.
class OriginServer {
 public:
  enum class Mode { kNormal, kIgnoreRange, kWrongContentRange, kServerError, kRedirect };

  OriginServer(boost::asio::any_io_executor ex, std::string data)
      : data_(std::move(data)), server_(ex) {
    // Set before listening so that the first connection finds its handler. It captures this, so
    // the object must not move.
    server_.fallback([this](core::ServerRequest req) { return serve(std::move(req)); });
    port_ = *server_.listen("127.0.0.1", 0);
  }

  std::string url(std::string_view path = "/artifact") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void setMode(Mode m) { mode_ = m; }
  void setRedirect(std::string location) {
    std::lock_guard lock(mu_);
    redirect_ = std::move(location);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  boost::asio::awaitable<core::ServerResponse> serve(core::ServerRequest req) {
    const std::string range = req.header("Range").value_or("");
    {
      // Logged before the mode is looked at, so refused requests count as well.
      std::lock_guard lock(mu_);
      requests_.push_back(req.target + " " + range);
    }
    core::ServerResponse r;
    switch (mode_.load()) {
      case Mode::kServerError:
        co_return core::ServerResponse::text(503, "busy\n");
      case Mode::kRedirect: {
        std::lock_guard lock(mu_);
        r.status = 302;
        r.headers.emplace_back("Location", redirect_);
        co_return r;
      }
      default:
        break;
    }
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    if (range.empty() || mode_ == Mode::kIgnoreRange) {
      r.body = data_;
      co_return r;
    }
    std::int64_t a = 0;
    std::int64_t b = 0;
    // Both ends are required; an open range such as "bytes=5-" fills one number and gets 416.
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b) != 2) {
      co_return core::ServerResponse::text(416, "bad range\n");
    }
    r.status = 206;
    // Both ends are inclusive, hence the + 1: 3000-3499 is 500 bytes.
    r.body = data_.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1));
    // In this mode only the header lies about the start; the body is still the range asked for.
    const std::int64_t shown = mode_ == Mode::kWrongContentRange ? 0 : a;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", shown, b, data_.size()));
    co_return r;
  }

  std::string data_;
  core::HttpServer server_;
  unsigned short port_ = 0;
  std::atomic<Mode> mode_{Mode::kNormal};
  mutable std::mutex mu_;
  std::string redirect_;
  std::vector<std::string> requests_;
};

}  // namespace agent::modelp2p::testing
