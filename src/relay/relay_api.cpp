/*
 * Passes each relay call on to the platform client that the adapter points to, without owning it;
 * results come back unchanged, except that the base URL loses its trailing slashes.
 */
#include "relay/relay_api.hpp"

#include "client/client.hpp"

namespace agent::relay {

namespace asio = boost::asio;

asio::awaitable<core::Result<void>> APIAdapter::relayComplete(core::Context ctx,
                                                              CompletePayload payload) {
  auto r = co_await client_->relayComplete(std::move(ctx), std::move(payload));
  co_return r;
}

asio::awaitable<core::Result<PendingResponse>> APIAdapter::relayPending(core::Context ctx,
                                                                        int wait_seconds) {
  auto r = co_await client_->relayPending(std::move(ctx), wait_seconds);
  co_return r;
}

std::string APIAdapter::serverBaseUrl() const {
  std::string url = client_->serverBaseUrl();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void APIAdapter::setRelayHeaders(core::HttpHeaders& headers) const {
  client_->setRelayHeaders(headers);
}

}  // namespace agent::relay
