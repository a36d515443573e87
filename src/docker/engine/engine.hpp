#pragma once

// Our Docker Engine API client: HTTP/1.1 over the engine's unix socket (or TCP with TLS),
// API version negotiation, error classification and every engine operation the executor uses.
// Beast stays inside the .cpp files; this header carries only records and operations.
//
// Errors of every operation:
//   - the engine answered 404           -> core::Errc::kNotFound  ("No such container: x")
//   - the engine answered 409           -> core::Errc::kConflict  (name clash, removal in progress)
//   - 400                               -> core::Errc::kInvalidArgument
//   - any other status >= 400           -> core::Errc::kHttpStatus
//   The message is the engine's own "message" text (JSON body) or the trimmed plain-text body,
//   e.g. "Container 3f… is not paused" (500, kHttpStatus); callers compare codes, not texts.
//   - cannot connect / connection lost  -> core::Errc::kIo ("connect unix /var/run/docker.sock: …")
//   - the context ended                 -> the context's error (kCancelled / kDeadlineExceeded)
//   - the per-call time-out passed      -> core::Errc::kDeadlineExceeded ("… : timeout")
//   - unreadable answer                 -> core::Errc::kProtocol
//
// Threading: a Client is shared by all tasks (std::shared_ptr) and every method may be called
// from any coroutine. Each call opens (or reuses) its own connection on the calling coroutine's
// executor; when the context ends the connection is closed and the call returns at once.
// Idle connections are pooled per io_context (at most ClientOptions::max_idle_connections
// each) and dropped automatically when that io_context is destroyed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace agent::docker::engine {

using core::Context;
using core::Result;
template <typename T>
using Task = boost::asio::awaitable<T>;

// The API version this client speaks at most.
inline constexpr std::string_view kClientApiVersion = "1.41";

// ---------------------------------------------------------------------------------------------
// Configuration

struct TlsFiles {
  std::string ca_file;    // ca.pem
  std::string cert_file;  // cert.pem
  std::string key_file;   // key.pem
  bool verify = true;     // DOCKER_TLS_VERIFY set: verify the engine's certificate
};

struct ClientOptions {
  // Engine address: "unix:///var/run/docker.sock" (default), "tcp://host:port",
  // "npipe:////./pipe/docker_engine" (Windows transports only).
  std::string host = "unix:///var/run/docker.sock";
  // TLS for tcp:// addresses; none means plain TCP.
  std::optional<TlsFiles> tls;
  // A pinned API version ("1.40"); empty means negotiate through GET /_ping on first use.
  std::string api_version;
  // Connecting (and the TLS handshake) per connection.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Whole-call time-out of the short operations (everything except wait, logs with follow,
  // image pull, exec attach streams and archive transfers, which only the context bounds).
  // Zero: no time-out of our own.
  std::chrono::milliseconds request_timeout{std::chrono::minutes(2)};
  // Idle keep-alive connections kept per io_context for reuse.
  std::size_t max_idle_connections = 4;
  // Largest buffered answer body (inspect, list, archive read into memory, ...).
  std::size_t max_body_bytes = 256 * 1024 * 1024;
};

// The standard Docker client environment: DOCKER_HOST, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH
// (ca.pem, cert.pem, key.pem; default ~/.docker when TLS is asked for), DOCKER_API_VERSION.
// `getenv` is injectable for tests (nullptr -> the process environment).
[[nodiscard]] Result<ClientOptions> optionsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv = nullptr);

// ---------------------------------------------------------------------------------------------
// Records

struct PingInfo {
  std::string api_version;  // "Api-Version" header
  std::string os_type;      // "Ostype" header
  bool experimental = false;
};

struct VersionInfo {
  std::string version;          // "20.10.24+dfsg1"
  std::string api_version;      // "1.41"
  std::string min_api_version;  // "1.12"
  std::string os;
  std::string arch;
  std::string kernel_version;
  boost::json::value raw;
};

struct PortBinding {
  std::string host_ip;
  std::string host_port;  // text, exactly as the engine reports it ("18082")
};

// One entry of a port map, e.g. "8000/tcp" -> bindings (empty: exposed, not published).
struct PortMapping {
  std::string container_port;
  std::vector<PortBinding> bindings;
};

struct DeviceRequest {
  std::string driver;
  std::int64_t count = 0;
  std::vector<std::string> device_ids;
  std::vector<std::vector<std::string>> capabilities;
  std::map<std::string, std::string> options;
};

struct MountPoint {
  std::string type;  // "volume", "bind", "tmpfs"
  std::string name;  // volume name
  std::string source;
  std::string destination;
  std::string mode;
  bool rw = false;
};

struct ContainerState {
  std::string status;  // "created", "running", "paused", "restarting", "removing", "exited", "dead"
  bool running = false;
  bool paused = false;
  bool restarting = false;
  bool oom_killed = false;
  bool dead = false;
  int pid = 0;
  int exit_code = 0;
  std::string error;
  std::string started_at;
  std::string finished_at;
};

struct ContainerConfigInfo {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::vector<std::string> env;  // "NAME=value"
  std::map<std::string, std::string> labels;
  std::vector<std::string> exposed_ports;  // "8000/tcp"
  std::string working_dir;
  std::string user;
  bool tty = false;
};

struct HostConfigInfo {
  std::string network_mode;
  std::vector<DeviceRequest> device_requests;
  std::vector<PortMapping> port_bindings;  // requested bindings (HostConfig.PortBindings)
  std::string runtime;
  bool readonly_rootfs = false;
  bool privileged = false;
};

struct NetworkEndpoint {
  std::string network;  // the network's name (key of NetworkSettings.Networks)
  std::string network_id;
  std::string endpoint_id;
  std::string ip_address;
  std::string gateway;
  std::string mac_address;
  std::vector<std::string> aliases;
};

struct ContainerInspect {
  std::string id;
  std::string name;   // with the engine's leading "/"
  std::string image;  // image ID ("sha256:…")
  std::string created;
  ContainerState state;
  std::optional<ContainerConfigInfo> config;  // absent when the engine sent none
  std::optional<HostConfigInfo> host_config;  // absent when the engine sent none
  std::vector<PortMapping> ports;             // NetworkSettings.Ports: published ports
  std::vector<NetworkEndpoint> networks;      // in the engine's order
  std::vector<MountPoint> mounts;
  boost::json::value raw;  // the whole answer
};

struct PortSummary {
  std::string ip;
  std::uint16_t private_port = 0;
  std::uint16_t public_port = 0;  // 0: not published
  std::string type;               // "tcp"
};

struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // "/name"
  std::string image;
  std::string image_id;
  std::string command;
  std::int64_t created = 0;
  std::map<std::string, std::string> labels;
  std::string state;   // "running", "paused", "exited", "created", ...
  std::string status;  // "Up 9 seconds (Paused)"
  std::vector<PortSummary> ports;
};

// Engine filters: key -> values, e.g. {"label", {"orvane.agent=true"}}, {"name", {"x"}}.
using Filters = std::map<std::string, std::vector<std::string>>;

struct ListContainersOptions {
  bool all = true;  // stopped containers too
  Filters filters;
};

struct CreateContainerRequest {
  std::string name;                       // empty: engine-chosen name
  boost::json::object config;             // Image, Cmd, Env, ExposedPorts, Labels, ...
  boost::json::object host_config;        // the complete HostConfig object (may be empty)
  boost::json::object networking_config;  // {"EndpointsConfig": {...}} (may be empty)
  std::string platform;                   // "linux/amd64"; empty: none
};

struct CreateContainerResult {
  std::string id;
  std::vector<std::string> warnings;
};

// Helper for the common container "config" fields; callers may add more keys to the result.
struct ContainerConfig {
  std::string image;
  std::vector<std::string> cmd;            // empty: the image's default
  std::vector<std::string> env;            // "NAME=value"
  std::vector<std::string> exposed_ports;  // "8000/tcp"
  std::map<std::string, std::string> labels;
  bool tty = false;
  bool open_stdin = false;
};
boost::json::object containerConfigJson(const ContainerConfig& c);

struct WaitResult {
  std::int64_t status_code = 0;
  std::string error;  // the engine's Error.Message, empty when it sent none
};

enum class StreamKind : std::uint8_t { kStdin = 0, kStdout = 1, kStderr = 2, kRaw = 255 };

// A piece of a (de)multiplexed stream. kRaw: a TTY stream (no framing; stdout and stderr merged).
struct StreamFrame {
  StreamKind kind = StreamKind::kRaw;
  std::string data;
};

struct LogsOptions {
  bool stdout_stream = true;
  bool stderr_stream = true;
  int tail = -1;  // last N lines; < 0: all
  bool follow = false;
  bool timestamps = false;
  // How to read the stream: containers created with Tty send raw bytes. Unset: inspect first.
  std::optional<bool> tty;
};

// Called once per frame in arrival order; an error ends the read with that error.
using FrameSink = std::function<Result<void>(const StreamFrame&)>;

struct LogsText {
  std::string text;        // stdout and stderr in arrival order, framing removed
  bool truncated = false;  // only the last max_bytes were kept
};

struct ExecConfig {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
  bool attach_stdin = false;
  bool attach_stdout = true;
  bool attach_stderr = true;
  bool tty = false;
  bool privileged = false;
};

struct ExecInspect {
  std::string id;
  std::string container_id;
  bool running = false;
  std::optional<int> exit_code;  // null while running
  int pid = 0;
  boost::json::value raw;
};

// Body source of a streamed upload (archive PUT). next() returns the next piece; an empty
// piece ends the body; an error aborts the upload with that error. Called on the request's
// executor, one call at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  [[nodiscard]] virtual Task<Result<std::string>> next() = 0;
};

struct CopyToContainerOptions {
  bool allow_overwrite_dir_with_file = true;  // noOverwriteDirNonDir=false
  bool copy_uid_gid = false;
};

// X-Docker-Container-Path-Stat of an archive read.
struct PathStat {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // Go os.FileMode bits as sent
  std::string mtime;
  std::string link_target;
};

struct ArchiveBytes {
  std::string tar;
  PathStat stat;
};

// One JSON object of an image pull stream.
struct PullProgress {
  std::string stream;
  std::string status;
  std::string id;
  std::string progress;
  std::string error;            // "error"
  std::string error_message;    // "errorDetail"."message"
  std::int64_t error_code = 0;  // "errorDetail"."code"
  std::int64_t current = 0;     // "progressDetail"."current"
  std::int64_t total = 0;       // "progressDetail"."total"
  boost::json::object raw;
};
using PullCallback = std::function<Result<void>(const PullProgress&)>;

struct ImageInspect {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> repo_digests;
  std::string created;
  std::int64_t size = 0;
  boost::json::value raw;
};

struct NetworkInfo {
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;
  bool internal = false;
  bool enable_ipv6 = false;
  std::map<std::string, std::string> labels;
  std::string created;
  boost::json::value raw;
};

struct NetworkCreateOptions {
  std::string name;
  std::string driver = "bridge";
  bool internal = false;
  bool enable_ipv6 = false;
  bool check_duplicate = true;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> options;
};

// ---------------------------------------------------------------------------------------------
// Hijacked exec stream (POST /exec/{id}/start with Upgrade: tcp).
//
// Framing follows the exec's Tty flag: without a TTY stdout and stderr arrive in 8-byte frames
// that readFrame() splits; with a TTY the bytes are raw (kRaw frames). One reader and one
// writer may be active at the same time, both on the executor of the coroutine that opened the
// stream (use a strand when the io_context runs on several threads). Destroying the stream
// closes the connection.
class ExecStream {
 public:
  class Impl;
  explicit ExecStream(std::unique_ptr<Impl> impl);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  [[nodiscard]] bool tty() const;

  // The next piece of output, or nullopt at the end of the stream. Pieces are never empty; a
  // large frame may come as several pieces and adjacent frames of one stream as one piece.
  [[nodiscard]] Task<Result<std::optional<StreamFrame>>> readFrame(const Context& ctx);
  // The next bytes exactly as the engine sent them (framing kept), empty at the end. Do not
  // mix with readFrame() on one stream.
  [[nodiscard]] Task<Result<std::string>> readRaw(const Context& ctx);
  // Writes all of data to the exec's standard input.
  [[nodiscard]] Task<Result<void>> write(const Context& ctx, std::string_view data);
  // Ends the exec's standard input (half-close of our write side). A TTY exec would end its
  // attach at once instead, so for TTY streams this does nothing and succeeds.
  Result<void> closeWrite();
  // Closes the connection; pending reads and writes end with an error. Idempotent.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Transport: how connections to the engine are made (unix socket, TCP, TLS; a named-pipe
// transport can be added for Windows). Defined in transport.hpp.
class Transport;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client for options.host. Fails on a malformed address or unreadable TLS files;
  // does not contact the engine.
  [[nodiscard]] static Result<std::shared_ptr<Client>> create(ClientOptions options);
  // optionsFromEnvironment() + create().
  [[nodiscard]] static Result<std::shared_ptr<Client>> fromEnvironment();
  // With an explicit transport (tests, other platforms).
  [[nodiscard]] static std::shared_ptr<Client> withTransport(std::shared_ptr<Transport> transport,
                                                             ClientOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  // The version used in request paths: the pinned one, or the negotiated one once known
  // (empty before negotiation).
  std::string apiVersion() const;
  // Negotiates now (GET /_ping; lower of kClientApiVersion and the engine's Api-Version; when
  // the engine sends none, 1.24). Done implicitly by the first call; a pinned version skips it.
  [[nodiscard]] Task<Result<std::string>> negotiateApiVersion(const Context& ctx);

  // Drops every pooled idle connection of this client (all io_contexts). Safe at any time.
  void closeIdleConnections();

  // --- system
  [[nodiscard]] Task<Result<PingInfo>> ping(const Context& ctx);
  [[nodiscard]] Task<Result<VersionInfo>> version(const Context& ctx);

  // --- containers
  [[nodiscard]] Task<Result<CreateContainerResult>> containerCreate(const Context& ctx,
                                                                    CreateContainerRequest req);
  // Starting a running container succeeds (the engine's 304).
  [[nodiscard]] Task<Result<void>> containerStart(const Context& ctx, std::string id);
  // Signals the process, kills it after timeout_seconds (< 0: the engine's default). Stopping
  // a stopped container succeeds (304). The call's own time-out is extended by the grace time.
  [[nodiscard]] Task<Result<void>> containerStop(const Context& ctx, std::string id,
                                                 int timeout_seconds);
  [[nodiscard]] Task<Result<void>> containerRemove(const Context& ctx, std::string id_or_name,
                                                   bool force, bool remove_volumes);
  [[nodiscard]] Task<Result<ContainerInspect>> containerInspect(const Context& ctx,
                                                                std::string id_or_name);
  [[nodiscard]] Task<Result<std::vector<ContainerSummary>>> containerList(
      const Context& ctx, ListContainersOptions opts);
  // POST /containers/{id}/wait?condition=… ("not-running", "next-exit", "removed"). Resolves
  // once, when the container meets the condition; only the context bounds it.
  [[nodiscard]] Task<Result<WaitResult>> containerWait(const Context& ctx, std::string id,
                                                       std::string condition = "not-running");
  // Streams the logs frame by frame to sink (bounded memory; follow runs until the container
  // ends or the context does).
  [[nodiscard]] Task<Result<void>> containerLogs(const Context& ctx, std::string id,
                                                 LogsOptions opts, FrameSink sink);
  // The logs as one text (both streams in arrival order), keeping at most the last max_bytes.
  [[nodiscard]] Task<Result<LogsText>> containerLogsText(const Context& ctx, std::string id,
                                                         LogsOptions opts,
                                                         std::size_t max_bytes = 1 << 20);
  [[nodiscard]] Task<Result<void>> containerPause(const Context& ctx, std::string id);
  [[nodiscard]] Task<Result<void>> containerUnpause(const Context& ctx, std::string id);
  // GET /containers/{id}/stats?stream=false&one-shot=true: the raw JSON body.
  [[nodiscard]] Task<Result<std::string>> containerStatsOneShot(const Context& ctx, std::string id);

  // --- archives (tar bodies; see archive.hpp for building and reading them)
  // PUT /containers/{id}/archive?path=dir: extracts the tar into the container directory.
  [[nodiscard]] Task<Result<void>> copyToContainer(const Context& ctx, std::string id,
                                                   std::string dir, std::string tar,
                                                   CopyToContainerOptions opts = {});
  // The same with a streamed body (chunked transfer); the source is read to its end.
  [[nodiscard]] Task<Result<void>> copyToContainerStream(const Context& ctx, std::string id,
                                                         std::string dir,
                                                         std::shared_ptr<BodySource> source,
                                                         CopyToContainerOptions opts = {});
  // GET /containers/{id}/archive?path=p: the tar of p, in memory (bounded by max_bytes,
  // kTooLarge beyond).
  [[nodiscard]] Task<Result<ArchiveBytes>> copyFromContainer(const Context& ctx, std::string id,
                                                             std::string path,
                                                             std::size_t max_bytes = 64 << 20);
  // The same, streamed: sink gets the tar bytes piece by piece; returns the path's stat.
  [[nodiscard]] Task<Result<PathStat>> copyFromContainerStream(
      const Context& ctx, std::string id, std::string path,
      std::function<Result<void>(std::string_view)> sink);

  // --- exec
  // Returns the exec ID.
  [[nodiscard]] Task<Result<std::string>> execCreate(const Context& ctx, std::string container_id,
                                                     ExecConfig cfg);
  // Starts the exec attached (hijacked connection). tty must match the exec's Tty flag.
  [[nodiscard]] Task<Result<std::unique_ptr<ExecStream>>> execStartAttached(const Context& ctx,
                                                                            std::string exec_id,
                                                                            bool tty);
  // Starts the exec detached: returns as soon as the engine accepted it.
  [[nodiscard]] Task<Result<void>> execStartDetached(const Context& ctx, std::string exec_id,
                                                     bool tty = false);
  [[nodiscard]] Task<Result<ExecInspect>> execInspect(const Context& ctx, std::string exec_id);

  // --- images
  // POST /images/create?fromImage=ref (no credentials). Every progress object goes to
  // on_progress (may be empty); an object with "error"/"errorDetail" ends the pull with
  // Errc::kUnknown and errorDetail.message (else error) as the message. An engine refusal
  // before the stream (404 manifest unknown, 500 dial tcp …) is classified as usual.
  // A non-JSON stream is kProtocol "parse pull progress: …".
  [[nodiscard]] Task<Result<void>> imagePull(const Context& ctx, std::string reference,
                                             PullCallback on_progress);
  [[nodiscard]] Task<Result<ImageInspect>> imageInspect(const Context& ctx, std::string reference);
  // POST /images/{source}/tag?repo=…&tag=…; target is "repo[:tag]" (tag defaults to latest).
  [[nodiscard]] Task<Result<void>> imageTag(const Context& ctx, std::string source,
                                            std::string target);
  [[nodiscard]] Task<Result<void>> imageRemove(const Context& ctx, std::string reference,
                                               bool force);

  // --- networks
  // GET /networks?filters=…; the engine's name filter matches substrings: callers compare
  // names themselves.
  [[nodiscard]] Task<Result<std::vector<NetworkInfo>>> networkList(const Context& ctx,
                                                                   Filters filters);
  [[nodiscard]] Task<Result<NetworkInfo>> networkInspect(const Context& ctx,
                                                         std::string id_or_name);
  // Returns the network ID.
  [[nodiscard]] Task<Result<std::string>> networkCreate(const Context& ctx,
                                                        NetworkCreateOptions opts);
  [[nodiscard]] Task<Result<void>> networkRemove(const Context& ctx, std::string id_or_name);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::docker::engine
