// Relay benchmark: the platform dialer against a fast platform-side sink, compared with direct
// loopback requests to the same HTTP service, in one run.
//
//   (a) body throughput of one large response through the dialer vs a direct loopback GET;
//   (b) latency (p50, p99) of small requests through the dialer vs direct (one new
//       connection per request either way, as the relay makes);
//   (c) 100 concurrent streaming responses through the dialer vs 100 direct GETs;
//   (d) the dialer process's peak resident memory during (a) (two body sizes) and (c).
//
// The dialer runs in a child process (this executable with --dialer-child) so that its memory
// is measured alone. The service, the sink and the direct client share the parent process.
//
// Usage: bench_relay [--big-mib N] [--small-requests N] [--streams N] [--stream-mib N]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/context.hpp"
#include "core/log.hpp"
#include "netpolicy/relay_ports.hpp"
#include "relay/dialer.hpp"
#include "relay/relay_api.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// Every completion hands back its error code as the first tuple element instead of throwing, so a
// coroutine can end itself quietly when a peer goes away.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------------------
// The dialer child: a PlatformDialer against the sink, nothing else.

class BenchApi : public agent::relay::RelayAPI {
 public:
  // The base URL is the sink's address, so everything the dialer derives from it stays inside this
  // benchmark.
  explicit BenchApi(std::string base) : base_(std::move(base)) {}
  // Completions are accepted and dropped, and pending polls below get an empty response, so the
  // measured work is the streams the sink asks for.
  awaitable<agent::core::Result<void>> relayComplete(agent::core::Context,
                                                     agent::relay::CompletePayload) override {
    co_return agent::core::ok();
  }
  awaitable<agent::core::Result<agent::relay::PendingResponse>> relayPending(agent::core::Context,
                                                                             int) override {
    co_return agent::relay::PendingResponse{};
  }
  std::string serverBaseUrl() const override { return base_; }
  // The values are placeholders: sinkSession reads the upgrade request but does not compare its
  // headers with anything.
  void setRelayHeaders(agent::core::HttpHeaders& headers) const override {
    headers.emplace_back("X-Host-Key", "bench");
    headers.emplace_back("Authorization", "Bearer bench");
  }

 private:
  std::string base_;
};

// Runs in the child process until the parent ends it with SIGTERM. The arguments are the sink's
// URL and the port of the parent's HTTP service.
int dialerChild(const std::string& sink_url, int service_port) {
  agent::core::log::setMinLevel(agent::core::log::Level::kWarn);
  // The port is registered before the dialer starts, and the handle stays in scope until the
  // function returns. The same port goes into the dialer's target URL below.
  auto release = agent::netpolicy::registerRelayLocalPort(service_port);
  if (!release) return 2;
  asio::io_context io;
  BenchApi api(sink_url);
  agent::relay::PlatformDialer dialer(&api, agent::core::log::Logger(),
                                      fmt::format("http://127.0.0.1:{}", service_port),
                                      io.get_executor());
  // Two threads run this io_context, so the strand keeps the handlers of the dialer's own
  // coroutine from running at the same time as each other.
  asio::co_spawn(asio::make_strand(io), dialer.run(agent::core::Context::background()),
                 asio::detached);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return 0;
}

// ---------------------------------------------------------------------------------------
// The HTTP service: GET /bytes?n=N answers N bytes.

std::string g_block(1024 * 1024, 'x');

// Serves one request per connection and then closes, which matches the "Connection: close" sent in
// the reply and gives each request a connection of its own.
awaitable<void> serviceSession(tcp::socket socket) {
  asio::streambuf buf;
  auto [ec, n] = co_await asio::async_read_until(socket, buf, "\r\n\r\n", kTuple);
  if (ec) co_return;
  // The streambuf may hold more than was asked for. n ends just after the blank line, so only the
  // head is copied.
  std::string head(asio::buffers_begin(buf.data()),
                   asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
  // A request without "?n=" gets a two-byte body.
  std::size_t size = 2;
  // stoull stops at the first character that is not a digit, so "?n=2 HTTP/1.1" gives 2.
  if (auto pos = head.find("?n="); pos != std::string::npos)
    size = std::stoull(head.substr(pos + 3));
  std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      size);
  auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
  if (hec) co_return;
  while (size > 0) {
    // The body is sent from one shared block instead of being built per request, so memory does
    // not grow with n. A body of 2.5 MiB goes out as writes of 1, 1 and 0.5 MiB.
    const std::size_t piece = std::min(size, g_block.size());
    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(g_block.data(), piece), kTuple);
    if (wec) co_return;
    size -= piece;
  }
  error_code ignored;
  // Half-closes first, which tells the client that the body has ended, and then waits in one read
  // for the client to close or send something. Destroying the socket right after the last write
  // would skip that wait.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[256];
  (void)co_await socket.async_read_some(asio::buffer(sink), kTuple);
}

// Loops until accept fails, for instance because the acceptor was closed. The acceptor is held by
// reference, so it has to outlive this coroutine; main owns it.
awaitable<void> serviceAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serviceSession(std::move(socket)), asio::detached);
  }
}

// A direct loopback GET: the number of body bytes read.
awaitable<std::size_t> directGet(int port, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      kTuple);
  // Failures are not thrown from here. They show up as a byte count below n, which callers can
  // compare with what they asked for.
  if (cec) co_return 0;
  // "Connection: close" is what delimits the body: the loop below reads until the stream ends and
  // does not look at Content-Length.
  std::string req = fmt::format(
      "GET /bytes?n={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", n, port);
  (void)co_await asio::async_write(socket, asio::buffer(req), kTuple);
  std::vector<char> buf(64 * 1024);
  std::size_t total = 0;
  bool in_body = false;
  std::string head;
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    // Data is counted before ec is looked at, so bytes delivered with a completion are not lost
    // when the loop then ends.
    if (got > 0) {
      if (in_body) {
        total += got;
      } else {
        // The head can arrive split over several reads, so it is collected until the blank line is
        // found.
        head.append(buf.data(), got);
        if (auto pos = head.find("\r\n\r\n"); pos != std::string::npos) {
          in_body = true;
          // The read that completes the head may already carry body bytes. With 200 bytes
          // collected and the separator at 146, 200 - 146 - 4 = 50 of them belong to the body.
          total += head.size() - pos - 4;
        }
      }
    }
    if (ec) break;
  }
  co_return total;
}

// ---------------------------------------------------------------------------------------
// The platform sink: accepts the dial, sends req frames, counts the answered bytes.

struct StreamStat {
  // Counts decoded body bytes, not the base64 text that carries them.
  std::size_t bytes = 0;
  int status = 0;
  bool done = false;
  // Stays empty unless the stream ended with an "err" frame.
  std::string error;
  // Called by sinkSession when the stream ends. It refers to locals of relayed(), so it must not
  // be called after that coroutine has returned.
  std::function<void()> on_done;
};

// State shared by the accept loop, the websocket session and relayed(). It has no lock because the
// parent's io_context is run by main's thread alone.
struct Sink {
  // The timer serves as an event: its expiry is never reached, and cancelling it is what wakes the
  // waiter in drive().
  explicit Sink(asio::io_context& io) : acceptor(io), connected(io, Clock::time_point::max()) {}
  tcp::acceptor acceptor;
  // Null until a dialer has connected, so nothing may be sent before the connected timer has been
  // cancelled.
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  asio::steady_timer connected;
  std::map<std::string, StreamStat> streams;
  std::vector<std::string> outq;
  bool writing = false;

  // Queues the frame. A writer that is already running picks it up in its loop; otherwise a new
  // one is started.
  void send(std::string text) {
    outq.push_back(std::move(text));
    if (!writing) asio::co_spawn(acceptor.get_executor(), writer(), asio::detached);
  }

  // Drains the queue in order, waiting for each write before the next, because a websocket stream
  // allows one outstanding async_write.
  awaitable<void> writer() {
    writing = true;
    while (!outq.empty()) {
      // The text is moved into the coroutine's frame so that the buffer stays valid while the
      // write is suspended; send() may grow the queue and relocate its strings meanwhile.
      std::string text = std::move(outq.front());
      outq.erase(outq.begin());
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), kTuple);
      if (ec) break;
    }
    writing = false;
  }
};

// Finds a string value by plain text search instead of parsing JSON, which keeps the sink cheap.
// It expects no space after the colon and does not undo escapes. A missing key gives an empty
// view. The result points into msg and is valid only as long as msg is.
std::string_view field(std::string_view msg, std::string_view key) {
  const std::string needle = fmt::format("\"{}\":\"", key);
  auto pos = msg.find(needle);
  if (pos == std::string_view::npos) return {};
  pos += needle.size();
  auto end = msg.find('"', pos);
  return msg.substr(pos, end - pos);
}

// Works out the decoded size from the length and the padding, without decoding. "eHg=" has 4
// characters, so 4 / 4 * 3 = 3, less one for the "=", which gives 2. The input has to be padded to
// a multiple of four.
std::size_t base64Bytes(std::string_view b64) {
  std::size_t n = b64.size() / 4 * 3;
  if (!b64.empty() && b64.back() == '=') --n;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') --n;
  return n;
}

awaitable<void> sinkSession(Sink& sink, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade request is read as plain HTTP first and then handed to async_accept, because the
  // websocket stream takes over the socket only afterwards.
  auto [rec, rn] = co_await http::async_read(socket, buffer, req, kTuple);
  if (rec) co_return;
  sink.ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
  // Raises the limit on one incoming message above Beast's default. A message over the limit fails
  // the read and ends the session.
  sink.ws->read_message_max(64 * 1024 * 1024);
  auto [aec] = co_await sink.ws->async_accept(req, kTuple);
  if (aec) co_return;
  // Releases drive(), which waits on this timer before it sends its first request. It comes after
  // the handshake so that frames can be written at once.
  sink.connected.cancel();
  beast::flat_buffer in;
  for (;;) {
    auto [ec, n] = co_await sink.ws->async_read(in, kTuple);
    if (ec) co_return;
    const auto data = in.cdata();
    // The flat buffer is contiguous, so the message can be viewed in place. This view, and those
    // field() cuts from it, last until the consume at the end of the loop.
    std::string_view msg(static_cast<const char*>(data.data()), data.size());
    const std::string_view type = field(msg, "type");
    // Frames for an unknown stream, or without a stream id, are ignored.
    auto it = sink.streams.find(std::string(field(msg, "stream_id")));
    if (it != sink.streams.end()) {
      StreamStat& s = it->second;
      if (type == "resp_chunk") {
        s.bytes += base64Bytes(field(msg, "data_b64"));
      } else if (type == "resp_head") {
        auto pos = msg.find("\"status\":");
        // 9 is the length of the text "status": with its quotes and colon, so atoi starts at the
        // number.
        if (pos != std::string_view::npos) s.status = std::atoi(msg.data() + pos + 9);
      } else if (type == "resp_end" || type == "err") {
        // An error ends a stream just as a normal end does; otherwise relayed() would wait forever
        // for a stream that failed.
        s.done = true;
        if (type == "err") s.error = std::string(field(msg, "msg"));
        if (s.on_done) s.on_done();
      }
    }
    // Empties the buffer for the next read, which would otherwise append to this message. It has
    // to follow the last use of the views above.
    in.consume(in.size());
  }
}

awaitable<void> sinkAccept(Sink& sink) {
  for (;;) {
    auto [ec, socket] = co_await sink.acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(sink.acceptor.get_executor(), sinkSession(sink, std::move(socket)),
                   asio::detached);
  }
}

// Runs on across calls, so an id is not reused and a late frame of an earlier stream cannot be
// counted for a newer one.
int g_stream_counter = 0;

// Sends one req frame per size and waits until every stream has ended.
awaitable<std::vector<StreamStat>> relayed(Sink& sink, std::vector<std::size_t> sizes) {
  auto ex = co_await asio::this_coro::executor;
  // Used as an event again: the last stream to end cancels it. The wait loop tests the count
  // first, so it does not wait if sizes is empty.
  asio::steady_timer all_done(ex, Clock::time_point::max());
  std::size_t remaining = sizes.size();
  std::vector<std::string> ids;
  for (std::size_t n : sizes) {
    std::string id = fmt::format("b{}", ++g_stream_counter);
    // The entry exists before the request is queued, so the first answering frame finds it.
    // References to map elements stay valid while further entries are added.
    StreamStat& s = sink.streams[id];
    s.on_done = [&remaining, &all_done] {
      if (--remaining == 0) all_done.cancel();
    };
    ids.push_back(id);
    // Doubled braces are fmt's escape for literal ones. For the first stream and two bytes the
    // frame is {"stream_id":"b1","type":"req","path":"/bytes?n=2"}.
    sink.send(fmt::format(R"({{"stream_id":"{}","type":"req","path":"/bytes?n={}"}})", id, n));
  }
  while (remaining > 0) (void)co_await all_done.async_wait(kTuple);
  std::vector<StreamStat> out;
  for (const auto& id : ids) {
    out.push_back(sink.streams[id]);
    // The callback points at this coroutine's locals, which are gone once it returns, so it is
    // removed from the copy handed out.
    out.back().on_done = nullptr;
    sink.streams.erase(id);
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Memory of the child.

std::size_t statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// On Linux, writing 5 sets the recorded peak (VmHWM) back to the current resident size. A later
// peak therefore starts from what the child holds now, not from zero.
void resetPeak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
}

struct Options {
  std::size_t big_mib = 1024;
  int small_requests = 2000;
  int streams = 100;
  std::size_t stream_mib = 8;
};

// Rates are in units of 10^6 bytes per second, latencies in milliseconds and memory in KiB. ok
// turns false when a checked transfer comes up short, and main then exits with 1.
struct Figures {
  double direct_mbps = 0, relay_mbps = 0;
  double direct_p50 = 0, direct_p99 = 0, relay_p50 = 0, relay_p99 = 0;
  double direct_conc_mbps = 0, relay_conc_mbps = 0;
  std::size_t idle_kib = 0, peak_small_body_kib = 0, peak_big_kib = 0, peak_conc_kib = 0;
  bool ok = true;
};

// Sorts its own copy and takes the sample at the rounded-down rank, without interpolation. For
// 2000 samples, p = 0.99 gives 0.99 * 1999 = 1979.01, so index 1979. v must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs the measurements one after another, so that they do not compete with each other. f is
// filled in place and read by main once the event loop has stopped.
awaitable<void> drive(Sink& sink, int port, pid_t child, Options opt, Figures& f) {
  auto ex = co_await asio::this_coro::executor;
  (void)co_await sink.connected.async_wait(kTuple);
  // This blocks the one event-loop thread, so service and sink stand still as well. The idle
  // figure is taken after the pause, when the child is connected but has carried no stream yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.idle_kib = statusKiB(child, "VmRSS");
  const std::size_t big = opt.big_mib * 1024 * 1024;

  // (a) throughput.
  auto t0 = Clock::now();
  std::size_t direct_bytes = co_await directGet(port, big);
  // Uses the bytes that really arrived. 1024 MiB are 1073.7 MB, so 2 s would give about 537 MB/s.
  f.direct_mbps = static_cast<double>(direct_bytes) / 1e6 / seconds(Clock::now() - t0);
  if (direct_bytes != big) f.ok = false;

  // The 64 MiB transfer gives a reference for the peak of the big one: if the dialer buffered
  // whole bodies, the two peaks would differ by about the difference in size.
  resetPeak(child);
  // Parentheses matter here: (1, n) makes one element of value n, while braces would make two
  // elements.
  std::vector<std::size_t> smaller_sizes(1, 64u * 1024 * 1024);
  auto smaller = co_await relayed(sink, std::move(smaller_sizes));
  f.peak_small_body_kib = statusKiB(child, "VmHWM");
  if (smaller[0].bytes != 64u * 1024 * 1024) f.ok = false;

  // Without a second reset, the peak of the 64 MiB transfer would carry over into this figure.
  resetPeak(child);
  t0 = Clock::now();
  std::vector<std::size_t> big_sizes(1, big);
  auto one = co_await relayed(sink, std::move(big_sizes));
  f.relay_mbps = static_cast<double>(one[0].bytes) / 1e6 / seconds(Clock::now() - t0);
  f.peak_big_kib = statusKiB(child, "VmHWM");
  if (one[0].bytes != big || !one[0].error.empty()) {
    fmt::print("relay of {} bytes: got {} ({})\n", big, one[0].bytes, one[0].error);
    f.ok = false;
  }

  // (b) latency of small requests.
  std::vector<double> direct_ms, relay_ms;
  // Direct and relayed requests alternate, one at a time, so drift in the machine's load affects
  // both sets of samples alike.
  for (int i = 0; i < opt.small_requests; ++i) {
    auto s = Clock::now();
    (void)co_await directGet(port, 2);
    direct_ms.push_back(seconds(Clock::now() - s) * 1e3);
    s = Clock::now();
    std::vector<std::size_t> small_sizes(1, 2);
    auto r = co_await relayed(sink, std::move(small_sizes));
    relay_ms.push_back(seconds(Clock::now() - s) * 1e3);
    if (r[0].bytes != 2) f.ok = false;
  }
  f.direct_p50 = percentile(direct_ms, 0.5);
  f.direct_p99 = percentile(direct_ms, 0.99);
  f.relay_p50 = percentile(relay_ms, 0.5);
  f.relay_p99 = percentile(relay_ms, 0.99);

  // (c) concurrent streams.
  const std::size_t each = opt.stream_mib * 1024 * 1024;
  {
    // The completion handlers refer to these locals. The block therefore must not end before
    // remaining reaches 0, which the wait loop at its end ensures.
    asio::steady_timer done(ex, Clock::time_point::max());
    int remaining = opt.streams;
    std::size_t total = 0;
    t0 = Clock::now();
    for (int i = 0; i < opt.streams; ++i) {
      asio::co_spawn(ex, directGet(port, each),
                     [&remaining, &done, &total](std::exception_ptr, std::size_t n) {
                       total += n;
                       if (--remaining == 0) done.cancel();
                     });
    }
    while (remaining > 0) (void)co_await done.async_wait(kTuple);
    f.direct_conc_mbps = static_cast<double>(total) / 1e6 / seconds(Clock::now() - t0);
  }
  // Reset only after the direct requests have finished, so the peak covers just the relayed
  // streams.
  resetPeak(child);
  t0 = Clock::now();
  std::vector<std::size_t> many_sizes(static_cast<std::size_t>(opt.streams), each);
  auto many = co_await relayed(sink, std::move(many_sizes));
  std::size_t total = 0;
  for (const auto& s : many) {
    total += s.bytes;
    if (s.bytes != each) {
      fmt::print("stream: got {} of {} ({})\n", s.bytes, each, s.error);
      f.ok = false;
    }
  }
  // Incomplete streams still add what they delivered to the rate; f.ok records that something was
  // missing.
  f.relay_conc_mbps = static_cast<double>(total) / 1e6 / seconds(Clock::now() - t0);
  f.peak_conc_kib = statusKiB(child, "VmHWM");
  // Closing the acceptor ends sinkAccept. Closing the TCP socket under the websocket, without a
  // closing handshake, fails the pending read and so ends sinkSession.
  sink.acceptor.close();
  sink.ws->next_layer().close();
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is recognised before the options are parsed. The count of four matches child_argv
  // below: program name, flag, sink URL and port.
  if (argc == 4 && std::string(argv[1]) == "--dialer-child") {
    return dialerChild(argv[2], std::atoi(argv[3]));
  }
  Options opt;
  // Options come in name and value pairs. A last argument without a value is ignored, as are
  // unknown names together with their values.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--big-mib") opt.big_mib = std::stoull(argv[i + 1]);
    if (k == "--small-requests") opt.small_requests = std::atoi(argv[i + 1]);
    if (k == "--streams") opt.streams = std::atoi(argv[i + 1]);
    if (k == "--stream-mib") opt.stream_mib = std::stoull(argv[i + 1]);
  }

  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the kernel choose a free one. Both sockets are listening before the child is
  // spawned, so its early connections wait in the backlog until the accept loops run.
  tcp::acceptor service(io, tcp::endpoint(loopback, 0));
  Sink sink(io);
  sink.acceptor.open(tcp::v4());
  sink.acceptor.bind(tcp::endpoint(loopback, 0));
  sink.acceptor.listen();
  const int port = service.local_endpoint().port();
  const std::string sink_url =
      fmt::format("http://127.0.0.1:{}", sink.acceptor.local_endpoint().port());

  // Starts the same executable again, whatever path or working directory this process was launched
  // with.
  const std::string self = "/proc/self/exe";
  const std::string port_text = std::to_string(port);
  char* child_argv[] = {const_cast<char*>("bench_relay"), const_cast<char*>("--dialer-child"),
                        const_cast<char*>(sink_url.c_str()), const_cast<char*>(port_text.c_str()),
                        nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }

  Figures f;
  asio::co_spawn(io, serviceAccept(service), asio::detached);
  asio::co_spawn(io, sinkAccept(sink), asio::detached);
  // The end of drive() ends the run. Stopping the io_context makes run() return even though
  // sessions may still be suspended. The handler runs on failure too, so main always goes on to
  // the cleanup.
  asio::co_spawn(io, drive(sink, port, child, opt, f), [&io, &service](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "bench failed\n");
    service.close();
    io.stop();
  });
  io.run();
  // The child has no exit condition of its own, so it is terminated here, and waitpid then reaps
  // it.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  fmt::print("relay benchmark ({} MiB body, {} small requests, {} streams of {} MiB)\n",
             opt.big_mib, opt.small_requests, opt.streams, opt.stream_mib);
  fmt::print(
      "(a) throughput  direct {:8.1f} MB/s   dialer {:8.1f} MB/s   ratio {:.2f} (goal >= 0.30)\n",
      f.direct_mbps, f.relay_mbps, f.relay_mbps / f.direct_mbps);
  fmt::print(
      "(b) latency     direct p50 {:.3f} ms p99 {:.3f} ms   dialer p50 {:.3f} ms p99 {:.3f} ms\n",
      f.direct_p50, f.direct_p99, f.relay_p50, f.relay_p99);
  // This is the difference between two percentiles, not the percentile of per-request differences.
  fmt::print("                added p50 {:.3f} ms (goal < 0.300)   added p99 {:.3f} ms\n",
             f.relay_p50 - f.direct_p50, f.relay_p99 - f.direct_p99);
  fmt::print("(c) {} streams  direct {:8.1f} MB/s   dialer {:8.1f} MB/s   ratio {:.2f}\n",
             opt.streams, f.direct_conc_mbps, f.relay_conc_mbps,
             f.relay_conc_mbps / f.direct_conc_mbps);
  fmt::print(
      "(d) dialer RSS  idle {} KiB; peak: 64 MiB body {} KiB, {} MiB body {} KiB, "
      "{} streams {} KiB\n",
      f.idle_kib, f.peak_small_body_kib, opt.big_mib, f.peak_big_kib, opt.streams, f.peak_conc_kib);
  // Checked after printing, so the figures can still be seen when a transfer came up short; the
  // exit status tells the two outcomes apart.
  if (!f.ok) {
    fmt::print("some transfers were incomplete\n");
    return 1;
  }
  return 0;
}
