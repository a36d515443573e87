#pragma once

// The guard of every model download request: artifacts come from URLs the platform and other
// hosts name, so a download must never reach this host, its local network or a cloud
// metadata service. The URL is checked before the request and at every redirect hop, and the
// addresses a name resolves to are checked at connect time, where the connection then goes
// only to the checked addresses (a DNS answer that changes between the check and the connect
// cannot slip through).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"

namespace agent::modelp2p {

// Settings of the model download client; the defaults are the production values.
struct DownloadSettings {
  // Lifts the host and address checks (isolated demos and tests against loopback). Scheme
  // and credential checks stay.
  bool allow_private = false;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::hours(1)};
  // Where piece hashing and assembly run (they read whole files); the caller's executor when
  // null.
  boost::asio::thread_pool* blocking = nullptr;
};

// Redirects followed before the next one is refused.
inline constexpr int kMaxModelDownloadRedirects = 4;

// True for addresses a download must not reach: unparsable text, unspecified, loopback,
// 0.0.0.0/8, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16,
// fe80::/10), multicast of any scope, carrier-grade NAT 100.64/10 and 100.100.100.200.
// IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses are tested as the
// IPv4 address they carry.
bool unsafeModelDownloadIp(std::string_view address);

// Checks a URL without resolving it (kInvalidArgument):
//   "invalid model download URL", "unsupported model download URL scheme",
//   "model download URL must not embed credentials", then unless allow_private:
//   "model download URL targets a local host" (localhost, *.localhost, *.local),
//   "model download URL targets a restricted network" (an unsafe IP literal).
// A host name is checked when the connection resolves it (modelDownloadClientOptions).
[[nodiscard]] core::Result<void> validateModelDownloadUrl(std::string_view raw, bool allow_private);

// Checks the addresses a name resolved to: "model download host cannot be resolved" for none,
// "model download host resolves to a restricted network" when any is unsafe.
[[nodiscard]] core::Result<void> checkResolvedModelHost(const std::vector<std::string>& addresses,
                                                        bool allow_private);

// The client options of one download: no proxy, no gzip, the time-outs of `settings`, every
// redirect target validated ("too many model download redirects" past the fourth), every
// resolved address checked.
core::HttpClientOptions modelDownloadClientOptions(const DownloadSettings& settings);

}  // namespace agent::modelp2p
