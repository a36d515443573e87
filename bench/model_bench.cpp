// Model pieces against the command-line tools, on the same bytes from the same loopback origin
// in the same run:
//   fetch   every piece with downloadPieceHttp (one ranged GET each)  vs  curl -o of the file
//   verify  verifyPieceSha256 of every cached piece                   vs  sha256sum -c
//   pull    downloadArtifact into an empty cache (fetch, the digest of
//           each piece hashed as it arrives, assembly)                vs  curl -o + sha256sum -c
// and the peak resident memory a pull adds, for a quarter of the artifact and for all of it
// (it must stay flat in the size). The origin is a small sendfile server in a child process,
// so neither side pays for it in its own figures. Each pair runs --runs times, alternating,
// and the median of each side counts; ratios are baseline time / our time (above 1: faster).
//
//   model_bench --dir SCRATCH [--size-mib 1024] [--piece-mib 4] [--runs 3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "modelp2p/downloader.hpp"
#include "modelp2p/manifest.hpp"

namespace fs = std::filesystem;
using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "model_bench: %s\n", what.c_str());
  std::exit(1);
}

// --- the origin: GET with an optional "Range: bytes=a-b", answered with sendfile ------------

bool readHead(int fd, std::string& head) {
  char buf[4096];
  // Reads until the blank line that ends the request head. The size is checked before each recv,
  // so the head can pass 16384 bytes by at most one 4096-byte buffer. A peer that closes early
  // counts as a failure.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// send may take only part of the text, so the loop goes on from what was accepted. MSG_NOSIGNAL
// turns a closed connection into an error return here; a SIGPIPE would end the origin process.
bool sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void serveOne(int client, int file, off_t size) {
  std::string head;
  if (!readHead(client, head)) return;
  // Header names are case-insensitive, so the search runs on a lower-cased copy.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Without a usable range the whole file is sent with status 200. Both offsets are inclusive.
  off_t start = 0;
  off_t end = size - 1;
  bool ranged = false;
  const auto at = lower.find("\r\nrange: bytes=");
  if (at != std::string::npos) {
    long long a = 0;
    long long b = 0;
    // 15 is the length of the text searched for, so parsing starts at the first digit. Both
    // numbers are required: "bytes=5-" yields only one and falls back to the whole file, as does a
    // start at or past the end.
    if (std::sscanf(lower.c_str() + at + 15, "%lld-%lld", &a, &b) == 2 && a <= b && a < size) {
      start = a;
      // An end beyond the file is cut to its last byte: for a 100-byte file, 90-199 becomes 90-99
      // and the length below is 10.
      end = std::min<off_t>(b, size - 1);
      ranged = true;
    }
  }
  const off_t length = end - start + 1;
  std::string answer =
      ranged ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                           start, end, size)
             : std::string("HTTP/1.1 200 OK\r\n");
  answer += fmt::format(
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      length);
  if (!sendAll(client, answer)) return;
  off_t offset = start;
  while (offset <= end) {
    // sendfile advances offset by what it sent and may send less than asked, so the loop runs
    // until offset has passed the inclusive end. The length header is already out by then, so on
    // an error the function can only stop, leaving the body short.
    const ssize_t n = ::sendfile(client, file, &offset, static_cast<std::size_t>(end + 1 - offset));
    if (n <= 0) return;
  }
}

// Forks the origin; returns its port through a pipe. The child serves one connection at a
// time until it is killed (both sides fetch sequentially).
pid_t startOrigin(const fs::path& artifact, unsigned short* port) {
  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) {
    ::close(ready[1]);
    // Blocks until the child reports its port. The parent's own write end has to be closed first:
    // if the child then exits early, the pipe reaches end of file and this read returns 0 instead
    // of hanging.
    if (::read(ready[0], port, sizeof *port) != sizeof *port) die("origin did not start");
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  const int file = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The child leaves with _exit so that it does not run the parent's exit handlers or flush stdio
  // buffers copied by fork.
  if (file < 0 || ::fstat(file, &st) != 0) _exit(1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    _exit(1);
  }
  const unsigned short bound = ntohs(addr.sin_port);
  // Sent only after listen has succeeded, so a client that connects as soon as the parent knows
  // the port is queued even before the first accept.
  if (::write(ready[1], &bound, sizeof bound) != sizeof bound) _exit(1);
  ::close(ready[1]);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serveOne(client, file, st.st_size);
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

// --- the artifact ---------------------------------------------------------------------------

// Pseudo-random bytes (incompressible, so nothing on the way can shortcut them), written in
// 1 MiB blocks; returns the manifest pieces with their digests.
std::vector<modelp2p::Piece> makeArtifact(const fs::path& path, std::uint64_t bytes,
                                          std::uint64_t piece) {
  std::vector<modelp2p::Piece> pieces;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  // The fixed seed gives the same bytes, and so the same digests, for the same sizes. The state
  // must never be zero, as these shifts and xors would then yield only zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  core::Sha256 hash;
  std::uint64_t in_piece = 0;
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    hash.update(block);
    in_piece += block.size();
    // The equality test works because a piece is a whole number of 1 MiB blocks. With 1024 MiB and
    // 4 MiB pieces, every fourth block closes a piece, giving 256; piece 3 starts at 12 MiB. The
    // second condition closes a shorter last piece.
    if (in_piece == piece || done + block.size() >= bytes) {
      const auto index = static_cast<std::int64_t>(pieces.size());
      // The same hash object goes on to the next piece, so the digests depend on finishHex leaving
      // it ready to start afresh.
      pieces.push_back({index, static_cast<std::int64_t>(index * piece),
                        static_cast<std::int64_t>(in_piece), hash.finishHex()});
      in_piece = 0;
    }
  }
  if (!out) die("write " + path.string());
  return pieces;
}

// Builds a signed manifest for the given pieces. The total is summed from them, so a manifest over
// the first quarter of the pieces describes a correspondingly smaller artifact at the same origin.
modelp2p::Manifest manifestOf(const std::string& key, const std::string& id,
                              std::vector<modelp2p::Piece> pieces, std::int64_t piece,
                              const std::string& origin) {
  modelp2p::Manifest m;
  m.artifact_id = id;
  m.name = "bench/" + id;
  m.origin_uri = origin;
  m.piece_size = piece;
  for (const auto& p : pieces) m.total_size += p.size;
  m.pieces = std::move(pieces);
  // Signed last, because the payload is taken from the manifest itself: a field set after this
  // would not be reflected in the signature. The pull must be given the same key.
  m.signature = core::hmacSha256Hex(key, modelp2p::manifestSignPayload(m));
  return m;
}

// --- measuring ------------------------------------------------------------------------------

double seconds(const std::function<bool()>& fn) {
  const auto start = Clock::now();
  // A failed run ends the benchmark, so its time never enters a median.
  if (!fn()) die("a run failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool sh(const std::vector<std::string>& argv) {
  auto r = core::runProcess(core::Context(), argv);
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(),
                 r ? r->stderr_text.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// Takes a copy because it sorts. The list must not be empty, which holds since --runs is raised to
// at least 1. For 3, 1, 2 the result is 2; for 1, 2, 3, 4 it is 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One comparison: the two sides return false on failure, and an empty reset means that nothing is
// cleared between runs.
struct Pair {
  std::string name;
  std::function<bool()> ours;
  std::string tool_name;
  std::function<bool()> tool;
  std::function<void()> reset;  // before every run of either side
  double goal = 0;              // minimal ratio, 0 for none
};

// Resets happen outside the timed calls. In each round the tool goes first and our side last, so
// after the final round our output is still on disk; the verify step relies on this.
void measure(const Pair& p, std::uint64_t bytes, int runs) {
  std::vector<double> ours;
  std::vector<double> tool;
  for (int round = 0; round < runs; ++round) {
    if (p.reset) p.reset();
    tool.push_back(seconds(p.tool));
    if (p.reset) p.reset();
    ours.push_back(seconds(p.ours));
  }
  const double o = median(ours);
  const double t = median(tool);
  const double mib = static_cast<double>(bytes) / (1 << 20);
  // The single times are printed beside the median so that their spread can be seen.
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += fmt::format("{}{:.2f}", s.empty() ? "" : " ", x);
    return s;
  };
  std::printf("%-7s ours %6.2f s (%7.1f MiB/s) [%s]   %-22s %6.2f s (%7.1f MiB/s) [%s]\n",
              p.name.c_str(), o, mib / o, list(ours).c_str(), p.tool_name.c_str(), t, mib / t,
              list(tool).c_str());
  std::string verdict;
  // The ratio is tool time over our time: 2 s against 1 s gives 2.00. A goal of 0 leaves the
  // verdict empty.
  if (p.goal > 0)
    verdict = fmt::format(" (goal >= {:.2f}: {})", p.goal, t / o >= p.goal ? "met" : "NOT met");
  std::printf("ratio %s speed ours / %s = %.2f%s\n", p.name.c_str(), p.tool_name.c_str(), t / o,
              verdict.c_str());
  std::fflush(stdout);
}

// The field is given with its colon and must start the line. strtol skips the padding and stops at
// the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when no line matches.
long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// Peak RSS is reset by writing 5 to clear_refs; VmHWM then starts again from VmRSS.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch;
  std::uint64_t size_mib = 1024;
  std::uint64_t piece_mib = 4;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      scratch = argv[++i];
    } else if (a == "--size-mib" && i + 1 < argc) {
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--piece-mib" && i + 1 < argc) {
      piece_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      // Text that is not a number becomes 0 in atoi and is raised to one run.
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: model_bench --dir SCRATCH [--size-mib N] [--piece-mib N] [--runs N]\n");
      return 2;
    }
  }
  // The zero tests must come before the remainder, which would otherwise divide by zero; they also
  // catch sizes that strtoull could not parse. 1024 with 4 is accepted, 10 with 4 is refused.
  if (scratch.empty() || size_mib == 0 || piece_mib == 0 || size_mib % piece_mib != 0) {
    std::fprintf(stderr, "model_bench: --dir is required; the size must be whole pieces\n");
    return 2;
  }
  const std::uint64_t bytes = size_mib << 20;
  const std::uint64_t piece = piece_mib << 20;
  fs::create_directories(scratch);
  const fs::path artifact = scratch / "origin.bin";
  std::vector<modelp2p::Piece> pieces = makeArtifact(artifact, bytes, piece);

  unsigned short port = 0;
  // The fork comes before the thread pool is created, since a forked child keeps only the calling
  // thread. The artifact has to be complete by now, because the child reads its size once at the
  // start.
  const pid_t origin_pid = startOrigin(artifact, &port);
  const std::string url = fmt::format("http://127.0.0.1:{}/models/bench", port);
  std::printf("artifact: %llu MiB in %zu pieces of %llu MiB from %s\n",
              static_cast<unsigned long long>(size_mib), pieces.size(),
              static_cast<unsigned long long>(piece_mib), url.c_str());

  // The agent's shape: downloads on one io_context thread, hashing and assembly on a pool.
  boost::asio::thread_pool pool(1);
  modelp2p::DownloadSettings settings;
  settings.allow_private = true;  // the origin is on loopback
  // The settings hold a pointer to the pool, so the pool must outlive every download made with
  // them.
  settings.blocking = &pool;
  const std::string key = modelp2p::hostScopedP2pKey("bench host key");

  const fs::path pieces_dir = scratch / "fetch";
  const fs::path curl_out = scratch / "curl.bin";
  const fs::path sums = scratch / "pieces.sha256";
  const fs::path whole_sum = scratch / "whole.sha256";
  {
    // Writes the check file in sha256sum's format, digest, two spaces, path. The paths are the
    // ones fetchAll writes to, so both sides of the verify step read the same files.
    std::ofstream list(sums);
    for (const auto& p : pieces) {
      list << p.sha256 << "  " << modelp2p::pieceFilePath(pieces_dir, p.index).string() << "\n";
    }
    core::Sha256 whole;
    std::ifstream in(artifact, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A short last read sets the stream's failure state but still delivers bytes, so gcount is
    // tested too. The following read delivers none and ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      whole.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    std::ofstream(whole_sum) << whole.finishHex() << "  " << curl_out.string() << "\n";
  }

  // Fetches the pieces one after another, which suits an origin that serves a single connection at
  // a time. The folder is created here because the reset removes it before each run.
  auto fetchAll = [&] {
    fs::create_directories(pieces_dir);
    for (const auto& p : pieces) {
      auto got = core::runBlocking(modelp2p::downloadPieceHttp(
          core::Context(), url, modelp2p::pieceFilePath(pieces_dir, p.index), p.size, p.offset,
          settings));
      if (!got) {
        std::fprintf(stderr, "piece %lld: %s\n", static_cast<long long>(p.index),
                     got.error().message().c_str());
        return false;
      }
    }
    return true;
  };
  // The --noproxy option keeps proxy settings in the environment from diverting the loopback
  // request.
  const std::vector<std::string> curl = {"curl", "-sS", "--noproxy", "*", "-o", curl_out.string(),
                                         url};

  // The reset removes the output of both sides, so neither can gain from files of an earlier run.
  // A goal of 0.9 lets our side take up to about 11% longer: 10 s against 9 s for curl still meets
  // it.
  measure({"fetch", fetchAll, "curl -o", [&] { return sh(curl); },
           [&] {
             fs::remove_all(pieces_dir);
             fs::remove(curl_out);
           },
           0.9},
          bytes, runs);

  // Both read the pieces the fetch left, from the page cache.
  measure({"verify",
           [&] {
             for (const auto& p : pieces) {
               // Stops at the first piece that does not match, which makes measure end the
               // program. There is no reset for this pair, since it would delete the pieces being
               // checked.
               auto ok = modelp2p::verifyPieceSha256(modelp2p::pieceFilePath(pieces_dir, p.index),
                                                     p.sha256);
               if (!ok) return false;
             }
             return true;
           },
           "sha256sum -c",
           [&] {
             return sh({"sha256sum", "-c", "--quiet", sums.string()});
           },
           {},
           0.9},
          bytes, runs);

  const fs::path cache = scratch / "cache";
  // Each artifact id has its own folder under the cache, so the reset before a run and the memory
  // loop below only need to remove the cache folder to force a full download.
  auto pull = [&](const modelp2p::Manifest& m) {
    const fs::path dest = cache / m.artifact_id / "artifact.bin";
    auto r = core::runBlocking(
        modelp2p::downloadArtifact(core::Context(), m, {}, "", dest, {}, key, settings));
    if (!r) std::fprintf(stderr, "pull: %s\n", r.error().message().c_str());
    return r.has_value();
  };
  const modelp2p::Manifest full =
      manifestOf(key, "full", pieces, static_cast<std::int64_t>(piece), url);
  measure({"pull", [&] { return pull(full); }, "curl -o + sha256sum -c",
           [&] {
             // The digest check starts only after curl has finished, so the baseline pays for
             // download and hashing in sequence. The pair names no goal, so only the ratio is
             // printed.
             return sh(curl) && sh({"sha256sum", "-c", "--quiet", whole_sum.string()});
           },
           [&] {
             fs::remove_all(cache);
             fs::remove(curl_out);
           }},
          bytes, runs);

  // Peak memory of a pull, a quarter of the artifact and all of it.
  const std::size_t quarter_n = std::max<std::size_t>(1, pieces.size() / 4);
  // Takes the leading pieces, so their indexes and offsets still fit the origin's file. Of 256
  // pieces of 4 MiB these are the first 64, or 256 MiB; with fewer than four pieces it is a single
  // one.
  const modelp2p::Manifest quarter =
      manifestOf(key, "quarter", {pieces.begin(), pieces.begin() + static_cast<long>(quarter_n)},
                 static_cast<std::int64_t>(piece), url);
  fs::remove_all(cache);
  fs::remove_all(pieces_dir);
  fs::remove(curl_out);
  std::string rss_line;
  // The smaller pull runs first. Memory it leaves resident is part of the second pull's starting
  // figure and is not counted as growth there.
  for (const modelp2p::Manifest* m : {&quarter, &full}) {
    fs::remove_all(cache);
    // The current size is read just before the peak is reset, so the difference is what this pull
    // added: 20000 KiB before and a peak of 26000 KiB is shown as +6000.
    const long before = statusKib("VmRSS:");
    resetPeak();
    if (!pull(*m)) die("pull for memory");
    const long peak = statusKib("VmHWM:");
    rss_line +=
        fmt::format("{}{} MiB pull: peak {} KiB ({:+} KiB over {} KiB before)",
                    rss_line.empty() ? "" : "; ", m->total_size >> 20, peak, peak - before, before);
  }
  std::printf("peak RSS: %s\n", rss_line.c_str());

  // Only the cache is removed here; origin.bin and the two digest lists stay in the scratch
  // folder.
  fs::remove_all(cache);
  ::kill(origin_pid, SIGTERM);
  ::waitpid(origin_pid, nullptr, 0);
  // Waits for the pool's outstanding work before main returns.
  pool.join();
  return 0;
}
