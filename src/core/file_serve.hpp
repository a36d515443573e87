#pragma once

// The connection skeleton of the agent's small file servers (the checkpoint bundle server and
// the model piece server): one request per connection, answered with a plain-text error or a
// file streamed from disk, then closed.
//
// A ServeHub holds the listening socket and the set of open connections, all on one strand.
// acceptConnections() runs its accept loop; each accepted socket is served by one task that
// wraps it in a ServedConnection, which reads the request head, writes the answer and, when
// destroyed, closes the socket and drops it from the hub. Every read or write re-arms an idle
// guard that closes the socket when that one operation stalls for the idle limit.
//
// Routes, reason phrases, bodies and logging stay with each server; this file owns only the
// bytes on the wire that both share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/task_group.hpp"

namespace agent::core {

// The listener and open connections of one server. The acceptor and the connection set are
// touched only on the strand; close() may come from any thread. Hold it in a shared_ptr: the
// accept loop, every connection and close() keep it alive while they need it.
class ServeHub : public std::enable_shared_from_this<ServeHub> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit ServeHub(boost::asio::strand<boost::asio::any_io_executor> strand);
  ServeHub(const ServeHub&) = delete;
  ServeHub& operator=(const ServeHub&) = delete;

  boost::asio::strand<boost::asio::any_io_executor>& strand() { return strand_; }
  // Opened, bound and put to listen by the server before the accept loop starts.
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

  // True once close() was called.
  [[nodiscard]] bool closing() const { return closing_.load(); }
  // The first call, from any thread, marks the hub closing, runs `first` (e.g. dropping a port
  // registration) and then closes the listener and every open connection on the strand; it
  // returns true. Later calls do nothing and return false.
  bool close(const std::function<void()>& first = nullptr);

  // The open connections; on the strand only. A served connection joins when accepted and
  // leaves when its ServedConnection is destroyed.
  void track(std::shared_ptr<Socket> socket) { conns_.insert(std::move(socket)); }
  void forget(const std::shared_ptr<Socket>& socket) { conns_.erase(socket); }
  [[nodiscard]] std::size_t openConnections() const { return conns_.size(); }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closing_{false};
  std::set<std::shared_ptr<Socket>> conns_;
};

// Accepts on the hub's strand until the listener closes. Each accepted socket joins the hub
// and `serve` runs it as a task of `tasks` (named `task_name`) on the strand; while
// `max_connections` (0: no cap) are open, a new socket is closed unanswered and the loop goes
// on. An accept error while the hub is not closing ends the loop and goes to `on_stop` with
// its message. Run it on the hub's strand.
boost::asio::awaitable<void> acceptConnections(
    std::shared_ptr<ServeHub> hub, TaskGroup* tasks, std::string task_name,
    std::size_t max_connections,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ServeHub::Socket>)> serve,
    std::function<void(const std::string&)> on_stop);

// The head of one request.
struct RequestHead {
  enum class Status {
    kOk,        // a whole head arrived
    kBodySent,  // the request carries a body: answer 400 and close
    kBroken,    // the peer left, stalled, or sent no valid head: close unanswered
  };
  Status status = Status::kBroken;
  std::string method;  // as sent ("GET")
  std::string target;  // path plus query, as sent
};

// One connection of a hub, used by the single task serving it on the hub's strand.
// Destroying it closes the socket and drops it from the hub.
class ServedConnection {
 public:
  ServedConnection(std::shared_ptr<ServeHub> hub, std::shared_ptr<ServeHub::Socket> socket,
                   std::chrono::nanoseconds idle_limit);
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  ServeHub::Socket& socket() { return *socket_; }

  // Reads one request head: at most 16 KiB of header, no body.
  boost::asio::awaitable<RequestHead> readHead();

  // The views handed to sendText and sendFile must stay valid until the returned awaitable
  // completes: co_await it at once.

  // Writes "HTTP/1.1 <status> <reason>" with a text/plain body, nosniff and Connection: close.
  // A write error is dropped: the connection is closed next anyway.
  boost::asio::awaitable<void> sendText(int status, std::string_view reason, std::string_view body);

  // Writes a 200 OK head with the content type and Content-Length `size`, then `size` bytes of
  // the open file `fd` from offset 0, read with pread in 1 MiB chunks. Returns an empty string
  // when every byte went out, else why not: a write error's message, "file ended early", or
  // `errno_text` of a failed read (strerror when null).
  boost::asio::awaitable<std::string> sendFile(int fd, std::uint64_t size,
                                               std::string_view content_type,
                                               std::string (*errno_text)(int) = nullptr);

  // Ends the sending side after a complete answer, so the peer sees a clean end of stream.
  void finish();

 private:
  void arm();

  std::shared_ptr<ServeHub> hub_;
  std::shared_ptr<ServeHub::Socket> socket_;
  std::chrono::nanoseconds idle_limit_;
  boost::asio::steady_timer stall_;
};

}  // namespace agent::core
