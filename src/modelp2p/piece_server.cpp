/*
 * Serves cached piece files over HTTP to callers holding a valid piece token. listen() binds the
 * address and spawns the accept loop, which runs serveConnection for each socket; that reads one
 * request, lets State::decide choose a refusal or an open file, and sends the result. State is
 * shared between the server object and its connections, so keys and directories can be changed
 * while requests run. reconcileLocalCache fills the directory maps from what is on disk. Requests
 * are refused until setAuth has supplied a key and a host ID.
 */
#include "modelp2p/piece_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/ids.hpp"
#include "core/file_serve.hpp"
#include "core/http_util.hpp"
#include "core/text.hpp"
#include "modelp2p/cache.hpp"
#include "modelp2p/downloader.hpp"
#include "modelp2p/manifest.hpp"

namespace agent::modelp2p {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace log = core::log;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxConnections = 64;
constexpr auto kIdleLimit = std::chrono::seconds(60);
// The longest the destructor waits for running connections after closing the hub.
constexpr auto kCloseWait = std::chrono::seconds(2);

// Splits at the last colon and strips the brackets of an IPv6 host: "[::1]:80" gives "::1" and
// "80". Without brackets "::1" would split into ":" and "1", so such hosts need them. With no
// colon the port comes back empty.
std::pair<std::string, std::string> splitHostPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), ""};
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, std::string(addr.substr(colon + 1))};
}

// The whole text must be a number that fits T: "7x" fails because the parse stops early, and
// "70000" fails for a 16-bit port. A minus sign is accepted for signed types, so callers test the
// range themselves.
template <typename T>
bool parseDecimal(std::string_view text, T& out) {
  if (text.empty() || text.front() == '+') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Any stat error counts as "no", so a missing and an unreadable path look the same to the caller.
bool isRegularFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

// Move-only owner of a descriptor. A moved-from object holds -1, so when an Answer is returned or
// assigned exactly one object closes the file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a request gets: an error text, or the open piece file and its size.
struct Answer {
  int status = 200;
  std::string text;  // error body without its newline
  Fd file;
  std::uint64_t size = 0;
  std::string artifact;
  std::int64_t index = -1;
};

Answer refuse(int status, std::string_view text) {
  Answer a;
  a.status = status;
  a.text = std::string(text);
  return a;
}

}  // namespace

// mu guards the secret, the host ID and both maps. The logger and the cache root are set by the
// PieceServer constructor, before any request can run, and are read without the lock.
struct PieceServer::State {
  log::Logger logger;
  std::string cache_root;
  mutable std::shared_mutex mu;
  std::string sign_secret;
  std::string host_id;
  std::map<std::string, std::string> artifact_dirs;
  std::map<std::string, std::string> extracted_dirs;

  // One request: method, decoded path and raw query.
  Answer decide(bool is_get, std::string_view path, std::string_view query) const {
    // The path is tested before the method, so an unrelated path gets 404 whatever the method is.
    if (!path.starts_with(kPiecePathPrefix)) return refuse(404, "not found");
    if (!is_get) return refuse(405, "method not allowed");
    std::string_view rest = path.substr(kPiecePathPrefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Exactly one slash must remain after trimming: "m1/3" is accepted, while "m1" and "m1/3/x"
    // are not found.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
      return refuse(404, "not found");
    }
    const std::string artifact(rest.substr(0, slash));
    std::int64_t index = -1;
    if (!parseDecimal(rest.substr(slash + 1), index) || index < 0) {
      return refuse(400, "invalid piece index");
    }

    std::string key;
    std::string host;
    std::optional<std::string> registered;
    {
      // Copies what the request needs and lets go of the lock, so that hashing and file access
      // below do not hold up setAuth or a registration.
      std::shared_lock lock(mu);
      key = sign_secret;
      host = host_id;
      auto it = artifact_dirs.find(artifact);
      if (it != artifact_dirs.end()) registered = it->second;
    }
    if (key.empty() || host.empty()) return refuse(401, "unauthorized");
    const std::string token = core::http_util::queryValue(query, "token").value_or("");
    std::int64_t expires = 0;
    // A missing token, a malformed expiry and a wrong or expired token get the same answer, so the
    // response does not tell which of them failed. The piece index is not part of the token, so
    // one token covers all pieces of its artifact.
    if (token.empty() ||
        !parseDecimal(core::http_util::queryValue(query, "expires").value_or(""), expires) ||
        !verifyPieceToken(key, artifact, host, token, expires)) {
      return refuse(401, "unauthorized");
    }
    // The token names the artifact, but a name that is not one path component never reaches
    // the file system.
    if (!client::isSafeId(artifact)) return refuse(404, "not found");

    // A registered directory replaces the default ".pieces-" one. If the piece is not there, the
    // artifact's own directory is tried before the answer is 404.
    const fs::path artifact_dir = fs::path(cache_root) / artifact;
    const fs::path dir =
        registered ? fs::path(*registered) : artifact_dir / (".pieces-" + artifact);
    fs::path file = pieceFilePath(dir, index);
    if (!isRegularFile(file)) {
      file = pieceFilePath(artifact_dir, index);
      if (!isRegularFile(file)) return refuse(404, "not found");
    }
    Answer a;
    a.file = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (a.file.get() < 0) return refuse(404, "not found");
    struct stat st {};
    // The size is taken from the open descriptor and not from the path, so it belongs to the very
    // file being sent even if the name is replaced meanwhile.
    if (::fstat(a.file.get(), &st) != 0) return refuse(500, "internal error");
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.artifact = artifact;
    a.index = index;
    return a;
  }
};

// What a connection needs to stay alive: the accept callbacks and each connection hold a shared
// pointer to it, so hub and state outlast the PieceServer if a connection does.
struct PieceServer::Listener {
  Listener(asio::strand<asio::any_io_executor> s, std::shared_ptr<State> st)
      : hub(std::make_shared<core::ServeHub>(s)), state(std::move(st)) {}
  std::shared_ptr<core::ServeHub> hub;
  std::shared_ptr<State> state;
};

namespace {

// Handles a single request and then ends. The Answer lives in this frame, which keeps the piece
// file open until sendFile has returned.
asio::awaitable<void> serveConnection(std::shared_ptr<PieceServer::Listener> listener,
                                      std::shared_ptr<tcp::socket> sock) {
  core::ServedConnection conn(listener->hub, sock, kIdleLimit);

  const core::RequestHead req = co_await conn.readHead();
  Answer answer;
  // There is no usable request to answer, so the connection is dropped without a response.
  if (req.status == core::RequestHead::Status::kBroken) co_return;
  if (req.status == core::RequestHead::Status::kBodySent) {
    answer = refuse(400, "bad request");
  } else {
    const std::string_view target = req.target;
    const auto qmark = target.find('?');
    // Only the path is decoded here, after the query has been cut off, so an encoded "%3F" in the
    // path is not taken for the start of the query.
    const auto path = core::http_util::percentDecode(target.substr(0, qmark), false);
    const std::string_view query =
        qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
    answer = path ? listener->state->decide(req.method == "GET", *path, query)
                  : refuse(400, "bad request");
  }

  if (answer.status != 200) {
    const std::string body = answer.text + "\n";
    co_await conn.sendText(answer.status, reasonOf(answer.status), body);
    co_return;
  }

  const std::string failure =
      co_await conn.sendFile(answer.file.get(), answer.size, "application/octet-stream");
  // sendFile returns an error text, empty on success. After a failure the connection ends without
  // finish(), since the body promised to the client is incomplete.
  if (!failure.empty()) {
    listener->state->logger.warn(
        "piece serve interrupted",
        {{"artifact_id", answer.artifact}, {"index", answer.index}, {log::keys::kError, failure}});
    co_return;
  }
  conn.finish();
}

// Not a coroutine itself: the callbacks go straight into the accept loop's frame.
asio::awaitable<void> acceptLoop(std::shared_ptr<PieceServer::Listener> listener,
                                 core::TaskGroup* tasks) {
  // The callbacks capture the shared pointer by value, so the listener exists as long as the loop
  // holds them.
  auto serve = [listener](std::shared_ptr<tcp::socket> sock) {
    return serveConnection(listener, std::move(sock));
  };
  auto on_stop = [listener](const std::string& error) {
    listener->state->logger.warn("model-p2p server stopped", {{log::keys::kError, error}});
  };
  return core::acceptConnections(listener->hub, tasks, "model-p2p piece", kMaxConnections,
                                 std::move(serve), std::move(on_stop));
}

}  // namespace

// An empty address and the default one are treated alike: both are narrowed to loopback unless
// bind_all is set. Any other address is kept as given, whatever bind_all says.
std::string pieceServerBindAddr(std::string_view listen_addr, bool bind_all) {
  if (listen_addr.empty() || listen_addr == kDefaultP2pAddr) {
    return bind_all ? std::string(kDefaultP2pAddr) : std::string("127.0.0.1:9876");
  }
  return std::string(listen_addr);
}

// Only stores settings; no socket is opened until listen().
PieceServer::PieceServer(log::Logger logger, std::string listen_addr, std::string cache_root,
                         bool bind_all)
    : addr_(pieceServerBindAddr(listen_addr, bind_all)), state_(std::make_shared<State>()) {
  state_->logger = std::move(logger);
  state_->cache_root = cache_root.empty() ? cacheRoot() : std::move(cache_root);
}

// Closing comes first so that the tasks can end, then the wait gives them a limited time. If
// listen() never got as far as creating tasks_, there is nothing to wait for.
PieceServer::~PieceServer() {
  close();
  if (tasks_) (void)tasks_->waitIdleBlocking(kCloseWait);
}

core::Result<void> PieceServer::listen(asio::any_io_executor executor) {
  const std::string addr = addr_.empty() ? std::string(kDefaultP2pAddr) : addr_;
  auto [host, port_text] = splitHostPort(addr);
  unsigned short port = 0;
  error_code ec;
  // Parses a literal IP address and does no name lookup, so "localhost" is refused here.
  const auto ip = asio::ip::make_address(host, ec);
  if (ec || !parseDecimal(port_text, port)) {
    return core::failf(core::Errc::kInvalidArgument, "model-p2p listen: invalid address {}",
                       core::quote(addr));
  }
  auto listener = std::make_shared<Listener>(asio::make_strand(executor), state_);
  auto& acceptor = listener->hub->acceptor();
  const tcp::endpoint endpoint(ip, port);
  // Each step runs only if the one before succeeded, so ec keeps the first error. Address reuse
  // has to be set before bind to have an effect.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::failf(core::Errc::kIo, "model-p2p listen: {}", ec.message());
  // Read back from the socket because with port 0 the system picks the number.
  const unsigned short bound = acceptor.local_endpoint(ec).port();
  // Created only after the socket is listening, and before the spawn below, because the accept
  // loop is given a raw pointer to this group.
  tasks_ = std::make_unique<core::TaskGroup>(executor, "model-p2p");
  listener_ = listener;
  state_->logger.info("model-p2p server listening",
                      {{log::keys::kAddr, core::http_util::joinHostPort(host, bound)}});
  tasks_->spawnOn(listener->hub->strand(), "model-p2p accept", acceptLoop(listener, tasks_.get()));
  return core::ok();
}

// Does nothing until listen() has set listener_. The destructor calls it again after an explicit
// close.
void PieceServer::close() {
  if (listener_) listener_->hub->close();
}

// Gives 0 before listen() and also when the socket can no longer name its endpoint, for instance
// after it was closed.
unsigned short PieceServer::port() const {
  if (!listener_) return 0;
  error_code ec;
  const auto ep = listener_->hub->acceptor().local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Both values change under one lock, so no request can pair a new key with the old host ID.
// Requests that already took their copies finish with the old pair.
void PieceServer::setAuth(std::string key, std::string host_id) {
  std::unique_lock lock(state_->mu);
  state_->sign_secret = std::move(key);
  state_->host_id = std::move(host_id);
}

// A second registration replaces the first. The directory given here is where decide() looks for
// the piece first.
void PieceServer::registerArtifact(const std::string& artifact_id, std::string pieces_dir) {
  std::unique_lock lock(state_->mu);
  state_->artifact_dirs.insert_or_assign(artifact_id, std::move(pieces_dir));
}

void PieceServer::registerExtractedCache(const std::string& artifact_id,
                                         std::string extracted_dir) {
  // Kept apart from the piece directories: decide() does not read this map, which is queried
  // through registeredExtracted().
  std::unique_lock lock(state_->mu);
  state_->extracted_dirs.insert_or_assign(artifact_id, std::move(extracted_dir));
}

std::optional<std::string> PieceServer::registeredExtracted(const std::string& artifact_id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->extracted_dirs.find(artifact_id);
  if (it == state_->extracted_dirs.end()) return std::nullopt;
  return it->second;
}

// True for a finished artifact file or for at least one file whose name starts with "piece-";
// neither size nor content is looked at. A missing pieces directory sets ec, which skips the loop
// and gives false.
bool localCacheHasArtifact(const std::string& artifact_dir, const std::string& pieces_dir) {
  std::error_code ec;
  const fs::path artifact = fs::path(artifact_dir) / std::string(kArtifactFileName);
  if (fs::exists(artifact, ec) && !fs::is_directory(artifact, ec)) return true;
  for (auto it = fs::directory_iterator(pieces_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec) && it->path().filename().string().starts_with("piece-")) {
      return true;
    }
  }
  return false;
}

// Returns how many artifacts and extracted caches were registered; a directory with both raises
// both numbers. The maps are only added to, so entries registered earlier for other names remain.
std::pair<int, int> PieceServer::reconcileLocalCache() {
  const std::string& root = state_->cache_root;
  std::error_code ec;
  auto it = fs::directory_iterator(root, ec);
  if (ec) {
    // A cache root that does not exist yet is an ordinary empty cache and is not logged.
    if (ec != std::errc::no_such_file_or_directory) {
      state_->logger.warn("model-cache scan failed",
                          {{"root", root}, {log::keys::kError, ec.message()}});
    }
    return {0, 0};
  }
  int artifacts = 0;
  int extracted = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept separate from ec, which steers the loop: a failed type query should skip one entry, not
    // end the scan.
    std::error_code type_ec;
    if (name.starts_with(".") || !it->is_directory(type_ec)) continue;
    // Only names a pull could have made: they become URL segments and paths.
    if (!client::isSafeId(name)) continue;
    const fs::path dir = it->path();
    const fs::path pieces = dir / (".pieces-" + name);
    if (localCacheHasArtifact(dir.string(), pieces.string())) {
      registerArtifact(name, pieces.string());
      ++artifacts;
    }
    const fs::path ex = dir / std::string(kExtractedDirName);
    if (dirHasEntries(ex)) {
      registerExtractedCache(name, ex.string());
      ++extracted;
    }
  }
  return {artifacts, extracted};
}

// The port comes from the configured address and not from the socket, so the result does not
// depend on listen() having run. An empty host falls back to loopback.
std::string PieceServer::publicUrl(std::string_view public_host) const {
  std::string host(core::trimSpace(public_host));
  if (host.empty()) host = "127.0.0.1";
  std::string port = "9876";
  if (!addr_.empty()) {
    auto [h, p] = splitHostPort(addr_);
    if (!p.empty()) port = p;
  }
  // A bare IPv6 host needs brackets, or its colons would run into the port: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace agent::modelp2p
