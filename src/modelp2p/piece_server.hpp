#pragma once

// The piece server: hands out one cached piece per request to other hosts that hold a valid
// piece token minted for this host (GET /model-p2p/piece/<artifact>/<index>?token=&expires=).
// Until setAuth() gave it the host-scoped key and this host's ID, every request is refused
// with 401. Artifacts become servable by registering their pieces directory; the start-up
// scan registers what is already on disk.
//
// Each request is one connection (answered with "Connection: close"); a piece is streamed
// from its file in 1 MiB reads, never held whole in memory. At most 64 connections are open
// at once; one that stalls for 60 s is closed.
//
// Thread-safe: connections run on the server's strand; registration and setAuth may come from
// any thread (one reader/writer lock guards key, host ID and both maps).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/task_group.hpp"

namespace agent::modelp2p {

inline constexpr std::string_view kDefaultP2pAddr = "0.0.0.0:9876";
inline constexpr std::string_view kPiecePathPrefix = "/model-p2p/piece/";

// The address the server binds: an empty address or exactly "0.0.0.0:9876" becomes
// "127.0.0.1:9876", or "0.0.0.0:9876" when bind_all; any other address is kept.
std::string pieceServerBindAddr(std::string_view listen_addr, bool bind_all);

class PieceServer {
 public:
  // An empty cache root means cacheRoot().
  PieceServer(core::log::Logger logger, std::string listen_addr, std::string cache_root,
              bool bind_all = false);
  // Closes the listener and every open connection and waits (at most 2 s) for their tasks;
  // do not destroy the server on one of its own io threads.
  ~PieceServer();
  PieceServer(const PieceServer&) = delete;
  PieceServer& operator=(const PieceServer&) = delete;

  // Binds and starts serving on a strand of the executor: "model-p2p listen: %w".
  [[nodiscard]] core::Result<void> listen(boost::asio::any_io_executor executor);
  void close();
  // The bound port (0 before listen()).
  unsigned short port() const;
  const std::string& addr() const { return addr_; }

  void setAuth(std::string key, std::string host_id);
  void registerArtifact(const std::string& artifact_id, std::string pieces_dir);
  void registerExtractedCache(const std::string& artifact_id, std::string extracted_dir);
  std::optional<std::string> registeredExtracted(const std::string& artifact_id) const;

  // Registers every artifact found in the cache root: (artifacts, extracted directories).
  std::pair<int, int> reconcileLocalCache();

  // "http://<public host or 127.0.0.1>:<port of the listen address, or 9876>".
  std::string publicUrl(std::string_view public_host) const;

  struct State;
  struct Listener;

 private:
  std::string addr_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<core::TaskGroup> tasks_;
};

// True when the artifact directory holds an assembled artifact file or at least one piece.
bool localCacheHasArtifact(const std::string& artifact_dir, const std::string& pieces_dir);

}  // namespace agent::modelp2p
