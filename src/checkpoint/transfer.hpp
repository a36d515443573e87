#pragma once

// Direct transfer of a checkpoint bundle between hosts over HTTP, without an object store.
//
// The exporting host serves one bundle file on a short-lived loopback server behind a random
// token (the platform's relay reaches the port, which is registered with the relay port
// registry while the server lives). The restoring host downloads it with strict size checks.
// The token is a bearer credential for the bundle: it travels only inside the URL and is
// never logged (URLs are logged and put into errors without their query).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "checkpoint/http_stream.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "netpolicy/relay_ports.hpp"

namespace agent::core {
class TaskGroup;
}

namespace agent::checkpoint {

// A downloaded bundle holds at most 64 GiB.
inline constexpr std::uint64_t kMaxBundleBytes = 68719476736ULL;
// How long a bundle is offered unless the caller says otherwise.
inline constexpr std::chrono::minutes kDefaultServeTtl{30};

// Registers a loopback port with the relay port registry.
using PortRegistrar = std::function<core::Result<netpolicy::RelayPortRelease>(std::int64_t port)>;

struct ServeOptions {
  // Host named in the URL; "127.0.0.1" when empty.
  std::string public_host;
  // The access token; a fresh random one when empty.
  std::string token;
  // Time to live; <= 0 means kDefaultServeTtl.
  std::chrono::nanoseconds ttl{0};
  // The process-wide relay port registry when empty.
  PortRegistrar register_port;
  // Owner of the server's tasks (accept loop, requests, TTL watcher). Required; must outlive
  // the server.
  core::TaskGroup* tasks = nullptr;
  core::log::Logger logger;
};

struct Served {
  // http://HOST:PORT/checkpoints/JOB/bundle.tar.gz?token=TOKEN
  std::string url;
  // Ends the offer: the port leaves the registry at once, the listener and open transfers
  // close right after. Callable from any thread, any number of times.
  std::function<void()> stop;
};

// Offers the bundle file until the TTL passes, ctx ends or stop() is called. Only GET of the
// one route answers: 405 for another method, 403 without the right token (length check plus
// constant-time compare), 404 when the file is gone; otherwise the whole file, as often as it
// is asked for. Errors: "bundle path is required", "job ID is required", "bundle file: %w",
// "generate token: %w", "listen: %w", and the registry's error unchanged.
[[nodiscard]] boost::asio::awaitable<core::Result<Served>> serveCheckpoint(core::Context ctx,
                                                                           std::string bundle_path,
                                                                           std::string job_id,
                                                                           ServeOptions options);

struct DownloadOptions {
  // Idle bound of the transfer (no byte for this long); the context bounds the whole.
  StreamOptions transport;
};

// Downloads a direct://, http:// or https:// checkpoint URI into dest_path, never following
// redirects. No partial file is left behind. Errors: resolveUrl's unchanged,
// "create request: %w", "download checkpoint: %w" (transport), "download checkpoint: HTTP %d",
// "download checkpoint: bundle exceeds 68719476736 bytes", "mkdir download dir: %w",
// "create download file: %w", "write download file: %w", "close download file: %w",
// "download checkpoint: size mismatch, expected %d got %d".
[[nodiscard]] boost::asio::awaitable<core::Result<void>> downloadDirect(
    core::Context ctx, std::string uri, std::string dest_path, DownloadOptions options = {});

}  // namespace agent::checkpoint
