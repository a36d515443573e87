/*
 * Serves scripted answers over loopback HTTP from its own thread and records each request, with
 * one mutex guarding the script and the record. The constructor listens before it starts the
 * thread, so url() is valid as soon as construction ends.
 */
#include "fake_platform.hpp"

#include <stdexcept>

namespace agent::client::testing {
namespace {

// Takes the response by value, so it lives in the coroutine frame until the coroutine runs.
boost::asio::awaitable<core::ServerResponse> answer(core::ServerResponse response) {
  co_return response;
}

}  // namespace

FakePlatform::FakePlatform() : work_(io_.get_executor()), server_(io_.get_executor()) {
  server_.fallback([state = state_](core::ServerRequest req) {
    core::ServerResponse response = core::ServerResponse::json(200, "{}");
    {
      std::lock_guard lock(state->mu);
      auto it = state->replies.find(req.path);
      if (it != state->replies.end()) response = it->second;
      // Must come after the lookup, because the move takes req.path with it.
      state->requests.push_back(std::move(req));
    }
    return answer(std::move(response));
  });
  auto port = server_.listen("127.0.0.1", 0);
  if (!port) throw std::runtime_error("fake platform listen: " + port.error().message());
  port_ = *port;
  thread_ = std::thread([this] { io_.run(); });
}

FakePlatform::~FakePlatform() {
  server_.close();
  work_.reset();
  // Makes run() return; join() would otherwise wait for as long as the loop has work.
  io_.stop();
  thread_.join();
}

std::string FakePlatform::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePlatform::reply(const std::string& path, int status, std::string body,
                         core::HttpHeaders headers) {
  core::ServerResponse response = core::ServerResponse::json(status, std::move(body));
  for (auto& header : headers) core::setHeader(response.headers, header.first, header.second);
  std::lock_guard lock(state_->mu);
  state_->replies[path] = std::move(response);
}

std::vector<core::ServerRequest> FakePlatform::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

void FakePlatform::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace agent::client::testing
