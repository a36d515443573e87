// Macro benchmark: create + start + remove of a tb-busybox:1 container running `sleep 30`,
// through our Engine API client versus the docker CLI (`docker run -d` + `docker rm -f`), on
// the local engine. Prints every run, the medians and the ratio client / CLI (goal: <= 1).
//
//   engine_create_start_remove [--runs N] [--image REF]
//
// Runs alternate between the two ways so that drift of the machine hits both alike. Every
// container is labelled orvane.bench=engine and removed at once; leftovers of an interrupted
// run are removed at start.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/process.hpp"
#include "docker/engine/engine.hpp"

namespace engine = agent::docker::engine;
using agent::core::Context;
using agent::core::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLabel = "orvane.bench=engine";

// One io_context for the whole run: the client keeps its idle connection between calls, as it
// does in the agent.
class Loop {
 public:
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    boost::asio::co_spawn(io_, std::move(aw), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  }

 private:
  boost::asio::io_context io_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool cli(const std::vector<std::string>& argv) {
  agent::core::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.merge_stderr = true;
  auto r = agent::core::runProcess(Context::background(), argv, opts);
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "bench: %s failed: %s\n", argv[1].c_str(),
                 r ? r->stdout_text.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// create + start + remove through the client; false on any engine error.
bool clientOnce(Loop& loop, engine::Client& client, const std::string& image,
                const std::string& name) {
  Context ctx = Context::background().withTimeout(std::chrono::seconds(60));
  engine::ContainerConfig cfg;
  cfg.image = image;
  cfg.cmd = {"sleep", "30"};
  cfg.labels = {{"orvane.bench", "engine"}};
  engine::CreateContainerRequest req;
  req.name = name;
  req.config = engine::containerConfigJson(cfg);
  auto created = loop.run(client.containerCreate(ctx, std::move(req)));
  if (!created) {
    std::fprintf(stderr, "bench: create: %s\n", created.error().message().c_str());
    return false;
  }
  auto started = loop.run(client.containerStart(ctx, created->id));
  if (!started) {
    std::fprintf(stderr, "bench: start: %s\n", started.error().message().c_str());
    return false;
  }
  auto removed = loop.run(client.containerRemove(ctx, created->id, true, true));
  if (!removed) {
    std::fprintf(stderr, "bench: remove: %s\n", removed.error().message().c_str());
    return false;
  }
  return true;
}

bool cliOnce(const std::string& image, const std::string& name) {
  return cli({"docker", "run", "-d", "--label", kLabel, "--name", name, image, "sleep", "30"}) &&
         cli({"docker", "rm", "-f", name});
}

void removeLeftovers() {
  agent::core::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto r = agent::core::runProcess(
      Context::background(), {"docker", "ps", "-aq", "--filter", std::string("label=") + kLabel},
      opts);
  if (!r) return;
  std::vector<std::string> argv = {"docker", "rm", "-f"};
  std::size_t start = 0;
  const std::string& out = r->stdout_text;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) argv.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  if (argv.size() > 3) (void)agent::core::runProcess(Context::background(), argv, opts);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string image = "tb-busybox:1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--image" && i + 1 < argc) {
      image = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--image REF]\n", argv[0]);
      return 2;
    }
  }
  auto client = engine::Client::fromEnvironment();
  if (!client) {
    std::fprintf(stderr, "bench: docker client: %s\n", client.error().message().c_str());
    return 1;
  }
  Loop loop;
  auto version =
      loop.run((*client)->version(Context::background().withTimeout(std::chrono::seconds(5))));
  if (!version) {
    std::fprintf(stderr, "bench: no engine: %s (scripts/test-services.sh start)\n",
                 version.error().message().c_str());
    return 1;
  }
  removeLeftovers();
  std::printf("engine %s (API %s), client API %s, image %s, %d runs each\n",
              version->version.c_str(), version->api_version.c_str(),
              (*client)->apiVersion().c_str(), image.c_str(), runs);

  std::string prefix = fmt::format("orvane-bench-{}", ::getpid());
  // Warm-up of both ways (first container start, page cache, the CLI's own start-up).
  if (!clientOnce(loop, **client, image, prefix + "-warm-api") ||
      !cliOnce(image, prefix + "-warm-cli")) {
    removeLeftovers();
    return 1;
  }
  std::vector<double> api, cli_times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!clientOnce(loop, **client, image, fmt::format("{}-api-{}", prefix, i))) break;
    api.push_back(msSince(t0));
    t0 = Clock::now();
    if (!cliOnce(image, fmt::format("{}-cli-{}", prefix, i))) break;
    cli_times.push_back(msSince(t0));
    std::printf("run %2d: client %7.1f ms   cli %7.1f ms\n", i + 1, api.back(), cli_times.back());
  }
  removeLeftovers();
  if (api.size() != static_cast<std::size_t>(runs) || cli_times.size() != api.size()) return 1;
  double a = median(api);
  double c = median(cli_times);
  std::printf("median create+start+remove: client %.1f ms, docker CLI %.1f ms\n", a, c);
  std::printf("ratio client / cli = %.2f (goal <= 1.00: %s)\n", a / c, a <= c ? "met" : "missed");
  return 0;
}
