// Relay request assembly: what the platform sends (a dialer "req" frame, or the long poll's
// pending job) through the frame decoder, the header filter and the path and target checks
// to the request written to the loopback service.
//
// The input is JSON text, read both as a dialer frame and as a long-poll answer. Each request
// is assembled as the dialer stream and the long poll assemble it (the same functions in the
// same order), then written as openLocal writes it (Beast, same fields in the same order).
// Properties: nothing throws; the host is a loopback IP literal and the port the one the
// checks parsed and the registry allows; the request head holds no control byte besides its
// CRLF line ends, a header line for every header and nothing else; the body follows the head
// byte for byte.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "client/records_json.hpp"
#include "core/encoding.hpp"
#include "core/http_types.hpp"
#include "core/http_util.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "netpolicy/ports.hpp"
#include "netpolicy/relay_ports.hpp"
#include "netpolicy/relay_target.hpp"
#include "relay/dialer.hpp"
#include "relay/frame.hpp"
#include "relay/headers.hpp"
#include "relay/local_http.hpp"

namespace http = boost::beast::http;
using namespace agent;

namespace {

// The dialer's default target when none is configured.
constexpr std::string_view kDefaultLocal = "http://127.0.0.1:8000";

bool isLoopbackLiteral(std::string_view host) {
  if (host == "::1") return true;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    const std::size_t dot = std::min(host.find('.', pos), host.size());
    const std::string_view part = host.substr(pos, dot - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    const auto n = netpolicy::parseDecimal(part);
    if (!n || *n < 0 || *n > 255 || part[0] == '+' || part[0] == '-') return false;
    if (parts == 0 && *n != 127) return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

// The request head and body as openLocal writes them.
std::string wire(const relay::LocalRequest& request) {
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(request.target.path.empty() ? std::string("/") : request.target.path);
  req.set(http::field::host, request.target.hostPort());
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  const bool head = method == "HEAD";
  const bool ask_gzip = request.transparent_gzip && !head &&
                        !core::findHeader(request.headers, "Accept-Encoding") &&
                        !core::findHeader(request.headers, "Range");
  if (ask_gzip) req.set(http::field::accept_encoding, "gzip");
  req.set(http::field::connection, "close");
  req.body() = request.body;
  if (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.content_length(req.body().size());
  }
  std::ostringstream out;
  out << req;
  return out.str();
}

bool isFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

void checkRequest(const relay::LocalRequest& request, std::uint16_t checked_port,
                  std::string_view origin) {
  FUZZ_CHECK(isLoopbackLiteral(request.target.host), origin, request.target.host);
  FUZZ_CHECK(request.target.port == checked_port, origin);
  FUZZ_CHECK(netpolicy::isAllowedRelayLocalPort(request.target.port), origin);
  // openLocal refuses a method that is not a token before it writes anything.
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  if (!core::http_util::isToken(method)) return;

  const std::string bytes = wire(request);
  const std::size_t head_end = bytes.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos, origin);
  FUZZ_CHECK(std::string_view(bytes).substr(head_end + 4) == request.body, origin, bytes);
  const std::string_view head = std::string_view(bytes).substr(0, head_end + 2);

  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    FUZZ_CHECK(eol != std::string_view::npos, origin, bytes);
    const std::string_view line = head.substr(pos, eol - pos);
    for (char c : line) {
      FUZZ_CHECK(isFieldValueByte(static_cast<unsigned char>(c)), origin, bytes);
    }
    if (lines == 0) {
      const std::string want =
          method + " " + (request.target.path.empty() ? "/" : request.target.path) + " HTTP/1.1";
      FUZZ_CHECK(line == want, origin, line, want);
    } else {
      const std::size_t colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos, origin, line);
      FUZZ_CHECK(core::http_util::isToken(line.substr(0, colon)), origin, line);
      if (lines == 1) {
        FUZZ_CHECK(line == "Host: " + request.target.hostPort(), origin, line);
      }
    }
    ++lines;
    pos = eol + 2;
  }
  // Request line, Host, the relayed headers, Connection, and Accept-Encoding or
  // Content-Length as the request has them.
  FUZZ_CHECK(lines >= request.headers.size() + 3 && lines <= request.headers.size() + 5, origin,
             bytes);
}

// As PlatformDialer::serveStream assembles a request (without the port remapping hooks).
void dialerRequest(relay::PlatformFrame frame) {
  if (frame.type != relay::frame_type::kReq) return;
  std::string target_url(kDefaultLocal);
  if (auto it = frame.headers.find(relay::kTargetHeader);
      it != frame.headers.end() && !it->second.empty()) {
    std::string wanted = it->second;
    while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
    frame.headers.erase(it);
    if (!netpolicy::isAllowedLoopbackTarget(wanted)) return;
    target_url = std::move(wanted);
  }
  auto base = netpolicy::checkRelayTargetUrl(target_url);
  FUZZ_CHECK(base.has_value(), target_url);
  std::string path = frame.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string body;
  if (!frame.body_b64.empty()) {
    auto decoded = core::base64Decode(frame.body_b64);
    if (!decoded) return;
    body = std::move(*decoded);
  }
  auto full = netpolicy::appendRelayPath(*base, path);
  if (!full) return;
  relay::LocalRequest req;
  req.method = frame.method.empty() ? std::string("GET") : frame.method;
  req.target = std::move(*full);
  req.headers = relay::relayRequestHeaders(frame.headers);
  req.body = std::move(body);

  auto parsed = boost::urls::parse_uri(target_url);
  FUZZ_CHECK(parsed.has_value() && parsed->has_port(), target_url);
  checkRequest(req, parsed->port_number(), target_url);
}

// As relay::Client::serveJob (the long poll) assembles a request.
void longPollRequest(const client::RelayPendingJob& job) {
  auto target = netpolicy::relayTargetForLocalPort(job.local_port, job.path);
  if (!target) return;
  std::string body;
  if (!job.body_b64.empty()) {
    auto decoded = core::base64Decode(job.body_b64);
    if (!decoded) return;
    body = std::move(*decoded);
  }
  relay::LocalRequest req;
  req.method = job.method.empty() ? std::string("GET") : job.method;
  req.target = *target;
  req.headers = relay::relayRequestHeaders(job.headers);
  req.body = std::move(body);

  const auto port = netpolicy::parseDecimal(core::trimSpace(job.local_port));
  FUZZ_CHECK(port && *port >= 1 && *port <= 65535, job.local_port);
  checkRequest(req, static_cast<std::uint16_t>(*port), job.local_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One port registered by an agent service, besides the fixed tenant ports.
  static const netpolicy::RelayPortRelease kRegistered =
      netpolicy::registerRelayLocalPort(9123).value();
  (void)kRegistered;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = relay::decodeFrame(text)) {
    // A frame survives our own encoding unchanged (texts made valid UTF-8 first).
    if (core::isValidUtf8(text)) {
      auto again = relay::decodeFrame(relay::encodeFrame(*frame));
      FUZZ_CHECK(again.has_value(), relay::encodeFrame(*frame));
      FUZZ_CHECK(*again == *frame, relay::encodeFrame(*frame));
    }
    dialerRequest(std::move(*frame));
  }
  if (auto v = core::json::parse(text)) {
    if (auto pending = client::decodeRelayPendingResponse(*v); pending && pending->job) {
      longPollRequest(*pending->job);
    }
  }
  return 0;
}
