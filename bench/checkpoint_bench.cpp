// Checkpoint bundles and their transfer against the command-line tools, on the same bytes in
// the same run:
//   pack     packBundle of a checkpoint folder      vs  tar -czf
//   unpack   extractBundle of the bundle             vs  tar -xzf
//   upload   Storage::uploadFile in one PUT           vs  curl --aws-sigv4 -T
//   upload-mp Storage::uploadFile in parts (> 64 MiB) vs  aws s3 cp (parts; curl -T without aws)
//   download Storage::downloadToFile                 vs  curl --aws-sigv4 -o
// and the process's peak resident memory, which must stay flat in the bundle size. Each pair
// runs twice, alternating, and the faster run of each counts. The S3 half needs a store (see
// checkpoint_bench.sh, which starts the signature-checking test server).
//
//   checkpoint_bench --dir SCRATCH [--size-mib N] [--s3 HOST:PORT KEY SECRET]

#include <sys/resource.h>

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

#include "checkpoint/bundle.hpp"
#include "checkpoint/storage.hpp"
#include "core/async.hpp"
#include "core/process.hpp"

namespace fs = std::filesystem;
using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

double peakRssMib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A CRIU-like image set: one large pages file (half zero pages, a third text-like pages, the
// rest random) and 64 small image files. Written in 1 MiB pieces.
void makeCheckpointFolder(const fs::path& dir, std::uint64_t bytes) {
  fs::create_directories(dir / "cp-bench");
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto fill = [&](std::string& buf) {
    for (std::size_t page = 0; page < buf.size() / 4096; ++page) {
      char* p = buf.data() + page * 4096;
      const auto kind = next() % 10;
      if (kind < 5) {
        std::fill(p, p + 4096, '\0');
      } else if (kind < 8) {
        for (int i = 0; i < 4096; ++i)
          p[i] = "lorem ipsum dolor sit amet, 0123456789\n"[(i + page) % 39];
      } else {
        for (int i = 0; i < 4096; i += 8) {
          const auto v = next();
          std::memcpy(p + i, &v, 8);
        }
      }
    }
  };
  std::string buf(1 << 20, '\0');
  const std::uint64_t small_total = 64ULL * 128 * 1024;
  {
    std::ofstream out(dir / "cp-bench/pages-1.img", std::ios::binary);
    for (std::uint64_t done = 0; done + small_total < bytes; done += buf.size()) {
      fill(buf);
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  std::string small(128 * 1024, '\0');
  for (int i = 0; i < 64; ++i) {
    fill(small);
    std::ofstream(dir / fmt::format("cp-bench/core-{}.img", i), std::ios::binary) << small;
  }
}

double seconds(const std::function<bool()>& fn) {
  const auto start = Clock::now();
  if (!fn()) {
    std::fprintf(stderr, "checkpoint_bench: a run failed\n");
    std::exit(1);
  }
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

struct Pair {
  std::string name;
  std::function<bool()> ours;
  std::function<bool()> tool;
  std::string tool_name;
};

void measure(const Pair& p, std::uint64_t bytes) {
  double ours = 1e9;
  double tool = 1e9;
  for (int round = 0; round < 2; ++round) {
    tool = std::min(tool, seconds(p.tool));
    ours = std::min(ours, seconds(p.ours));
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%-9s ours %7.2f s (%6.1f MiB/s)  %-14s %7.2f s (%6.1f MiB/s)  ratio %.2fx\n",
              p.name.c_str(), ours, mib / ours, p.tool_name.c_str(), tool, mib / tool, tool / ours);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch;
  std::uint64_t size_mib = 1024;
  std::string endpoint, key, secret;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      scratch = argv[++i];
    } else if (a == "--size-mib" && i + 1 < argc) {
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--s3" && i + 3 < argc) {
      endpoint = argv[++i];
      key = argv[++i];
      secret = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: checkpoint_bench --dir SCRATCH [--size-mib N] [--s3 EP KEY SECRET]\n");
      return 2;
    }
  }
  if (scratch.empty()) {
    std::fprintf(stderr, "checkpoint_bench: --dir is required\n");
    return 2;
  }
  const std::uint64_t bytes = size_mib << 20;
  const fs::path src = scratch / "src";
  fs::remove_all(scratch / "src");
  makeCheckpointFolder(src, bytes);
  const double rss_start = peakRssMib();
  std::printf("checkpoint folder: %llu MiB; peak RSS after making it: %.1f MiB\n",
              static_cast<unsigned long long>(size_mib), rss_start);

  const fs::path ours_bundle = scratch / "ours.tar.gz";
  const fs::path tar_bundle = scratch / "tar.tar.gz";
  std::uint64_t bundle_bytes = 0;
  measure({"pack",
           [&] {
             auto r = checkpoint::packBundle(src, ours_bundle, "bundle.tar.gz");
             if (r) bundle_bytes = r->bytes;
             return r.has_value();
           },
           [&] {
             return sh({"tar", "-czf", tar_bundle.string(), "-C", src.string(), "."});
           },
           "tar -czf"},
          bytes);
  std::printf("bundle: ours %.1f MiB, tar %.1f MiB\n",
              static_cast<double>(bundle_bytes) / (1 << 20),
              static_cast<double>(fs::file_size(tar_bundle)) / (1 << 20));

  const fs::path out_ours = scratch / "out-ours";
  const fs::path out_tar = scratch / "out-tar";
  measure({"unpack",
           [&] {
             fs::remove_all(out_ours);
             fs::create_directories(out_ours);
             return checkpoint::extractBundle(ours_bundle, out_ours).has_value();
           },
           [&] {
             fs::remove_all(out_tar);
             fs::create_directories(out_tar);
             return sh({"tar", "-xzf", ours_bundle.string(), "-C", out_tar.string()});
           },
           "tar -xzf"},
          bytes);
  fs::remove_all(out_ours);
  fs::remove_all(out_tar);
  fs::remove(tar_bundle);

  if (!endpoint.empty()) {
    auto store =
        core::runBlocking(checkpoint::Storage::create({endpoint, "bench", key, secret, false, ""}));
    if (!store) {
      std::fprintf(stderr, "storage: %s\n", store.error().message().c_str());
      return 1;
    }
    const std::string base = "http://" + endpoint + "/bench/";
    const std::vector<std::string> curl = {"curl",        "-sSf",
                                           "--aws-sigv4", "aws:amz:us-east-1:s3",
                                           "--user",      key + ":" + secret,
                                           "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> cmd = curl;
      cmd.insert(cmd.end(), extra.begin(), extra.end());
      return cmd;
    };
    std::string uri;
    // One PUT, as curl sends it (the agent sends bundles up to 64 MiB this way).
    checkpoint::StorageOptions single_put;
    single_put.multipart_threshold = ~0ULL;
    auto single = core::runBlocking(
        checkpoint::Storage::create({endpoint, "bench", key, secret, false, ""}, single_put));
    if (!single) {
      std::fprintf(stderr, "storage: %s\n", single.error().message().c_str());
      return 1;
    }
    measure({"upload",
             [&] {
               auto r = core::runBlocking((*single)->uploadFile(
                   core::Context(), ours_bundle.string(), "checkpoints/bench1/bundle.tar.gz"));
               return r.has_value();
             },
             [&] {
               return sh(with({"-T", ours_bundle.string(), base + "curl/bundle.tar.gz"}));
             },
             "curl -T"},
            bundle_bytes);
    // In parts, as the agent sends bundles above 64 MiB (a single PUT ends at 5 GiB). The test
    // server stores the parts, then reads and hashes the whole object again to assemble it.
    const std::vector<std::string> aws = {
        "aws", "--endpoint-url", "http://" + endpoint, "s3",
        "cp",  "--quiet",        ours_bundle.string(), "s3://bench/aws/bundle.tar.gz"};
    const bool have_aws = core::lookPath("aws").has_value();
    measure({"upload-mp",
             [&] {
               auto r = core::runBlocking((*store)->uploadFile(
                   core::Context(), ours_bundle.string(), "checkpoints/bench/bundle.tar.gz"));
               if (r) uri = *r;
               return r.has_value();
             },
             [&] {
               if (!have_aws) {
                 return sh(with({"-T", ours_bundle.string(), base + "curl/bundle.tar.gz"}));
               }
               core::ProcessOptions o;
               o.env = {{"AWS_ACCESS_KEY_ID", key},
                        {"AWS_SECRET_ACCESS_KEY", secret},
                        {"AWS_DEFAULT_REGION", "us-east-1"}};
               auto r = core::runProcess(core::Context(), aws, o);
               return r && r->exit_code == 0;
             },
             have_aws ? "aws s3 cp" : "curl -T"},
            bundle_bytes);
    const fs::path got_ours = scratch / "got-ours";
    const fs::path got_curl = scratch / "got-curl";
    measure({"download",
             [&] {
               return core::runBlocking(
                          (*store)->downloadToFile(core::Context(), uri, got_ours.string()))
                   .has_value();
             },
             [&] {
               return sh(with({"-o", got_curl.string(), base + "curl/bundle.tar.gz"}));
             },
             "curl -o"},
            bundle_bytes);
    fs::remove(got_ours);
    fs::remove(got_curl);
  }
  std::printf("peak RSS: %.1f MiB (%.1f MiB above the start, for a %llu MiB folder)\n",
              peakRssMib(), peakRssMib() - rss_start, static_cast<unsigned long long>(size_mib));
  fs::remove_all(src);
  fs::remove(ours_bundle);
  return 0;
}
