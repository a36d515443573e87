// The inventory report: its wire form, the OS and CPU readers on fixture files, the GPU
// entries, the public-address look-up and the post against real HTTP servers on 127.0.0.1,
// the Docker probe with fake `docker` programs on PATH, and the periodic task.
//
// No test may reach beyond loopback: every test that can run the address look-up passes
// local URLs (or none), and the fixture switches the environment setting off as well.

#include "telemetry/inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/http_server.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/fake_nvidia_smi.hpp"
#include "fakes/scoped_env.hpp"

namespace agent::telemetry {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::ServerRequest;
using core::ServerResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 64-bit on purpose: a product such as 16 * kGiB does not fit in a 32-bit int.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;
// A text that can be searched for: the tests look for it in error messages and log lines to show
// that the key does not appear there.
constexpr const char* kHostKey = "hk_secret_0123456789abcdef";

// ---- Helpers ------------------------------------------------------------------------------

// Requests seen by one route and the answers it gives: in order, the last one repeating.
struct Exchange {
  // Guards the request list, which the server thread extends while the test thread reads it. The
  // answers and the hang flag are set before the route is added.
  std::mutex mu;
  std::vector<ServerRequest> requests;
  std::vector<ServerResponse> answers;
  bool hang = false;  // never answer

  std::size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  // Returns a copy, so the caller can look through the requests without holding the lock while
  // more of them arrive.
  std::vector<ServerRequest> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// Records a request, chooses its answer and either returns that answer or waits. The recording
// comes first, so a request that is left hanging is still counted.
asio::awaitable<ServerResponse> serveExchange(std::shared_ptr<Exchange> ex, ServerRequest req) {
  ServerResponse out;
  // A copy of the flag, so that the lock is released before the coroutine suspends. Holding it
  // through the wait would block count() and seen() for minutes.
  bool hang = false;
  {
    std::lock_guard lock(ex->mu);
    ex->requests.push_back(std::move(req));
    // With two answers, request 1 gives min(1, 2) - 1 = 0, request 2 gives 1, and request 3 gives
    // min(3, 2) - 1 = 1 again. The list needs at least one answer, or the subtraction wraps
    // around.
    std::size_t i = std::min(ex->requests.size(), ex->answers.size()) - 1;
    out = ex->answers[i];
    hang = ex->hang;
  }
  if (hang) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::minutes(5));
    // as_tuple returns a cancelled wait as an error code instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return out;
}

// One HTTP server on 127.0.0.1 with its own io thread; routes are added before start().
class TestServer {
 public:
  // The work guard keeps io_.run() alive between requests.
  TestServer() : work_(io_.get_executor()), server_(io_.get_executor()) {}
  // The thread is joined before the members are destroyed, as a joinable std::thread would end the
  // program. stop() lets run() return while hanging requests are still waiting; joinable() is
  // false when start() was not called.
  ~TestServer() {
    server_.close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Server and test share the returned Exchange, so a test can inspect the requests while the
  // route is still in use. The last answer repeats, so a route with one answer gives it to each
  // request.
  std::shared_ptr<Exchange> route(const std::string& path, std::vector<ServerResponse> answers,
                                  bool hang = false) {
    auto ex = std::make_shared<Exchange>();
    ex->answers = std::move(answers);
    ex->hang = hang;
    // The route takes "*" instead of one method, so a wrong method still reaches the handler and
    // shows up in the recorded request.
    server_.route("*", path, [ex](ServerRequest req) { return serveExchange(ex, std::move(req)); });
    return ex;
  }

  // Starts serving; returns "http://127.0.0.1:<port>".
  std::string start() {
    // The port is open before the thread starts, so the URL can be used as soon as start()
    // returns.
    auto port = server_.listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().message());
    thread_ = std::thread([this] { io_.run(); });
    return "http://127.0.0.1:" + std::to_string(*port);
  }

 private:
  // The guard and the server are built from its executor, so it has to come first and is destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  core::HttpServer server_;
  std::thread thread_;
};

// "http://127.0.0.1:<port>" of a loopback port that is bound but not listening.
class RefusingPort {
 public:
  // Binding without listen() reserves the port while each connection to it is refused at once. The
  // socket has to stay open for as long as the URL is in use.
  RefusingPort() : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::address_v4::loopback(), 0});
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

ServerResponse withLocation(int status, const std::string& location) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

// Waits for something another thread does. The condition is tested first, then every 5 ms, so a
// test goes on soon after it holds. After about five seconds the result is false, which callers
// turn into a test failure instead of a hang.
template <typename Pred>
bool waitUntil(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Captures log lines for the lifetime of the object.
class LogCapture {
 public:
  // The sink keeps a pointer to this object and is called from the threads that log, hence the
  // lock. Each line is copied because the view refers to text owned by the logger.
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink has to be taken away before the members it writes to are gone.
  ~LogCapture() { core::log::setSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> matching(const std::string& needle) {
    std::vector<std::string> out;
    // Runs over the copy that lines() returns, so logging can go on during the search.
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The extra 750 ms are there to show that the formatted time drops fractions of a second.
std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / 5 / 1} + hours(10) + milliseconds(750);
}

// A host of 8 CPUs and 16 GiB with two 24 GiB GPUs, a 3 GiB disk with under 1 GiB free,
// Docker with the NVIDIA runtime, at a fixed time.
InventoryProbes fakeProbes() {
  InventoryProbes p;
  p.os_version = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
  p.cpu_model = [] { return std::string("AMD Ryzen 7 7700X 8-Core Processor"); };
  p.host_info = [] {
    platform::Info info;
    info.os = "linux";
    info.arch = "amd64";
    info.cpu_cores = 8;
    // One byte short of the next whole MiB, so the report has to say 16384 and not 16385.
    info.ram_bytes = 16 * kGiB + kMiB - 1;
    return info;
  };
  p.detect_gpus = [](const core::Context&) {
    GPUInfo g;
    g.available = true;
    g.count = 2;
    // The first name ends in a blank that the report has to trim.
    g.names = {"NVIDIA GeForce RTX 4090 ", "NVIDIA GeForce RTX 4090"};
    g.memory_total_mb = 49152;
    return g;
  };
  // Total and available bytes, in that order: just above 3 GiB gives 3, and one byte under 1 GiB
  // gives 0.
  p.disk_usage = [] { return std::pair<std::int64_t, std::int64_t>{3 * kGiB + 5, kGiB - 1}; };
  p.docker = [](const core::Context&) { return InventoryDocker{true, "24.0.7", true}; };
  // An empty list means no look-up at all. That differs from leaving the member unset, which makes
  // the collector read the environment setting.
  p.ip_echo_urls = std::vector<std::string>{};
  p.now = [] { return fixedTime(); };
  return p;
}

class InventoryTest : public ::testing::Test {
 protected:
  // Whatever a test forgets to pass, the address look-up stays off.
  testing::ScopedEnv ip_urls_{std::string(kIpEchoUrlsEnv), std::string("off")};
  core::Context ctx_;
  // The collector and the task are handed this pool to run blocking probes on. One thread is
  // enough for the tests.
  asio::thread_pool pool_{1};
};

// ---- Encoding -----------------------------------------------------------------------------

TEST(InventoryJsonTest, KeysInOrderAndGpusNullWithoutGpus) {
  InventoryReport r;
  r.os = {"linux", "Debian GNU/Linux 12 (bookworm)", "amd64"};
  r.cpu.model = "AMD Ryzen 9 7950X 16-Core Processor";
  r.cpu.cores = 32;
  r.cpu.threads = 32;
  r.memory.total_mb = 64217;
  r.disk = {931, 412};
  r.network.connectivity_nat = true;
  r.agent_version = "1.4.2";
  r.reported_at = formatReportedAt(fixedTime());
  // The whole text is compared, so the order of the keys is fixed as well. Values that were not
  // set are written as 0, "" or false and not left out, and an empty GPU list becomes null instead
  // of [].
  EXPECT_EQ(encodeInventoryReport(r),
            R"j({"os":{"type":"linux","version":"Debian GNU/Linux 12 (bookworm)","arch":"amd64"},)j"
            R"("cpu":{"model":"AMD Ryzen 9 7950X 16-Core Processor","cores":32,"threads":32,)"
            R"("base_ghz":0,"boost_ghz":0},"memory":{"total_mb":64217},"gpus":null,)"
            R"("disk":{"total_gb":931,"available_gb":412},)"
            R"("network":{"public_ip":"","egress_mbps":0,"region":"","connectivity_nat":true},)"
            R"("docker":{"installed":false,"version":"","gpu_runtime":false},)"
            R"("agent_version":"1.4.2","reported_at":"2024-05-01T10:00:00Z"})");
}

TEST(InventoryJsonTest, GpuEntriesCarryEveryKey) {
  InventoryReport r;
  InventoryGPU g;
  g.model = "NVIDIA GeForce RTX 4090";
  g.vram_mb = 24576;
  r.gpus = {g, g};
  r.network.public_ip = "203.0.113.9";
  r.docker = {true, "24.0.7", true};
  const std::string gpu =
      R"({"model":"NVIDIA GeForce RTX 4090","vram_mb":24576,"driver":"","cuda":"",)"
      R"("pcie_gen":0,"pcie_width":0,"bandwidth_gb":0})";
  auto text = encodeInventoryReport(r);
  // The text includes the "disk" key that follows, which proves that the list ends after exactly
  // two entries.
  EXPECT_THAT(text, HasSubstr(R"("gpus":[)" + gpu + "," + gpu + R"(],"disk")"));
  EXPECT_THAT(text, HasSubstr(R"("network":{"public_ip":"203.0.113.9","egress_mbps":0,)"
                              R"("region":"","connectivity_nat":false})"));
  EXPECT_THAT(text, HasSubstr(R"("docker":{"installed":true,"version":"24.0.7",)"
                              R"("gpu_runtime":true})"));
  // Strings that are not valid UTF-8 still give valid JSON.
  r.os.version = "bad \xff byte";
  // The byte ff cannot occur in UTF-8. A single odd name from the system must not make the whole
  // report unreadable, so the encoder has to replace or drop it.
  EXPECT_TRUE(core::json::parse(encodeInventoryReport(r)).has_value());
}

TEST(InventoryJsonTest, ReportedAtIsUtcWholeSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(formatReportedAt(fixedTime()), "2024-05-01T10:00:00Z");
  // One millisecond before the new year: rounding instead of truncating would change every field
  // of the time.
  EXPECT_EQ(formatReportedAt(sys_days{year{1999} / 12 / 31} + hours(23) + minutes(59) +
                             seconds(59) + milliseconds(999)),
            "1999-12-31T23:59:59Z");
}

// ---- OS and CPU ---------------------------------------------------------------------------

TEST(OsReleaseTest, PrettyNameForms) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  // The key has to match in full, so PRETTY_NAME_EXTRA does not count, and the last assignment
  // wins. Both kinds of quotes and backslash escapes are undone. A value of blanks is treated like
  // a missing one, which lets the reader go on to its next source.
  const std::vector<Case> cases = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "NAME=x\nPRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"bare", "PRETTY_NAME=Gentoo\n", "Gentoo"},
      {"escapes", R"(PRETTY_NAME="My \"Best\" OS \\ 1")", R"(My "Best" OS \ 1)"},
      {"crlf and spaces", "# comment\r\n  PRETTY_NAME=\"Fedora 39\"  \r\n", "Fedora 39"},
      {"later wins", "PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"other keys only", "NAME=\"Debian\"\nPRETTY_NAME_EXTRA=\"x\"\nVERSION=12\n", std::nullopt},
      {"empty value", "PRETTY_NAME=\"  \"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osVersionFromOsRelease(c.text), c.want);
  }
}

// The reader takes a root directory, so the test builds a small file tree and leaves the files of
// the host alone.
TEST(OsReleaseTest, ReaderPrefersEtcThenUsrLibThenUname) {
  testing::TempDir root;
  fs::create_directories(root.path() / "etc");
  fs::create_directories(root.path() / "usr/lib");
  testing::writeTextFile(root.path() / "usr/lib/os-release", "PRETTY_NAME=\"from usr lib\"\n");
  // Both files exist now, with different names, so the result shows which of them was preferred.
  testing::writeTextFile(root.path() / "etc/os-release", "PRETTY_NAME=\"from etc\"\n");
  EXPECT_EQ(readOsVersion(root.path()), "from etc");

  // An /etc file without the name does not hide the other one.
  testing::writeTextFile(root.path() / "etc/os-release", "NAME=x\n");
  EXPECT_EQ(readOsVersion(root.path()), "from usr lib");

  // Neither: the kernel's name and release, as `uname -sr` prints them.
  fs::remove(root.path() / "usr/lib/os-release");
  // With both files of no use the value comes from the running kernel, whatever the root directory
  // is. Its release differs between machines, so only the prefix and a non-empty rest are checked.
  auto uname = readOsVersion(root.path());
  EXPECT_THAT(uname, ::testing::StartsWith("Linux "));
  EXPECT_GT(uname.size(), std::string("Linux ").size());
}

TEST(CpuInfoTest, FirstModelName) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // The key has to be exactly "model name": neither "model" nor "model names" will do. The line is
  // split at its first colon, so a colon inside the value survives. The first entry counts, as
  // each processor repeats the line, and an empty value gives "unknown".
  const std::vector<Case> cases = {
      {"x86 with two processors",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 183\n"
       "model name\t: 13th Gen Intel(R) Core(TM) i9-13900K\nstepping\t: 1\n\n"
       "processor\t: 1\nmodel name\t: second entry\n",
       "13th Gen Intel(R) Core(TM) i9-13900K"},
      {"colon inside the value", "model name : AMD EPYC 7763: 64-Core  \n",
       "AMD EPYC 7763: 64-Core"},
      {"no model name (arm)", "processor\t: 0\nBogoMIPS\t: 48.00\nmodel\t\t: 1\n", "unknown"},
      {"key with suffix", "model names\t: nope\n", "unknown"},
      {"empty value", "model name\t:\n", "unknown"},
      {"empty", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpuModelFromCpuinfo(c.text), c.want);
  }
}

TEST(CpuInfoTest, ReaderUsesRootAndFallsBack) {
  testing::TempDir root;
  // A missing file is no error and gives the same "unknown" as a file without the key.
  EXPECT_EQ(readCpuModel(root.path()), "unknown");
  fs::create_directories(root.path() / "proc");
  testing::writeTextFile(root.path() / "proc/cpuinfo", "processor : 0\nmodel name : Fixture CPU\n");
  EXPECT_EQ(readCpuModel(root.path()), "Fixture CPU");
}

// ---- GPUs and NAT -------------------------------------------------------------------------

TEST(InventoryGpusTest, EvenShareOfTotalMemory) {
  GPUInfo two;
  two.available = true;
  two.count = 2;
  // Blanks and a line end around the name have to be trimmed.
  two.names = {"  NVIDIA GeForce RTX 4090\n", "NVIDIA GeForce RTX 4090"};
  two.memory_total_mb = 49152;
  auto gpus = inventoryGPUs(two);
  ASSERT_EQ(gpus.size(), 2u);
  for (const auto& g : gpus) {
    EXPECT_EQ(g.model, "NVIDIA GeForce RTX 4090");
    // The tool's figures are summed over the cards, so each card gets an equal part: 49152 / 2 =
    // 24576.
    EXPECT_EQ(g.vram_mb, 24576);
    EXPECT_EQ(g.driver, "");
    EXPECT_EQ(g.pcie_gen, 0);
  }

  GPUInfo three = two;
  three.count = 3;
  three.names.push_back("A");
  three.memory_total_mb = 10000;
  auto shares = inventoryGPUs(three);
  ASSERT_EQ(shares.size(), 3u);
  // 10000 / 3 is 3333.3, so the shares add up to one less than the total.
  EXPECT_EQ(shares[2].vram_mb, 3333);  // truncated

  GPUInfo no_memory = two;
  no_memory.memory_total_mb = 0;
  EXPECT_EQ(inventoryGPUs(no_memory).at(0).vram_mb, 0);
  GPUInfo no_count = two;
  no_count.count = 0;
  // A count of 0 must not lead to a division by zero. The entries are still there, and only their
  // memory is unknown; at() would throw if the second one were missing.
  EXPECT_EQ(inventoryGPUs(no_count).at(1).vram_mb, 0);

  GPUInfo absent = two;
  absent.available = false;
  // The names are still filled in, so the flag alone empties the list.
  EXPECT_THAT(inventoryGPUs(absent), IsEmpty());
}

TEST(ConnectivityNatTest, PrivatePrefixesOnly) {
  struct Case {
    const char* ip;
    bool nat;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"10.0.0.1", true},
      {"192.168.1.20", true},
      {"172.16.0.1", true},
      {"172.24.9.9", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"100.64.0.7", false},
      {"110.1.2.3", false},
      {"192.169.0.1", false},
      {"203.0.113.5", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(connectivityNat(c.ip), c.nat);
  }
}

// ---- Public address -----------------------------------------------------------------------

TEST(IpEchoUrlsTest, SettingForms) {
  const auto defaults = defaultIpEchoUrls();
  // The order matters, since the look-up asks the services from first to last.
  EXPECT_THAT(defaults, ElementsAre("https://api.ipify.org", "https://ifconfig.me/ip",
                                    "https://icanhazip.com"));
  // Unset and blank both mean the defaults. Turning the look-up off takes the word "off" or
  // "none", in any case and with blanks around it.
  EXPECT_EQ(parseIpEchoUrls(std::nullopt), defaults);
  EXPECT_EQ(parseIpEchoUrls(std::string("  ")), defaults);
  EXPECT_THAT(parseIpEchoUrls(std::string("off")), IsEmpty());
  EXPECT_THAT(parseIpEchoUrls(std::string(" NONE ")), IsEmpty());
  // Four parts between the commas, two of them blank: blank parts are dropped instead of becoming
  // empty URLs.
  EXPECT_THAT(parseIpEchoUrls(std::string("http://127.0.0.1:1/a, ,http://127.0.0.1:2/b ,")),
              ElementsAre("http://127.0.0.1:1/a", "http://127.0.0.1:2/b"));

  testing::ScopedEnv env(std::string(kIpEchoUrlsEnv), std::string("http://127.0.0.1:9/ip"));
  EXPECT_THAT(ipEchoUrlsFromEnv(), ElementsAre("http://127.0.0.1:9/ip"));
  env.set(std::nullopt);
  EXPECT_EQ(ipEchoUrlsFromEnv(), defaults);
}

class PublicIpTest : public InventoryTest {
 protected:
  // The default arguments are the limits of the look-up itself; only the time-out test passes its
  // own.
  std::string lookup(std::vector<std::string> urls,
                     std::chrono::milliseconds request_timeout = kIpRequestTimeout,
                     std::chrono::milliseconds overall_timeout = kIpLookupTimeout) {
    return core::runBlocking(
        lookupPublicIP(ctx_, std::move(urls), request_timeout, overall_timeout));
  }
};

TEST(PublicIpFromEchoTest, OnlyA2xxBodyThatIsAnAddress) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want;
  };
  // The body is trimmed and then has to be one complete address of either family. In the last row
  // the explicit length of 12 keeps the zero byte behind the 11 characters; a parser working on C
  // strings would stop there and accept the text.
  const std::vector<Case> cases = {
      {200, "203.0.113.7", "203.0.113.7"},
      {200, " 203.0.113.7\r\n", "203.0.113.7"},
      {204, "198.51.100.1\n", "198.51.100.1"},
      {299, "2001:db8::1", "2001:db8::1"},
      {200, "\t2001:db8:0:0:1:0:0:1\n", "2001:db8:0:0:1:0:0:1"},
      {200, "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      // Error statuses, whatever their body.
      {404, "203.0.113.7", std::nullopt},
      {500, " 203.0.113.7\n", std::nullopt},
      {302, "203.0.113.7", std::nullopt},
      {199, "203.0.113.7", std::nullopt},
      {300, "203.0.113.7", std::nullopt},
      // Bodies that are not one address.
      {200, "", std::nullopt},
      {200, " \r\n", std::nullopt},
      {200, "404 page not found", std::nullopt},
      {200, "<html><body>Login</body></html>", std::nullopt},
      {200, "203.0.113", std::nullopt},
      {200, "203.0.113.256", std::nullopt},
      {200, "203.0.113.07", std::nullopt},
      {200, "203.0.113.7:80", std::nullopt},
      {200, "203.0.113.7 198.51.100.1", std::nullopt},
      {200, "ip=203.0.113.7", std::nullopt},
      {200, "fe80::1%eth0", std::nullopt},
      {200, "2001:db8:::1", std::nullopt},
      {200, std::string("203.0.113.7\0", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(publicIpFromEcho(c.status, c.body), c.want);
  }
}

TEST_F(PublicIpTest, FirstValidAddressWinsAndOtherAnswersFallThrough) {
  TestServer server;
  auto not_found = server.route("/missing", {ServerResponse::text(404, "203.0.113.9\n")});
  auto failing = server.route("/failing", {ServerResponse::text(500, " 203.0.113.7\n")});
  auto page = server.route("/page", {ServerResponse::text(200, "404 page not found\n")});
  auto blank = server.route("/blank", {ServerResponse::text(200, " \r\n")});
  // An address from the carrier-grade NAT range is still an address, so it ends the search.
  auto cgnat = server.route("/cgnat", {ServerResponse::text(200, "100.64.3.4\n")});
  auto v6 = server.route("/v6", {ServerResponse::text(200, "2001:db8::7\n")});
  auto later = server.route("/later", {ServerResponse::text(200, "198.51.100.1")});
  auto base = server.start();
  RefusingPort refused;

  // Error statuses, pages and blank bodies are skipped, in order, even when an error body
  // holds an address.
  EXPECT_EQ(lookup({base + "/missing", base + "/failing", base + "/page", base + "/blank",
                    base + "/cgnat", base + "/later"}),
            "100.64.3.4");
  // Each service was asked once: a bad answer is not tried again, and the look-up moves straight
  // on to the next URL.
  for (const auto& ex : {not_found, failing, page, blank, cgnat}) EXPECT_EQ(ex->count(), 1u);
  // The look-up stops at the first valid address.
  EXPECT_EQ(later->count(), 0u);
  EXPECT_EQ(cgnat->seen().at(0).method, "GET");

  // A refused connection falls through as well; IPv6 answers count.
  EXPECT_EQ(lookup({refused.url() + "/ip", base + "/v6", base + "/later"}), "2001:db8::7");
  EXPECT_EQ(later->count(), 0u);

  // Nothing acceptable anywhere: no address.
  EXPECT_EQ(lookup({base + "/missing", base + "/page"}), "");
}

TEST_F(PublicIpTest, ReadsOnlyTheStartOfTheBody) {
  TestServer server;
  // The address, then padding past the 64-byte mark, then text that must never be read.
  auto long_body = server.route(
      "/long", {ServerResponse::text(200, "192.0.2.44" + std::string(60, ' ') + "trailing")});
  auto base = server.start();
  // The address and 60 blanks make 70 bytes, so a body cut at 64 holds nothing but the address and
  // blanks. With the trailing word included it would not be a valid address and the result would
  // be empty.
  EXPECT_EQ(lookup({base + "/long"}), "192.0.2.44");
}

// Refused connections, a text that is not a URL and an empty list end in an empty string, not in
// an exception.
TEST_F(PublicIpTest, NothingAnswersGivesEmpty) {
  RefusingPort a, b;
  EXPECT_EQ(lookup({a.url(), b.url() + "/ip", "not a url"}), "");
  EXPECT_EQ(lookup({}), "");
}

TEST_F(PublicIpTest, EachRequestHasItsOwnTimeoutAndTheLookupAnOverallOne) {
  TestServer server;
  auto slow = server.route("/slow", {ServerResponse::text(200, "192.0.2.1")}, /*hang=*/true);
  auto fast = server.route("/fast", {ServerResponse::text(200, "192.0.2.2")});
  auto base = server.start();

  // A service that never answers costs one request time-out, then the next one is asked.
  // The time-out also bounds the fast request, so it is one that only a fault exceeds.
  EXPECT_EQ(
      lookup({base + "/slow", base + "/fast"}, std::chrono::seconds(2), std::chrono::seconds(30)),
      "192.0.2.2");

  // Once the whole look-up's time is up, the remaining services are not asked.
  EXPECT_EQ(lookup({base + "/slow", base + "/fast"}, std::chrono::seconds(30),
                   std::chrono::milliseconds(200)),
            "");
  // Still the one request of the first look-up, while the slow service was asked in both.
  EXPECT_EQ(fast->count(), 1u);
  EXPECT_EQ(slow->count(), 2u);
}

// ---- Docker -------------------------------------------------------------------------------

// A fake `docker` first on PATH that logs its arguments and answers per sub-command.
class FakeDocker {
 public:
  // The bodies are shell commands pasted into the branches of a case statement, which picks one by
  // the first argument. Each call is logged before its branch runs, so calls that fail or hang are
  // recorded too. The system directories stay on PATH because the bodies use programs such as
  // sleep.
  FakeDocker(const std::string& version_body, const std::string& info_body)
      : path_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin") {
    fs::create_directories(dir_.path() / "bin");
    auto script = dir_.path() / "bin/docker";
    testing::writeTextFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() +
                                       "'\ncase \"$1\" in\n  version) " + version_body +
                                       " ;;\n  info) " + info_body + " ;;\nesac\n");
    // Without the execute permission the script could not be started from PATH.
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path log() const { return dir_.path() / "calls.log"; }
  // Declared before path_, whose initial value is built from this directory; members are
  // initialised in the order of their declaration.
  testing::TempDir dir_;
  testing::ScopedEnv path_;
};

TEST(DockerProbeTest, NotOnPathMeansNotInstalled) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  // A program that cannot be found is the one case here that gives installed = false; a stopped or
  // hanging engine still counts as installed.
  EXPECT_EQ(probeDocker(core::Context()), (InventoryDocker{false, "", false}));
}

TEST(DockerProbeTest, EngineStates) {
  const std::string kRuntimesNvidia =
      R"(echo '{"io.containerd.runc.v2":{"path":"runc"},"nvidia":{"path":"nvidia-container-runtime"},"runc":{"path":"runc"}}')";
  struct Case {
    const char* name;
    std::string version_body;
    std::string info_body;
    InventoryDocker want;
  };
  // Limits only a fault reaches: on a loaded machine starting a shell script can take long.
  constexpr std::chrono::seconds kGenerous{30};
  // Output counts only when the command succeeds: the stopped engine prints a version and an
  // nvidia runtime, but both are dropped because of exit code 1. The runtime has to be a key of a
  // JSON object, so a list containing "nvidia" does not count. exec replaces the shell with sleep,
  // so ending the started process leaves no child behind.
  const std::vector<Case> cases = {
      {"running with the nvidia runtime",
       "echo ' 24.0.7 '",
       kRuntimesNvidia,
       {true, "24.0.7", true}},
      {"running without it",
       "echo 25.0.1",
       R"(echo '{"runc":{"path":"runc"}}')",
       {true, "25.0.1", false}},
      {"engine stopped",
       "echo 24.0.7; echo 'Cannot connect to the Docker daemon' >&2; exit 1",
       R"(echo '{"nvidia":{}}'; exit 1)",
       {true, "", false}},
      {"runtimes not an object", "echo 24.0.7", R"(echo '["nvidia"]')", {true, "24.0.7", false}},
      {"runtimes garbage", "echo 24.0.7", "echo 'nvidia: yes'", {true, "24.0.7", false}},
      // Here the time-out is the point. It still leaves the script time to start and log
      // its call before it hangs.
      {"hanging engine", "exec sleep 60", "exec sleep 60", {true, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker(c.version_body, c.info_body);
    // The hanging case is recognised by the sleep in its command.
    const bool hangs = c.version_body.find("sleep") != std::string::npos;
    const std::chrono::milliseconds timeout =
        hangs ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(kGenerous);
    EXPECT_EQ(probeDocker(core::Context(), timeout), c.want);
    // Both commands run in each case: a failed or timed-out version query does not skip the second
    // one.
    EXPECT_THAT(docker.calls(), ElementsAre("version --format {{.Server.Version}}",
                                            "info --format {{json .Runtimes}}"));
  }
}

// ---- Collection ---------------------------------------------------------------------------

TEST_F(InventoryTest, CollectAssemblesEveryProbe) {
  TestServer server;
  server.route("/ip", {ServerResponse::text(200, "100.64.3.4\n")});
  auto base = server.start();
  auto probes = fakeProbes();
  // Replaces the empty list of the fake probes, so that the address comes from the local server.
  probes.ip_echo_urls = std::vector<std::string>{base + "/ip"};
  std::string version = "1.4.2";

  auto r = core::runBlocking(collectInventory(ctx_, std::move(version), pool_, std::move(probes)));
  EXPECT_EQ(r.os.type, "linux");
  EXPECT_EQ(r.os.version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.os.arch, "amd64");
  EXPECT_EQ(r.cpu.model, "AMD Ryzen 7 7700X 8-Core Processor");
  EXPECT_EQ(r.cpu.cores, 8);
  // The host info has a single CPU count, which is used for both cores and threads.
  EXPECT_EQ(r.cpu.threads, 8);
  // The fake reports 1 MiB less one byte above 16 GiB; the remainder is cut off.
  EXPECT_EQ(r.memory.total_mb, 16 * 1024);
  ASSERT_EQ(r.gpus.size(), 2u);
  EXPECT_EQ(r.gpus[0].model, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(r.gpus[0].vram_mb, 24576);
  EXPECT_EQ(r.gpus[1].vram_mb, 24576);
  EXPECT_EQ(r.disk.total_gb, 3);
  // One byte under 1 GiB is available, and truncation makes that 0.
  EXPECT_EQ(r.disk.available_gb, 0);
  EXPECT_EQ(r.network.public_ip, "100.64.3.4");
  EXPECT_FALSE(r.network.connectivity_nat);  // carrier-grade NAT is not in the private table
  EXPECT_EQ(r.docker, (InventoryDocker{true, "24.0.7", true}));
  EXPECT_EQ(r.agent_version, "1.4.2");
  EXPECT_EQ(r.reported_at, "2024-05-01T10:00:00Z");
}

TEST_F(InventoryTest, CollectReadsTheUrlSettingWhenNotGiven) {
  TestServer server;
  auto ip = server.route("/ip", {ServerResponse::text(200, "10.1.2.3")});
  auto base = server.start();
  // Set after start(), because the port is not known before.
  ip_urls_.set(base + "/ip");
  auto probes = fakeProbes();
  // Unset, unlike an empty list, makes the collector read the environment setting.
  probes.ip_echo_urls.reset();
  std::string version = "1";
  auto r = core::runBlocking(collectInventory(ctx_, std::move(version), pool_, std::move(probes)));
  EXPECT_EQ(r.network.public_ip, "10.1.2.3");
  EXPECT_TRUE(r.network.connectivity_nat);

  // Switched off: no request at all, no address, counted as NAT.
  ip_urls_.set("off");
  probes = fakeProbes();
  probes.ip_echo_urls.reset();
  version = "1";
  r = core::runBlocking(collectInventory(ctx_, std::move(version), pool_, std::move(probes)));
  EXPECT_EQ(r.network.public_ip, "");
  EXPECT_TRUE(r.network.connectivity_nat);
  // The single request is the one from the first collection; the second made none.
  EXPECT_EQ(ip->count(), 1u);
}

TEST_F(InventoryTest, CollectWithTheRealHostProbes) {
  // Real OS, CPU, memory and disk readers, GPU detection through the fake nvidia-smi; only
  // Docker (the host's engine is not ours to ask) and the address look-up are left out.
  testing::FakeNvidiaSmi nvidia;
  InventoryProbes probes;
  probes.docker = [](const core::Context&) { return InventoryDocker{}; };
  probes.ip_echo_urls = std::vector<std::string>{};
  std::string version = "2.0.0";
  auto r = core::runBlocking(collectInventory(ctx_, std::move(version), pool_, std::move(probes)));
  EXPECT_EQ(r.os.type, "linux");
  // The expected values come from the same readers with the real root, since they differ between
  // machines. What is tested is that the collector uses these readers by default.
  EXPECT_EQ(r.os.version, readOsVersion("/"));
  EXPECT_EQ(r.cpu.model, readCpuModel("/"));
  EXPECT_GT(r.cpu.cores, 0);
  EXPECT_EQ(r.cpu.threads, r.cpu.cores);
  EXPECT_GT(r.memory.total_mb, 0);
  // Together with the next check this means that the disk has at least 1 GiB in total, while the
  // available part may be 0.
  EXPECT_GT(r.disk.total_gb + r.disk.available_gb, 0);
  EXPECT_LE(r.disk.available_gb, r.disk.total_gb);
  ASSERT_EQ(r.gpus.size(), 2u);
  EXPECT_EQ(r.gpus[1].model, "NVIDIA GeForce RTX 4070 Ti");
  // Half of the total of both cards, 18423, and not the memory of this particular card.
  EXPECT_EQ(r.gpus[1].vram_mb, 36846 / 2);
  EXPECT_EQ(r.network.public_ip, "");
  EXPECT_TRUE(r.network.connectivity_nat);
  EXPECT_THAT(r.reported_at,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

// ---- Posting ------------------------------------------------------------------------------

class PostTest : public InventoryTest {
 protected:
  // The coroutine takes its arguments by move, so it gets copies, and report_ stays intact for
  // comparing the sent body later.
  core::Result<void> post(const std::string& server_url) {
    std::string url = server_url;
    std::string key = kHostKey;
    InventoryReport copy = report_;
    return core::runBlocking(
        postInventoryReport(ctx_, std::move(url), std::move(key), std::move(copy)));
  }

  // A lambda called on the spot, which lets the member be filled field by field where it is
  // declared.
  InventoryReport report_ = [] {
    InventoryReport r;
    r.os = {"linux", "Debian GNU/Linux 12 (bookworm)", "amd64"};
    r.agent_version = "1.4.2";
    r.reported_at = "2024-05-01T10:00:00Z";
    return r;
  }();
};

TEST_F(PostTest, SendsTheReportWithBothKeyHeaders) {
  TestServer server;
  auto inv = server.route("/api/agent/host/inventory", {ServerResponse::json(201, "{}")});
  auto base = server.start();
  ASSERT_TRUE(post(base).has_value());
  auto seen = inv->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Host-Key"), kHostKey);
  // The key travels in two headers, and each one is checked on its own.
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kHostKey);
  // Encoding the same report again has to give the same bytes, so the body can be compared as a
  // whole.
  EXPECT_EQ(seen[0].body, encodeInventoryReport(report_));
}

TEST_F(PostTest, ErrorStatusGivesCodeAndBodyStart) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // A two-byte character straddling byte 512 is dropped whole.
  std::string straddling = std::string(511, 'a') + "\xc3\xa9" + "tail";
  // At most 512 bytes of the body are quoted, and the key is masked before the cut. In the last
  // row 505 letters, the five-letter mask and "ta" make 512. Cutting first would leave the first
  // seven bytes of the key, which no longer match the whole key and would stay in the message.
  const std::vector<Case> cases = {
      {"not found", 404, "404 page not found\n", "http 404: 404 page not found\n"},
      {"large body", 500, std::string(10 * 1024, 'x'), "http 500: " + std::string(512, 'x')},
      {"utf-8 boundary", 502, straddling, "http 502: " + std::string(511, 'a')},
      {"empty body", 401, "", "http 401: "},
      {"key echoed back", 403, std::string("bad key ") + kHostKey, "http 403: bad key xxxxx"},
      // Echoed across the 512-byte cut: no piece of it survives the cut.
      {"key across the cut", 403, std::string(505, 'a') + kHostKey + "tail",
       "http 403: " + std::string(505, 'a') + "xxxxxta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, as the path is the same while the answer differs.
    TestServer server;
    server.route("/api/agent/host/inventory", {ServerResponse::text(c.status, c.body)});
    auto base = server.start();
    auto r = post(base);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), core::Errc::kHttpStatus);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(PostTest, RedirectsStayOnTheSameOrigin) {
  TestServer other;
  auto elsewhere = other.route("/api/agent/host/inventory", {ServerResponse::json(200, "{}")});
  auto other_base = other.start();

  TestServer server;
  // A relative target with a query. Status 307 asks for the same method and body at the new
  // address, which makes it suitable for a POST.
  auto moved =
      server.route("/api/agent/host/inventory", {withLocation(307, "/v2/inventory?token=abc")});
  auto target = server.route("/v2/inventory", {ServerResponse::json(200, "{}")});
  // The inventory path is appended to the server URL, so posting to base + "/away" ends up on this
  // route.
  auto away = server.route("/away/api/agent/host/inventory",
                           {withLocation(307, other_base + "/api/agent/host/inventory")});
  auto base = server.start();

  // Same origin: followed, method, body and credentials kept.
  ASSERT_TRUE(post(base).has_value());
  auto seen = target->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("X-Host-Key"), kHostKey);
  EXPECT_EQ(seen[0].body, encodeInventoryReport(report_));

  // Another origin: refused before anything is sent there.
  auto r = post(base + "/away");
  ASSERT_FALSE(r.has_value());
  // Both servers have the same host and differ in the port alone, which already makes another
  // origin. The key headers therefore do not reach the second server.
  EXPECT_EQ(elsewhere->count(), 0u);
  EXPECT_EQ(away->count(), 1u);
}

TEST_F(PostTest, UnreachableServerIsAnErrorWithoutTheKey) {
  RefusingPort refused;
  auto r = post(refused.url());
  ASSERT_FALSE(r.has_value());
  // No answer came back, so the error must not look like one with an HTTP status.
  EXPECT_NE(r.error().code(), core::Errc::kHttpStatus);
  EXPECT_THAT(r.error().message(), Not(HasSubstr(kHostKey)));
}

// ---- The task -----------------------------------------------------------------------------

class InventoryTaskTest : public InventoryTest {
 protected:
  // Complete options with fake probes, so a run touches no host data and its log line has known
  // values. The pool belongs to the base fixture and is therefore destroyed after the members of
  // this class.
  InventoryTaskOptions options(const std::string& base) {
    InventoryTaskOptions o;
    o.server_url = base;
    o.host_key = kHostKey;
    o.agent_version = "1.4.2";
    o.blocking = &pool_;
    o.probes = fakeProbes();
    return o;
  }

  // Runs the loop on its own io thread until stop() cancels it.
  void startLoop(InventoryTaskOptions o) {
    // A derived context, so stop() can end the loop without cancelling ctx_.
    loop_ctx_ = ctx_.withCancel();
    auto loop = inventoryLoop(loop_ctx_, std::move(o));
    // The handler runs when the loop has ended, be it by returning or by an exception, so the flag
    // says that it ended and not how.
    asio::co_spawn(io_, std::move(loop), [this](std::exception_ptr) { finished_ = true; });
    // There is no work guard here: run() returns by itself once the loop is over, and stop()
    // relies on that when it joins the thread.
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    // Makes a second call harmless, as the tests call stop() themselves and TearDown calls it
    // again.
    if (!thread_.joinable()) return;
    loop_ctx_.cancel();
    thread_.join();
  }
  // Also runs after a failed ASSERT has left the test early. Without it the thread would still be
  // joinable when the fixture is destroyed, which ends the program.
  void TearDown() override { stop(); }

  // The first member and so the last one destroyed: the loop may log until it has ended.
  LogCapture logs_;
  asio::io_context io_;
  core::Context loop_ctx_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

TEST_F(InventoryTaskTest, RunsAtOnceThenOnEveryTickAndLogsEachOutcome) {
  TestServer server;
  // The first run fails, and the repeated second answer lets the later ones succeed. This shows
  // that one failure does not end the loop.
  auto inv = server.route("/api/agent/host/inventory",
                          {ServerResponse::text(500, "boom"), ServerResponse::json(200, "{}")});
  auto base = server.start();
  auto o = options(base);
  o.period = std::chrono::milliseconds(20);
  startLoop(std::move(o));

  ASSERT_TRUE(waitUntil([&] { return inv->count() >= 3; }));
  // A request is counted before its run has logged the outcome, so the log lines need a wait of
  // their own. Three requests are one failure and two successes.
  ASSERT_TRUE(waitUntil([&] { return logs_.matching("inventory reported").size() >= 2; }));
  // After the join no further request or log line comes from the loop, so the checks below look at
  // a settled state.
  stop();
  EXPECT_TRUE(finished_);

  for (const auto& req : inv->seen()) {
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kHostKey);
  }
  auto failed = logs_.matching("inventory report failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("level=WARN"));
  EXPECT_THAT(failed[0], HasSubstr("http 500: boom"));
  auto reported = logs_.matching("inventory reported");
  EXPECT_THAT(reported[0], HasSubstr("level=INFO"));
  EXPECT_THAT(reported[0], HasSubstr("gpus=2"));
  // 16 GiB as whole MiB, the value the fake host info is truncated to.
  EXPECT_THAT(reported[0], HasSubstr("ram_mb=16384"));
  EXPECT_THAT(reported[0], HasSubstr("docker=true"));
  // Looks at the lines of all runs, failed and successful, for the key.
  for (const auto& line : logs_.lines()) EXPECT_THAT(line, Not(HasSubstr(kHostKey)));
}

TEST_F(InventoryTaskTest, FirstRunIsImmediateAndCancelEndsTheWait) {
  TestServer server;
  auto inv = server.route("/api/agent/host/inventory", {ServerResponse::json(200, "{}")});
  auto base = server.start();
  startLoop(options(base));  // six-hour period
  ASSERT_TRUE(waitUntil([&] { return inv->count() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return logs_.matching("inventory reported").size() == 1; }));
  // The loop is now waiting for its next period, and stop() joins the thread. The join can return
  // soon only if cancelling ends that wait.
  stop();
  EXPECT_TRUE(finished_);
  EXPECT_EQ(inv->count(), 1u);
}

TEST_F(InventoryTaskTest, RunGivesUpAtItsTimeout) {
  TestServer server;
  auto inv = server.route("/api/agent/host/inventory", {ServerResponse::json(200, "{}")},
                          /*hang=*/true);
  auto base = server.start();
  auto o = options(base);
  // The limit covers collecting and posting together, and the server does not answer in that time.
  o.run_timeout = std::chrono::seconds(1);  // collecting the fake probes takes far less
  // Calls a single run directly, without the loop: it returns its error and writes the failure
  // line itself.
  auto r = core::runBlocking(inventoryRun(ctx_, std::move(o)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), core::Errc::kDeadlineExceeded);
  // The request did arrive, so the time ran out while waiting for the answer and not while
  // collecting.
  EXPECT_EQ(inv->count(), 1u);
  auto failed = logs_.matching("inventory report failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], Not(HasSubstr(kHostKey)));
}

}  // namespace
}  // namespace agent::telemetry
