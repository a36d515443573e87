#pragma once

// The relay's view of the platform: the long poll for relay items, the completion of a relay
// job, and what the WebSocket connections (platform dialer, tunnels) need to authenticate.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_types.hpp"

namespace agent::client {
class Client;
}

namespace agent::relay {

// The relay records are the platform client's wire records.
using PendingJob = client::RelayPendingJob;
using WSTunnelOffer = client::RelayTunnelOffer;
using PendingResponse = client::RelayPendingResponse;
using CompletePayload = client::RelayCompletion;

// How the relay code reaches the platform. Implementations must be safe to call from any
// task; the relay never calls them with a lock held.
class RelayAPI {
 public:
  virtual ~RelayAPI() = default;

  // Posts the outcome of one relay job (`payload.job_id` names it).
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<void>> relayComplete(
      core::Context ctx, CompletePayload payload) = 0;
  // Long-polls for the next relay item; the platform holds the request for at most
  // `wait_seconds`. Both parts are empty when nothing is pending.
  [[nodiscard]] virtual boost::asio::awaitable<core::Result<PendingResponse>> relayPending(
      core::Context ctx, int wait_seconds) = 0;
  // The platform base URL from the configuration, without trailing "/".
  [[nodiscard]] virtual std::string serverBaseUrl() const = 0;
  // Adds the host authentication headers (X-Host-Key, Authorization) of the relay
  // connections.
  virtual void setRelayHeaders(core::HttpHeaders& headers) const = 0;
};

// RelayAPI over the platform client. The client must outlive the adapter.
class APIAdapter final : public RelayAPI {
 public:
  explicit APIAdapter(client::Client* client) : client_(client) {}

  [[nodiscard]] boost::asio::awaitable<core::Result<void>> relayComplete(
      core::Context ctx, CompletePayload payload) override;
  [[nodiscard]] boost::asio::awaitable<core::Result<PendingResponse>> relayPending(
      core::Context ctx, int wait_seconds) override;
  [[nodiscard]] std::string serverBaseUrl() const override;
  void setRelayHeaders(core::HttpHeaders& headers) const override;

 private:
  client::Client* client_;
};

}  // namespace agent::relay
