/*
 * Gathers a description of the host, encodes it as JSON and posts it to the platform, once at
 * start and then on a fixed beat. Each run goes through collectInventory, which sends blocking
 * probes to the thread pool and looks up the public address on the caller's executor, and then
 * hands the report to postInventoryReport. One context with the run's time-out covers both stages,
 * so time spent probing is taken from what is left for the post. Parsing is kept in functions that
 * take plain text, apart from the file, process and network access that feeds them. A probe
 * without an answer leaves a fallback in the report and does not stop the run.
 */
#include "telemetry/inventory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "client/redact.hpp"
#include "client/rfc3339.hpp"
#include "core/async.hpp"
#include "core/file.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "platform/host.hpp"
#include "telemetry/gpu_probe.hpp"

namespace agent::telemetry {

namespace json = boost::json;

namespace {

// The report's "mb" and "gb" figures are binary units: 17179869184 bytes of RAM divided by kMiB
// give 16384.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * 1024 * 1024;

// Log attribute keys of this task's lines.
constexpr std::string_view kKeyGpus = "gpus";
constexpr std::string_view kKeyRamMb = "ram_mb";
constexpr std::string_view kKeyDocker = "docker";

constexpr std::array<std::string_view, 18> kPrivatePrefixes = {
    "10.",     "192.168.", "172.16.", "172.17.", "172.18.", "172.19.",
    "172.20.", "172.21.",  "172.22.", "172.23.", "172.24.", "172.25.",
    "172.26.", "172.27.",  "172.28.", "172.29.", "172.30.", "172.31.",
};

// substr clamps the length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value of an os-release assignment: double-quoted (with \-escapes), single-quoted or
// bare.
std::string unquoteShellValue(std::string_view raw) {
  // Trimming comes first because the first remaining character decides the form. A bare value is
  // returned whole, inner blanks included.
  raw = core::trimSpace(raw);
  if (raw.empty()) return {};
  const char quote = raw.front();
  if (quote != '"' && quote != '\'') return std::string(raw);
  std::string out;
  // Starts after the opening quote and stops at the next unescaped one, dropping whatever follows
  // it; a missing closing quote simply takes the rest of the line.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == quote) break;
    // A backslash makes the next character literal, whatever it is: "A \"B\"" yields A "B", and \n
    // yields the letter n, not a line break. The length test keeps a lone backslash at the very
    // end as an ordinary character. Inside single quotes a backslash has no special meaning.
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// Joins system name and release, for example "Linux" and "6.1.0" into "Linux 6.1.0". If one part
// is blank the other stands alone without a stray space, and an empty result tells readOsVersion
// to use its last fallback.
std::string unameText() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  std::string sys(core::trimSpace(u.sysname));
  std::string rel(core::trimSpace(u.release));
  if (sys.empty()) return rel;
  if (rel.empty()) return sys;
  return sys + " " + rel;
}

std::string currentDirectory() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, for instance when the working
  // directory has been removed. The disk probe then still gets a usable relative path.
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the key order on
// the wire.
json::object osJson(const InventoryOS& os) {
  json::object o;
  o["type"] = os.type;
  o["version"] = os.version;
  o["arch"] = os.arch;
  return o;
}

json::object cpuJson(const InventoryCPU& cpu) {
  json::object o;
  o["model"] = cpu.model;
  o["cores"] = cpu.cores;
  o["threads"] = cpu.threads;
  o["base_ghz"] = cpu.base_ghz;
  o["boost_ghz"] = cpu.boost_ghz;
  return o;
}

json::value gpusJson(const std::vector<InventoryGPU>& gpus) {
  if (gpus.empty()) return nullptr;
  json::array out;
  out.reserve(gpus.size());
  for (const auto& g : gpus) {
    json::object o;
    o["model"] = g.model;
    o["vram_mb"] = g.vram_mb;
    o["driver"] = g.driver;
    o["cuda"] = g.cuda;
    o["pcie_gen"] = g.pcie_gen;
    o["pcie_width"] = g.pcie_width;
    o["bandwidth_gb"] = g.bandwidth_gb;
    out.emplace_back(std::move(o));
  }
  return out;
}

// What the blocking probes yield, gathered in one trip to the pool.
struct HostFacts {
  std::string os_version;
  std::string cpu_model;
  platform::Info info;
  GPUInfo gpus;
  // Total bytes first, available bytes second; collectInventory reads the pair in that order.
  std::pair<std::int64_t, std::int64_t> disk{0, 0};
};

// Runs on a pool thread and calls the sources one after another. An injected function replaces its
// real probe; an empty std::function tests false and selects the real one, which also avoids the
// exception that calling it would throw. Of these sources only the GPU detection receives ctx, so
// the others are not told when the run's time is up.
HostFacts probeHost(const core::Context& ctx, const InventoryProbes& p) {
  HostFacts f;
  f.os_version = p.os_version ? p.os_version() : readOsVersion();
  f.cpu_model = p.cpu_model ? p.cpu_model() : readCpuModel();
  f.info = p.host_info ? p.host_info() : platform::collect();
  f.gpus = p.detect_gpus ? p.detect_gpus(ctx) : detectGPUs(ctx);
  f.disk = p.disk_usage ? p.disk_usage() : platform::platformDiskUsage(currentDirectory());
  return f;
}

}  // namespace

// ---- Encoding -----------------------------------------------------------------------------

json::value inventoryReportToJson(const InventoryReport& r) {
  // The sections are added in wire order, because serialization follows insertion order; moving a
  // block here changes the encoded text.
  json::object o;
  o["os"] = osJson(r.os);
  o["cpu"] = cpuJson(r.cpu);
  json::object memory;
  memory["total_mb"] = r.memory.total_mb;
  o["memory"] = std::move(memory);
  o["gpus"] = gpusJson(r.gpus);
  json::object disk;
  disk["total_gb"] = r.disk.total_gb;
  disk["available_gb"] = r.disk.available_gb;
  o["disk"] = std::move(disk);
  json::object network;
  network["public_ip"] = r.network.public_ip;
  network["egress_mbps"] = r.network.egress_mbps;
  network["region"] = r.network.region;
  network["connectivity_nat"] = r.network.connectivity_nat;
  o["network"] = std::move(network);
  json::object docker;
  docker["installed"] = r.docker.installed;
  docker["version"] = r.docker.version;
  docker["gpu_runtime"] = r.docker.gpu_runtime;
  o["docker"] = std::move(docker);
  o["agent_version"] = r.agent_version;
  o["reported_at"] = r.reported_at;
  return o;
}

std::string encodeInventoryReport(const InventoryReport& report) {
  return core::json::serialize(inventoryReportToJson(report));
}

std::string formatReportedAt(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, so 18:00:00.9 becomes 18:00:00 and a time before 1970 does not
  // move forward. The cast back only restores the clock's own duration type, and the zero offset
  // keeps the text in UTC.
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return client::formatRfc3339Nano(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(whole),
      std::chrono::seconds(0));
}

// ---- Probes (pure parts) ------------------------------------------------------------------

std::optional<std::string> osVersionFromOsRelease(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::optional<std::string> found;
  // Consumes the text line by line. Without a further newline, substr(0, npos) takes the remainder
  // and text becomes empty, which ends the loop, so a last line without a newline is still read.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = core::trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!startsWith(line, kKey)) continue;
    // Like the shell that reads this file, a later assignment wins.
    found = std::string(core::trimSpace(unquoteShellValue(line.substr(kKey.size()))));
  }
  // The last assignment decides even when it is blank: a filled PRETTY_NAME followed by an empty
  // one counts as absent, and readOsVersion goes on to its next source.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string readOsVersion(const std::filesystem::path& root) {
  // The second file is tried not only when the first cannot be read but also when it has no usable
  // PRETTY_NAME.
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = core::readFile(root / rel);
    if (!text) continue;
    if (auto version = osVersionFromOsRelease(*text)) return *version;
  }
  std::string uname = unameText();
  return uname.empty() ? std::string("linux") : uname;
}

std::string cpuModelFromCpuinfo(std::string_view text) {
  constexpr std::string_view kKey = "model name";
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = core::trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!startsWith(line, kKey)) continue;
    std::string_view rest = line.substr(kKey.size());
    // The colon is searched in what follows the key, so for "model name\t: X" the part before it
    // is a tab and the value is X. A longer key such as "model name extra: Y" leaves a word before
    // the colon and is passed over.
    auto colon = rest.find(':');
    // "model name\t: X": only blanks may sit between the key and its colon.
    if (colon == std::string_view::npos || !core::trimSpace(rest.substr(0, colon)).empty()) {
      continue;
    }
    std::string_view value = core::trimSpace(rest.substr(colon + 1));
    // The first well-formed line settles the result, even with an empty value; the lines of
    // further CPUs are not consulted.
    return value.empty() ? std::string("unknown") : std::string(value);
  }
  return "unknown";
}

std::string readCpuModel(const std::filesystem::path& root) {
  auto text = core::readFile(root / "proc/cpuinfo");
  if (!text) return "unknown";
  return cpuModelFromCpuinfo(*text);
}

std::vector<InventoryGPU> inventoryGPUs(const GPUInfo& info) {
  std::vector<InventoryGPU> out;
  if (!info.available) return out;
  // Only the sum over all GPUs is known, so each gets an equal, truncated share: 49152 MB over 2
  // GPUs gives 24576 each. The divisor is info.count, while the number of entries follows
  // info.names. Without a positive count and total the share stays 0, which also rules out a
  // division by zero.
  std::int64_t each = 0;
  if (info.count > 0 && info.memory_total_mb > 0) each = info.memory_total_mb / info.count;
  out.reserve(info.names.size());
  for (const auto& name : info.names) {
    InventoryGPU g;
    g.model = std::string(core::trimSpace(name));
    g.vram_mb = each;
    out.push_back(std::move(g));
  }
  return out;
}

bool connectivityNat(std::string_view public_ip) {
  // An unknown address counts as NAT, so a host whose look-up is off or failed is reported with
  // connectivity_nat true.
  if (public_ip.empty()) return true;
  for (auto prefix : kPrivatePrefixes) {
    if (startsWith(public_ip, prefix)) return true;
  }
  return false;
}

// ---- Public address -----------------------------------------------------------------------

std::vector<std::string> defaultIpEchoUrls() {
  return {"https://api.ipify.org", "https://ifconfig.me/ip", "https://icanhazip.com"};
}

std::vector<std::string> parseIpEchoUrls(const std::optional<std::string>& value) {
  if (!value) return defaultIpEchoUrls();
  std::string_view text = core::trimSpace(*value);
  if (text.empty()) return defaultIpEchoUrls();
  const std::string lower = core::toLowerAscii(text);
  if (lower == "off" || lower == "none") return {};
  std::vector<std::string> urls;
  // Splits at commas and drops blank entries, so "a, ,b" gives a and b. A value made only of
  // commas gives an empty list, which turns the look-up off just as "off" does, instead of
  // bringing back the defaults.
  while (true) {
    auto comma = text.find(',');
    std::string_view entry = core::trimSpace(text.substr(0, comma));
    if (!entry.empty()) urls.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return urls;
}

std::vector<std::string> ipEchoUrlsFromEnv() {
  // getenv needs a terminated C string, which a string_view does not promise, hence the temporary
  // std::string. A variable that is unset becomes nullopt.
  const char* value = std::getenv(std::string(kIpEchoUrlsEnv).c_str());
  return parseIpEchoUrls(value ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> publicIpFromEcho(int status, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  const std::string text(core::trimSpace(body));
  if (text.find('\0') != std::string::npos) return std::nullopt;  // inet_pton stops there
  // inet_pton takes exactly the textual forms: four decimal parts without leading zeros, or
  // the IPv6 notations; no zone, no port, nothing around it.
  unsigned char buf[sizeof(in6_addr)];
  // buf has the size of an IPv6 address and so also holds the four bytes of an IPv4 one. The
  // binary form is discarded: only the verdict matters, and the trimmed text is returned as the
  // service wrote it.
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
      ::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return text;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::string> lookupPublicIP(core::Context ctx, std::vector<std::string> urls,
                                                   std::chrono::milliseconds request_timeout,
                                                   std::chrono::milliseconds overall_timeout) {
  if (urls.empty()) co_return std::string();
  // The overall limit is shared by all URLs. With the defaults of 4 s per request and 5 s in
  // total, a first service that hangs until its time-out leaves about 1 s for the others.
  core::Context lookup_ctx = ctx.withTimeout(overall_timeout);
  core::HttpClientOptions options;
  options.connect_timeout = request_timeout;
  options.timeout = request_timeout;
  options.redirects = core::RedirectPolicy::kFollow;
  // The longest textual IPv6 address has 45 characters, so the limit leaves room for an address
  // and its line end, while a long HTML page is cut early and then rejected by publicIpFromEcho.
  options.max_body_bytes = kIpEchoBodyLimit;
  options.truncate_body = true;
  options.decode_gzip = false;
  core::HttpClient client(std::move(options));
  for (const auto& url : urls) {
    if (lookup_ctx.done()) break;
    core::HttpRequest req;
    req.url = url;
    auto answer = co_await client.request(lookup_ctx, std::move(req));
    // A transport failure and an answer without an address are treated alike: log at debug level
    // and move on to the next URL.
    if (!answer) {
      core::log::debug("public ip lookup failed", {{core::log::keys::kUrl, core::redactUrl(url)},
                                                   {core::log::keys::kError, answer.error()}});
      continue;
    }
    if (auto ip = publicIpFromEcho(answer->status, answer->body)) co_return std::move(*ip);
    core::log::debug("public ip lookup gave no address",
                     {{core::log::keys::kUrl, core::redactUrl(url)},
                      {core::log::keys::kStatus, answer->status}});
  }
  co_return std::string();
}

// ---- Docker -------------------------------------------------------------------------------

InventoryDocker probeDocker(const core::Context& ctx, std::chrono::milliseconds timeout) {
  InventoryDocker out;
  auto program = core::lookPath("docker");
  if (!program) return out;
  // Set as soon as the program is found, before any command runs, so a host whose engine is
  // stopped is still reported as installed, with an empty version.
  out.installed = true;

  core::ProcessOptions options;
  options.timeout = timeout;
  options.max_output_bytes = 64 * 1024;
  // Runs one docker command and returns its output only on a clean exit. Each call has its own
  // time-out, so the two calls together may take twice the given value, 6 s by default.
  auto run = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = core::runProcess(ctx, argv, options);
    if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
    return std::move(result->stdout_text);
  };

  if (auto version = run({"version", "--format", "{{.Server.Version}}"})) {
    out.version = std::string(core::trimSpace(*version));
  }
  if (auto runtimes = run({"info", "--format", "{{json .Runtimes}}"})) {
    auto parsed = core::json::parse(core::trimSpace(*runtimes));
    // Only the presence of the "nvidia" key is tested, not its content. Output that is no JSON
    // object leaves gpu_runtime false.
    if (parsed && parsed->is_object()) out.gpu_runtime = parsed->as_object().contains("nvidia");
  }
  return out;
}

// ---- Collection and posting ---------------------------------------------------------------

boost::asio::awaitable<InventoryReport> collectInventory(core::Context ctx,
                                                         std::string agent_version,
                                                         boost::asio::thread_pool& pool,
                                                         InventoryProbes probes) {
  // Both pool jobs reach the probes through this pointer into the coroutine's own frame, so the
  // frame must stay alive until each job has finished. The context, in contrast, is copied into
  // each job.
  const InventoryProbes* p = &probes;
  auto host_job = [ctx, p] { return probeHost(ctx, *p); };
  HostFacts facts = co_await core::offload(pool, std::move(host_job));

  InventoryReport r;
  r.os.type = facts.info.os;
  r.os.version = std::move(facts.os_version);
  r.os.arch = facts.info.arch;
  r.cpu.model = std::move(facts.cpu_model);
  r.cpu.cores = facts.info.cpu_cores;
  r.cpu.threads = facts.info.cpu_cores;
  // A size of zero or below means the probe had no figure and is reported as 0; the disk figures
  // below follow the same rule.
  r.memory.total_mb = facts.info.ram_bytes > 0 ? facts.info.ram_bytes / kMiB : 0;
  r.gpus = inventoryGPUs(facts.gpus);
  r.disk.total_gb = facts.disk.first > 0 ? facts.disk.first / kGiB : 0;
  r.disk.available_gb = facts.disk.second > 0 ? facts.disk.second / kGiB : 0;

  std::vector<std::string> urls = probes.ip_echo_urls ? *probes.ip_echo_urls : ipEchoUrlsFromEnv();
  r.network.public_ip = co_await lookupPublicIP(ctx, std::move(urls), probes.ip_request_timeout,
                                                probes.ip_lookup_timeout);
  // Must come after the look-up, since it is derived from the address just stored.
  r.network.connectivity_nat = connectivityNat(r.network.public_ip);

  // Docker takes a second trip to the pool because its commands block while they wait for child
  // processes.
  auto docker_job = [ctx, p] { return p->docker ? p->docker(ctx) : probeDocker(ctx); };
  r.docker = co_await core::offload(pool, std::move(docker_job));

  r.agent_version = std::move(agent_version);
  // Stamped last, so the time marks the end of the collection, not its start.
  r.reported_at = formatReportedAt(probes.now ? probes.now() : std::chrono::system_clock::now());
  co_return r;
}

boost::asio::awaitable<InventoryReport> collectInventory(core::Context ctx,
                                                         std::string agent_version,
                                                         boost::asio::thread_pool& pool) {
  InventoryProbes probes;
  // This overload is no coroutine itself: it passes everything on by value, so the returned
  // coroutine owns its arguments and does not refer to the local probes.
  return collectInventory(std::move(ctx), std::move(agent_version), pool, std::move(probes));
}

boost::asio::awaitable<core::Result<void>> postInventoryReport(core::Context ctx,
                                                               std::string server_url,
                                                               std::string host_key,
                                                               InventoryReport report) {
  core::HttpClientOptions options;
  options.connect_timeout = kInventoryPostTimeout;
  options.timeout = kInventoryPostTimeout;
  // The request carries the host key in its headers, so unlike the address look-up it does not
  // follow a redirect to another origin.
  options.redirects = core::RedirectPolicy::kSameOrigin;
  // Read the key's length past the limit: a key echoed across the cut is still seen whole,
  // redacted, and only then cut.
  options.max_body_bytes = kInventoryErrorBodyLimit + host_key.size();
  options.truncate_body = true;
  core::HttpClient client(std::move(options));

  core::HttpRequest req;
  req.method = "POST";
  req.url = server_url + std::string(kInventoryPath);
  req.headers.emplace_back("Content-Type", "application/json");
  // The key is copied into the headers, not moved, because the redaction of error texts below
  // still needs it.
  req.headers.emplace_back("X-Host-Key", host_key);
  req.headers.emplace_back("Authorization", "Bearer " + host_key);
  req.body = encodeInventoryReport(report);

  auto answer = co_await client.request(ctx, std::move(req));
  if (!answer) {
    core::Error e = answer.error();
    // Keeps the error code for the caller and rewrites only the message, with the host key
    // redacted.
    co_return core::fail(e.code(), client::redactSecret(e.message(), host_key));
  }
  if (answer->status < 400) co_return core::ok();
  std::string body = core::truncateUtf8(client::redactSecret(std::move(answer->body), host_key),
                                        kInventoryErrorBodyLimit);
  co_return core::failf(core::Errc::kHttpStatus, "http {}: {}", answer->status, body);
}

// ---- The task -----------------------------------------------------------------------------

boost::asio::awaitable<core::Result<void>> inventoryRun(core::Context ctx,
                                                        InventoryTaskOptions options) {
  AGENT_CHECK(options.blocking != nullptr);
  // The clock of the run starts here, before the collection. Both the probes and the post get
  // run_ctx, so the post's own 10 s can be cut short after a slow collection.
  core::Context run_ctx = ctx.withTimeout(
      std::chrono::duration_cast<core::Context::Clock::duration>(options.run_timeout));
  std::string version =
      options.agent_version.empty() ? core::effectiveVersion() : options.agent_version;
  InventoryReport report =
      co_await collectInventory(run_ctx, std::move(version), *options.blocking, options.probes);
  // These figures are taken out now because the report is moved into the post, while the success
  // line is logged only after that.
  const auto gpus = static_cast<std::int64_t>(report.gpus.size());
  const std::int64_t ram_mb = report.memory.total_mb;
  const bool docker = report.docker.installed;
  auto posted = co_await postInventoryReport(run_ctx, options.server_url, options.host_key,
                                             std::move(report));
  if (!posted) {
    core::log::warn("inventory report failed", {{core::log::keys::kError, posted.error()}});
    co_return posted;
  }
  core::log::info("inventory reported",
                  {{kKeyGpus, gpus}, {kKeyRamMb, ram_mb}, {kKeyDocker, docker}});
  co_return core::ok();
}

boost::asio::awaitable<void> inventoryLoop(core::Context ctx, InventoryTaskOptions options) {
  AGENT_CHECK(options.blocking != nullptr);
  auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.period);
  // A zero or negative period must be replaced: the catch-up loop below adds period until next
  // lies in the future and would not end otherwise.
  if (period <= std::chrono::steady_clock::duration::zero()) period = kInventoryPeriod;
  // The steady clock keeps the beat unaffected by changes to the wall clock.
  auto next = std::chrono::steady_clock::now();
  while (!ctx.done()) {
    // The outcome is logged by the run; the next attempt is the next tick either way.
    auto result = co_await inventoryRun(ctx, options);
    (void)result;
    // Advances from the planned tick, not from the end of the run, so run time does not shift the
    // beat. With a 6 h period and a run that ends 13 h after the start, next goes from 6 to 12 to
    // 18 h, and the sleep lasts 5 h.
    next += period;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
    bool slept = co_await ctx.sleep(next - now);
    // A sleep that did not complete ends the loop without another run.
    if (!slept) break;
  }
}

}  // namespace agent::telemetry
