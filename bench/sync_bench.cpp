// Macro benchmark: the workspace sync server against `docker cp`, and batch prompt jobs against
// `docker exec`, on the local engine.
//
//   sync_bench [--size-mib N] [--runs N] [--prompts N] [--cli-prompts N]
//
// A tb-busybox:1 container with a read-only root and /workspace on a volume (as ordinary jobs
// have it) gets a sync server in this process. Each run, alternating ways:
//   - upload:   PUT /file of an N MiB host file (the client sends it with sendfile) versus
//               `docker cp FILE CONTAINER:/workspace/...`;
//   - download: GET /file into a host file versus `docker cp CONTAINER:/workspace/... DIR`;
//   - chunked:  the same file in 8 MiB chunks, one request each, last chunk first.
// For each of our transfers the growth of this process's peak resident memory is measured
// (VmHWM, reset through /proc/self/clear_refs before each transfer). Then a batch of N prompts
// runs through runBatchJob with the agent's exec runner, versus one `docker exec ... sh -c
// "printf ..."` per prompt for M prompts; time per prompt.
//
// Everything is labelled orvane.bench=sync and removed at the end; leftovers of an interrupted
// run are removed at start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>

#include "core/process.hpp"
#include "core/task_group.hpp"
#include "docker/engine/engine.hpp"
#include "docker/post_start.hpp"
#include "modelp2p/batch.hpp"
#include "netpolicy/relay_ports.hpp"
#include "workspace/chunk_table.hpp"
#include "workspace/sync_server.hpp"
#include "workspace/work_dir.hpp"

namespace asio = boost::asio;
namespace engine = agent::docker::engine;
namespace fs = std::filesystem;
namespace json = boost::json;
using agent::core::Context;
using agent::core::Result;
using Clock = std::chrono::steady_clock;

namespace {

// The container is created with this label, and removeLeftovers searches for the same pair.
// Changing it leaves containers from earlier runs unfound.
constexpr const char* kLabelKey = "orvane.bench";
constexpr const char* kLabelValue = "sync";
constexpr const char* kImage = "tb-busybox:1";
constexpr std::uint64_t kMiB = 1024 * 1024;

// The two prompt counts may differ because the results are compared as time per prompt.
struct Options {
  std::uint64_t size_mib = 256;
  int runs = 3;
  int prompts = 1000;
  int cli_prompts = 100;
};

// Lets the synchronous main wait for a coroutine. The coroutine runs on io's threads while the
// caller blocks, so this must not be called from one of those threads. An exception from the
// coroutine is rethrown here.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> aw) {
  std::promise<T> done;
  auto value = done.get_future();
  asio::co_spawn(io, std::move(aw), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return value.get();
}

// Sorts its own copy. An even count averages the middle pair, so 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
// An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns true only if the command ran and exited with 0. argv needs at least two entries, because
// the failure message prints the first two.
bool cli(const std::vector<std::string>& argv) {
  agent::core::ProcessOptions opts;
  opts.timeout = std::chrono::minutes(5);
  // Puts the command's error output into stdout_text, which is what the failure message prints.
  opts.merge_stderr = true;
  auto r = agent::core::runProcess(Context::background(), argv, opts);
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "bench: %s %s failed: %s\n", argv[0].c_str(), argv[1].c_str(),
                 r ? r->stdout_text.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// Resident memory figures of this process, in KiB.
std::uint64_t procStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // key includes the colon here, as in "VmRSS:". strtoull skips the blanks after it and stops
    // before the unit.
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}
// The temporary stream is flushed and closed at the end of the statement, so the peak is already
// reset when the next line runs.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A minimal HTTP/1.1 client on a blocking socket: the request body comes from a file range
// (sendfile), the answer's body goes to a file or is discarded.
struct Answer {
  // Stays 0 when connecting or sending failed, or when the server closed before its headers were
  // complete.
  int status = 0;
  std::uint64_t body = 0;
};

// Sends head, then length bytes of body_fd from offset, and reads the answer to its end. With
// length 0 body_fd is not read; with a negative out_fd the answer's body is counted and dropped.
// The head must ask for "Connection: close", because the end of the stream is what ends the
// answer.
Answer exchange(std::uint16_t port, const std::string& head, int body_fd, std::uint64_t offset,
                std::uint64_t length, int out_fd) {
  Answer a;
  agent::workspace::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return a;
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that would end the process. A partial send of the head counts as failure.
  if (::send(sock.get(), head.data(), head.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(head.size())) {
    return a;
  }
  // sendfile reads from this offset and advances it, leaving the descriptor's own position alone.
  // That is why one descriptor can serve every upload and the chunks in any order.
  off_t off = static_cast<off_t>(offset);
  std::uint64_t left = length;
  while (left > 0) {
    // At most 8 MiB are asked for per call. The kernel may send less, so left shrinks by the
    // number it returns.
    const ssize_t n =
        ::sendfile(sock.get(), body_fd, &off, std::min<std::uint64_t>(left, 8 * kMiB));
    if (n <= 0) return a;
    left -= static_cast<std::uint64_t>(n);
  }
  std::vector<char> buf(1 << 20);
  std::string headers;
  std::size_t end = std::string::npos;
  // The headers may arrive in several pieces, so the search is repeated over everything received
  // so far.
  while (end == std::string::npos) {
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return a;
    headers.append(buf.data(), static_cast<std::size_t>(n));
    end = headers.find("\r\n\r\n");
  }
  // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 204 No Content" gives 204.
  a.status = std::atoi(headers.c_str() + 9);
  // The last read may have gone past the blank line; those bytes are the start of the body and
  // have to be written and counted first.
  std::string first = headers.substr(end + 4);
  if (out_fd >= 0 && !first.empty()) (void)!::write(out_fd, first.data(), first.size());
  a.body = first.size();
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (out_fd >= 0) (void)!::write(out_fd, buf.data(), static_cast<std::size_t>(n));
    a.body += static_cast<std::uint64_t>(n);
  }
  return a;
}

class IoThreads {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the threads survive the
  // gaps between runOn calls.
  IoThreads() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even with work still pending. The threads are joined before the
  // members are destroyed, since they use io_.
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  // Declared first, so that it is constructed before the guard and the threads that use it and
  // destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The batch's commands run with the agent's exec runner in the bench container.
class ContainerBatchEnv final : public agent::modelp2p::BatchEnv {
 public:
  ContainerBatchEnv(std::shared_ptr<engine::Client> client, std::string container, std::string job)
      : client_(std::move(client)), container_(std::move(container)), job_(std::move(job)) {}
  // Only the job given to the constructor counts as running, so the job passed to runBatchJob has
  // to carry the same id.
  bool instanceRunning(const std::string& job_id) override { return job_id == job_; }
  asio::awaitable<Result<void>> runShell(Context ctx, std::string, std::string script) override {
    co_return co_await agent::docker::execShellInContainer(std::move(ctx), client_, container_,
                                                           std::move(script));
  }
  asio::awaitable<void> reportProgress(const agent::modelp2p::BatchProgress&) override {
    // Reports are counted, not shown. main prints the count once runBatchJob has returned.
    ++reports;
    co_return;
  }
  int reports = 0;

 private:
  std::shared_ptr<engine::Client> client_;
  std::string container_;
  std::string job_;
};

// Best effort: if the listing fails nothing is removed, and the result of each removal is ignored,
// so a stubborn leftover does not stop the benchmark.
void removeLeftovers(engine::Client& client, asio::io_context& io) {
  engine::ListContainersOptions opts;
  opts.filters = {{"label", {fmt::format("{}={}", kLabelKey, kLabelValue)}}};
  auto listed =
      runOn(io, client.containerList(Context().withTimeout(std::chrono::seconds(30)), opts));
  if (!listed) return;
  for (const auto& c : *listed) {
    (void)runOn(io, client.containerRemove(Context().withTimeout(std::chrono::seconds(30)), c.id,
                                           true, true));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read in pairs. Unknown names are skipped with their value, and a value that is
  // not a number becomes 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (k == "--size-mib") o.size_mib = static_cast<std::uint64_t>(v);
    if (k == "--runs") o.runs = static_cast<int>(v);
    if (k == "--prompts") o.prompts = static_cast<int>(v);
    if (k == "--cli-prompts") o.cli_prompts = static_cast<int>(v);
  }
  const std::uint64_t size = o.size_mib * kMiB;

  auto made = engine::Client::fromEnvironment();
  if (!made) {
    std::fprintf(stderr, "bench: docker client: %s\n", made.error().message().c_str());
    return 1;
  }
  std::shared_ptr<engine::Client> client = *made;
  // These threads run the docker calls and the sync server's coroutines, while the main thread
  // acts as the blocking HTTP client.
  IoThreads io;
  // Has to come before the new container is created, because that one carries the same label and
  // would be removed too.
  removeLeftovers(*client, io.io());

  // The container, as ordinary jobs have it: read-only root, /workspace on a volume.
  engine::CreateContainerRequest req;
  req.config["Image"] = kImage;
  // The container's main process ends after an hour, so all the measurements, including the batch,
  // have to fit into that time.
  req.config["Cmd"] = json::array{"sleep", "3600"};
  req.config["Labels"] = json::object{{kLabelKey, kLabelValue}};
  req.host_config["ReadonlyRootfs"] = true;
  // The HTTP traffic runs over the host's loopback between exchange() and the server in this
  // process, so the container needs no network.
  req.host_config["NetworkMode"] = "none";
  // With a read-only root, the volume is what makes /workspace writable for both ways of copying.
  req.host_config["Mounts"] =
      json::array{json::object{{"Type", "volume"}, {"Target", "/workspace"}}};
  const Context setup = Context().withTimeout(std::chrono::seconds(60));
  auto created = runOn(io.io(), client->containerCreate(setup, req));
  if (!created) {
    std::fprintf(stderr, "bench: create: %s\n", created.error().message().c_str());
    return 1;
  }
  const std::string container = created->id;
  if (auto started = runOn(io.io(), client->containerStart(setup, container)); !started) {
    std::fprintf(stderr, "bench: start: %s\n", started.error().message().c_str());
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "orvane-sync-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path may be used only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path src = dir / "src.bin";
  {
    std::ofstream out(src, std::ios::binary);
    // The fixed seed gives the same content in every invocation, and random words leave little for
    // compression to gain.
    std::mt19937_64 rng(42);
    // 1 MiB / 8 = 131072 words, so each write adds exactly 1 MiB and the file ends up exactly size
    // bytes long.
    std::vector<std::uint64_t> block(kMiB / 8);
    for (std::uint64_t m = 0; m < o.size_mib; ++m) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
    }
  }
  // Opened after the block above has closed the output stream, so all buffered data has reached
  // the file.
  agent::workspace::UniqueFd src_fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  (void)agent::workspace::ensurePrivateDir(dir / "work");

  // The server's options point to tasks, ports and chunks. They are declared before the server and
  // so outlive it.
  agent::core::TaskGroup tasks(io.io().get_executor(), "sync-bench");
  agent::netpolicy::RelayPortRegistry ports;
  agent::workspace::ChunkTable chunks;
  agent::workspace::SyncOptions so;
  so.work_dir = dir / "work";
  so.tasks = &tasks;
  so.register_port = [&ports](std::int64_t p) { return ports.registerPort(p); };
  so.chunks = &chunks;
  const Context job_ctx = Context().withCancel();
  // "bench-job" also appears in the request paths below and as the batch job's id, so the places
  // have to change together.
  auto server =
      runOn(io.io(), agent::workspace::start(job_ctx, client, container, "bench-job", so));
  if (!server) {
    std::fprintf(stderr, "bench: sync server: %s\n", server.error().message().c_str());
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(server->info.port);
  const std::string token = server->info.token;

  std::printf("file: %llu MiB, runs: %d\n", static_cast<unsigned long long>(o.size_mib), o.runs);
  std::vector<double> up_ours, up_cli, down_ours, down_cli, chunked;
  std::uint64_t up_peak = 0, down_peak = 0, chunk_peak = 0;
  const std::uint64_t rss_start = procStatusKb("VmRSS:");
  bool ok = true;
  for (int run = 0; run < o.runs && ok; ++run) {
    // Upload.
    resetPeak();
    // Read after the reset, as the baseline for the growth. Client and server share this process,
    // so the client's own 1 MiB receive buffer is part of what is measured.
    std::uint64_t before = procStatusKb("VmRSS:");
    auto t0 = Clock::now();
    const std::string put = fmt::format(
        "PUT /workspace/bench-job/file?token={}&path=ours.bin HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        token, size);
    Answer a = exchange(port, put, src_fd.get(), 0, size, -1);
    up_ours.push_back(secondsSince(t0));
    // Growth is the peak less the baseline: 62000 KiB after 50000 KiB counts as 12000. The min
    // keeps a peak below the baseline from turning into a huge unsigned number. The largest growth
    // over all runs is kept.
    up_peak = std::max(up_peak, procStatusKb("VmHWM:") - std::min(before, procStatusKb("VmHWM:")));
    // A failure leaves the loop but not the program, so the cleanup further down still happens
    // before the exit with 1.
    if (a.status != 204) {
      std::fprintf(stderr, "bench: upload answered %d\n", a.status);
      ok = false;
      break;
    }
    t0 = Clock::now();
    // Goes to a file of its own, which the docker cp download below reads back. The time includes
    // starting the docker command.
    ok = cli({"docker", "cp", src.string(), container + ":/workspace/cli.bin"});
    up_cli.push_back(secondsSince(t0));

    // Download (both into host files).
    const fs::path got = dir / "got.bin";
    agent::workspace::UniqueFd out(
        ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    resetPeak();
    before = procStatusKb("VmRSS:");
    t0 = Clock::now();
    const std::string get = fmt::format(
        "GET /workspace/bench-job/file?token={}&path=ours.bin HTTP/1.1\r\nHost: x\r\n"
        "Connection: close\r\n\r\n",
        token);
    // Length 0 means no request body, so src_fd is passed merely to fill the parameter.
    a = exchange(port, get, src_fd.get(), 0, 0, out.get());
    down_ours.push_back(secondsSince(t0));
    down_peak =
        std::max(down_peak, procStatusKb("VmHWM:") - std::min(before, procStatusKb("VmHWM:")));
    // The size is checked as well, because a body cut short would still have come with status 200.
    if (a.status != 200 || a.body != size) {
      std::fprintf(stderr, "bench: download answered %d with %llu bytes\n", a.status,
                   static_cast<unsigned long long>(a.body));
      ok = false;
      break;
    }
    std::error_code rm;
    // Done before the clock starts, so each docker cp writes into an empty directory and the
    // removal is not timed. The error code keeps a failed removal from throwing.
    fs::remove_all(dir / "cli-out", rm);
    fs::create_directories(dir / "cli-out");
    t0 = Clock::now();
    ok = ok && cli({"docker", "cp", container + ":/workspace/cli.bin", (dir / "cli-out").string()});
    down_cli.push_back(secondsSince(t0));

    // Chunked upload, last chunk first.
    resetPeak();
    before = procStatusKb("VmRSS:");
    t0 = Clock::now();
    // Rounds up, so a remainder gets a chunk of its own: 20 MiB gives 3 chunks, 256 MiB gives 32.
    const std::uint64_t n_chunks = (size + 8 * kMiB - 1) / (8 * kMiB);
    // Counts from n_chunks - 1 down to 0. The test comes before the decrement takes effect, so the
    // unsigned k is not used after wrapping.
    for (std::uint64_t k = n_chunks; k-- > 0 && ok;) {
      const std::uint64_t off = k * 8 * kMiB;
      // Only the last chunk can be shorter: for 20 MiB, k = 2 starts at 16 MiB and has 4 MiB left.
      const std::uint64_t len = std::min<std::uint64_t>(8 * kMiB, size - off);
      const std::string head = fmt::format(
          "PUT /workspace/bench-job/chunk?token={}&path=chunked.bin&offset={}&total={} HTTP/1.1\r\n"
          "Host: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
          token, off, size, len);
      // Each chunk has its own connection, so the chunked time includes connecting once per chunk.
      // offset and total let the server place a chunk whatever the order.
      if (exchange(port, head, src_fd.get(), off, len, -1).status != 204) ok = false;
    }
    chunked.push_back(secondsSince(t0));
    chunk_peak =
        std::max(chunk_peak, procStatusKb("VmHWM:") - std::min(before, procStatusKb("VmHWM:")));
    std::printf(
        "run %d: upload ours %.2fs cli %.2fs | download ours %.2fs cli %.2fs | chunked %.2fs\n",
        run + 1, up_ours.back(), up_cli.back(), down_ours.back(), down_cli.back(), chunked.back());
  }

  // Batch prompts.
  ContainerBatchEnv env(client, container, "bench-job");
  json::array prompts;
  for (int i = 0; i < o.prompts; ++i) {
    // The quotes, the dollar sign and the backticks are characters a shell would interpret, so the
    // prompts put the quoting of the generated script to work.
    prompts.emplace_back(fmt::format("prompt {}: it's a \"test\" with $VARS and `ticks`\n", i));
  }
  agent::client::Job job;
  // Must equal the id given to env above, or instanceRunning would answer false.
  job.id = "bench-job";
  job.connection_info = json::object{{"batch_job_id", "bench-batch"},
                                     {"manifest", json::object{{"prompts", prompts}}}};
  auto t0 = Clock::now();
  auto outcome =
      runOn(io.io(), agent::modelp2p::runBatchJob(Context().withTimeout(std::chrono::hours(1)),
                                                  agent::core::log::Logger(), env, job));
  // Taken before the docker exec loop, so it covers the whole batch and nothing else.
  const double batch_s = secondsSince(t0);
  t0 = Clock::now();
  (void)cli({"docker", "exec", container, "mkdir", "-p", "/workspace/cli-batch"});
  // One docker process per prompt, each waited for before the next. The index is padded to four
  // digits, so prompt 7 goes to 0007.txt.
  for (int i = 0; i < o.cli_prompts; ++i) {
    (void)cli({"docker", "exec", container, "sh", "-c",
               fmt::format("printf '%s' 'prompt {}' > /workspace/cli-batch/{:04d}.txt", i, i)});
  }
  const double cli_batch_s = secondsSince(t0);

  // The order matters: the server is stopped and its context cancelled, then its tasks get up to 5
  // s to finish, and only then do the container and the work directory they use go away.
  server->stop();
  job_ctx.cancel();
  (void)tasks.waitIdleBlocking(std::chrono::seconds(5));
  (void)runOn(io.io(), client->containerRemove(Context().withTimeout(std::chrono::seconds(30)),
                                               container, true, true));
  std::error_code ec;
  fs::remove_all(dir, ec);

  // Judged after the cleanup, so a failed run does not leave its container or files behind on this
  // path.
  if (!ok || outcome.status != agent::client::status::kDeployExecDone) {
    std::fprintf(stderr, "bench: failed (%s)\n", outcome.error.c_str());
    return 1;
  }
  const double mib = static_cast<double>(o.size_mib);
  // MiB per second; 256 MiB in 0.5 s is 512. A time of 0, as the median of no samples gives,
  // yields 0 instead of a division by zero.
  const auto rate = [mib](double s) { return s > 0 ? mib / s : 0; };
  std::printf("\nmedian upload:   ours %.2fs (%.0f MiB/s), docker cp %.2fs (%.0f MiB/s)\n",
              median(up_ours), rate(median(up_ours)), median(up_cli), rate(median(up_cli)));
  std::printf("median download: ours %.2fs (%.0f MiB/s), docker cp %.2fs (%.0f MiB/s)\n",
              median(down_ours), rate(median(down_ours)), median(down_cli), rate(median(down_cli)));
  std::printf("median chunked upload (8 MiB chunks, last first): %.2fs (%.0f MiB/s)\n",
              median(chunked), rate(median(chunked)));
  std::printf(
      "peak RSS growth during a transfer: upload %llu KiB, download %llu KiB, "
      "chunked %llu KiB (process RSS at start %llu KiB)\n",
      static_cast<unsigned long long>(up_peak), static_cast<unsigned long long>(down_peak),
      static_cast<unsigned long long>(chunk_peak), static_cast<unsigned long long>(rss_start));
  // Both ways move the same bytes, so the speed ratio is the inverse ratio of the times: 2.0 s for
  // docker cp against 1.6 s here gives 1.25, and above 1 means faster than docker cp.
  const double up_ratio = median(up_cli) / median(up_ours);
  const double down_ratio = median(down_cli) / median(down_ours);
  std::printf("ratio upload speed ours / docker cp = %.2f (goal >= 0.80: %s)\n", up_ratio,
              up_ratio >= 0.8 ? "met" : "not met");
  std::printf("ratio download speed ours / docker cp = %.2f (goal >= 0.80: %s)\n", down_ratio,
              down_ratio >= 0.8 ? "met" : "not met");
  // This last ratio compares times, not speeds, so here a smaller number is better: 5 ms against
  // 80 ms per prompt prints 0.06.
  std::printf(
      "batch: %d prompts in %.1fs = %.1f ms per prompt (%d progress reports); "
      "docker exec per prompt: %.1f ms (%d prompts); ratio ours / docker exec = %.2f\n",
      o.prompts, batch_s, 1000 * batch_s / o.prompts, env.reports,
      1000 * cli_batch_s / o.cli_prompts, o.cli_prompts,
      (batch_s / o.prompts) / (cli_batch_s / o.cli_prompts));
  return 0;
}
