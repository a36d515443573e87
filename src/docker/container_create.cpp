/*
 * Turns a job into an Engine API create request and runs the steps around its creation.
 * createContainer() first clears a stopped leftover, then plans ports and checks the network mode,
 * and only then ensures a network, so those early failures leave nothing to undo. Failures after
 * that point pass through dropJobNetwork() when the job has a network of its own. The JSON
 * builders make no engine calls; the workspace path must be checked before they run, as they take
 * the spec as it is.
 */
#include "docker/container_create.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/array.hpp>

#include "client/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "docker/gpu_alloc.hpp"
#include "docker/networks.hpp"
#include "docker/workspace_paths.hpp"

namespace agent::docker {
using core::Errc;
namespace json = boost::json;

namespace {

const core::log::Logger& logger() {
  static const core::log::Logger kLogger = core::log::defaultLogger().with("component", "docker");
  return kLogger;
}

json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

json::object stringObject(const std::map<std::string, std::string>& items) {
  json::object o;
  for (const auto& [k, v] : items) o[k] = v;
  return o;
}

// Soft and hard limits are equal, so a process has no room to raise its soft limit.
json::object ulimit(std::string_view name, std::int64_t value) {
  json::object o;
  o["Name"] = name;
  o["Soft"] = value;
  o["Hard"] = value;
  return o;
}

json::object mountJson(const Mount& m) {
  json::object o;
  o["Type"] = m.type;
  o["Source"] = m.source;
  o["Target"] = m.target;
  if (m.read_only) o["ReadOnly"] = true;
  // Labels go out only for named volumes; on another mount type they are silently left out.
  if (m.type == "volume" && !m.volume_labels.empty()) {
    json::object opts;
    opts["Labels"] = stringObject(m.volume_labels);
    o["VolumeOptions"] = std::move(opts);
  }
  return o;
}

// CPUs as nano-CPUs, truncated; 0 (no limit) for non-positive or absurd values.
std::int64_t nanoCpus(double cpus) {
  // The negated test also catches NaN. The upper bound keeps the product at 1e18 or less, which
  // fits into 64 bits. 1.5 CPUs give 1500000000; a value below one nano-CPU truncates to 0 and so
  // sets no limit.
  if (!(cpus > 0) || !std::isfinite(cpus) || cpus > 1e9) return 0;
  return static_cast<std::int64_t>(cpus * 1e9);
}

json::object hostConfigJson(const JobSpec& spec, int gpu_index, std::string_view network,
                            const netpolicy::PortMappings& ports, const ContainerSettings& settings,
                            const std::vector<Mount>& extra_mounts) {
  // A job that asks for a GPU where none is available is built as a plain job: no device request,
  // and its shared memory is sized without one.
  const bool gpu = spec.use_gpu && spec.gpu_available;
  json::object hc;
  hc["NetworkMode"] = network;
  hc["PortBindings"] = ports.portBindingsJson();
  json::array mounts;
  for (const auto& m : dataVolumeMounts(spec, settings.extra_labels))
    mounts.emplace_back(mountJson(m));
  for (const auto& m : extra_mounts) mounts.emplace_back(mountJson(m));
  hc["Mounts"] = std::move(mounts);
  json::object restart;
  restart["Name"] = containerRestartPolicy(spec.env);
  hc["RestartPolicy"] = std::move(restart);
  // Left out when not positive, which leaves the container without a memory limit of its own.
  if (spec.memory_bytes > 0) hc["Memory"] = spec.memory_bytes;
  if (const auto nano = nanoCpus(spec.cpus); nano > 0) hc["NanoCpus"] = nano;
  hc["PidsLimit"] = settings.pids_limit;
  hc["SecurityOpt"] = stringArray({"no-new-privileges:true"});
  hc["CapDrop"] = stringArray({"ALL"});
  // Added back on top of the dropped set, so these four are all a root process in the container
  // holds: enough to change file owners, pass over permission bits and switch users.
  hc["CapAdd"] = stringArray({"CHOWN", "DAC_OVERRIDE", "SETGID", "SETUID"});
  hc["ReadonlyRootfs"] = containerReadonlyRootfs(spec.env);
  hc["Tmpfs"] = stringObject(containerTmpfs(spec.env));
  if (const auto shm = containerShmSizeBytes(spec.env, gpu); shm > 0) hc["ShmSize"] = shm;
  if (gpu) {
    // The device request alone hands the GPU over (the engine's NVIDIA device driver); no
    // "Runtime": an engine without a runtime of that name would refuse every GPU job.
    json::array requests;
    requests.emplace_back(deviceRequestJson(gpuDeviceRequest(gpu_index)));
    hc["DeviceRequests"] = std::move(requests);
  }
  hc["Dns"] = stringArray(settings.dns_servers);
  hc["DnsOptions"] = stringArray(settings.dns_options);
  json::array ulimits;
  ulimits.emplace_back(ulimit("nofile", settings.nofile_limit));
  // The kernel counts nproc per user ID, while PidsLimit above caps the container as a whole.
  ulimits.emplace_back(ulimit("nproc", settings.nproc_limit));
  hc["Ulimits"] = std::move(ulimits);
  return hc;
}

json::object containerConfigJson(const JobSpec& spec, const netpolicy::PortMappings& ports,
                                 const ContainerSettings& settings) {
  json::object cfg;
  cfg["Image"] = spec.image;
  // Without Cmd the engine runs the image's own default command.
  if (!spec.command.empty()) cfg["Cmd"] = stringArray(spec.command);
  json::array env;
  for (const auto& [name, value] : spec.env) env.emplace_back(name + "=" + value);
  cfg["Env"] = std::move(env);
  cfg["ExposedPorts"] = ports.exposedPortsJson();
  cfg["Labels"] = stringObject(containerLabels(spec.job_id, settings.extra_labels));
  return cfg;
}

// Removes the job network ensured for a creation that failed afterwards; errors are ignored.
engine::Task<void> dropJobNetwork(std::shared_ptr<engine::Client> client, std::string job_id) {
  // The job's context may have ended by now, perhaps as the very cause of the failure; cleanup on
  // it could leave the network behind.
  const core::Context background = core::Context::background();
  auto removed = co_await removeJobNetwork(background, std::move(client), std::move(job_id));
  (void)removed;
}

}  // namespace

core::Result<ContainerSettings> containerSettingsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  const std::string name(kEnvContainerNofile);
  std::optional<std::string> raw;
  // An injected getenv replaces the process environment fully: when it returns nothing, the
  // defaults apply.
  if (getenv) {
    raw = getenv(name.c_str());
  } else if (const char* v = std::getenv(name.c_str())) {
    raw = std::string(v);
  }
  ContainerSettings settings;
  if (!raw) return settings;
  const std::string_view text = core::trimSpace(*raw);
  if (text.empty()) return settings;
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // from_chars stops at the first character it can't use, so "65536k" fails on ptr != end. A
  // leading "+" and a number too large for 64 bits are refused too.
  if (ec != std::errc() || ptr != end || n <= 0) {
    return core::failf(Errc::kInvalidArgument, "invalid {} {}: want a positive integer", name,
                       core::quote(*raw));
  }
  settings.nofile_limit = n;
  return settings;
}

// Works byte by byte, so a two-byte character becomes "--". Different IDs can share a name ("a.b"
// and "a-b"), so a name alone does not prove which job owns a container.
std::string containerName(std::string_view job_id) {
  std::string name(kContainerNamePrefix);
  for (char c : job_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    name.push_back(keep ? c : '-');
  }
  return name;
}

std::map<std::string, std::string> containerLabels(
    std::string_view job_id, const std::map<std::string, std::string>& extra) {
  // The extra labels go in first, so the assignments below overwrite any that clash.
  std::map<std::string, std::string> labels = extra;
  labels[std::string(kLabelAgent)] = "true";
  labels[std::string(kLabelJobId)] = std::string(job_id);
  return labels;
}

engine::CreateContainerRequest buildContainerCreateRequest(const JobSpec& spec, int gpu_index,
                                                           std::string_view network,
                                                           const netpolicy::PortMappings& ports,
                                                           const ContainerSettings& settings,
                                                           const std::vector<Mount>& extra_mounts) {
  engine::CreateContainerRequest req;
  req.name = containerName(spec.job_id);
  req.config = containerConfigJson(spec, ports, settings);
  req.host_config = hostConfigJson(spec, gpu_index, network, ports, settings, extra_mounts);
  return req;
}

// ctx is held by reference across the co_awaits, so it must live until the task ends; the other
// arguments are kept in the coroutine itself.
engine::Task<core::Result<std::string>> createContainer(
    const core::Context& ctx, std::shared_ptr<engine::Client> client, JobSpec spec, int gpu_index,
    ContainerSettings settings, std::string managed_network, std::vector<Mount> extra_mounts) {
  if (!client) co_return core::fail(Errc::kInvalidArgument, "no docker client");
  // Checked before any engine call, since the ID goes into names, labels and lookups.
  if (!client::isSafeId(spec.job_id)) {
    co_return core::failf(Errc::kInvalidArgument, "invalid job id {}", core::quote(spec.job_id));
  }
  // Must come before the create call, which would otherwise hit a name conflict. It reports no
  // result: if the leftover stays, containerCreate() below fails.
  co_await removeStoppedJobContainer(ctx, client, spec.job_id);

  auto ports = netpolicy::planPublishedPorts(spec.exposed_ports, wantsTtyd(spec));
  if (!ports) co_return core::fail(ports.error());
  auto mode = resolveTenantNetworkMode(spec.network_mode, managed_network);
  if (!mode) co_return core::fail(mode.error());

  std::string network(kEgressNetwork);
  // Also decides the cleanup below: the shared bridge network is not this job's and must not be
  // removed.
  const bool own_network = !wantContainerEgress(spec.env);
  if (own_network) {
    auto ensured = co_await ensureJobNetwork(ctx, client, spec.job_id, settings.extra_labels);
    if (!ensured) co_return core::fail(ensured.error());
    network = *ensured;
  }

  if (!spec.workspace_host_path.empty()) {
    auto checked = validateBindSourcePath(spec.workspace_host_path);
    if (!checked) {
      if (own_network) co_await dropJobNetwork(client, spec.job_id);
      co_return core::fail(checked.error().wrap("workspace_host_path rejected"));
    }
    // The request is built from the path the check returned, not from the one the job gave.
    spec.workspace_host_path = *checked;
  }

  engine::CreateContainerRequest req =
      buildContainerCreateRequest(spec, gpu_index, network, *ports, settings, extra_mounts);
  auto created = co_await client->containerCreate(ctx, std::move(req));
  if (!created) {
    if (own_network) co_await dropJobNetwork(client, spec.job_id);
    co_return core::fail(created.error());
  }
  co_return created->id;
}

engine::Task<void> removeStoppedJobContainer(const core::Context& ctx,
                                             std::shared_ptr<engine::Client> client,
                                             std::string job_id) {
  // A blank ID would otherwise look up the bare name prefix.
  if (!client || core::trimSpace(job_id).empty()) co_return;
  const std::string name = containerName(job_id);
  auto info = co_await client->containerInspect(ctx, name);
  // Any inspect error ends the cleanup quietly, a missing container being the usual case.
  if (!info) co_return;
  const auto& state = info->state;
  // Either the flags or the status text is enough to count the container as live and leave it
  // alone.
  if (state.running || state.paused || state.status == "running" || state.status == "paused") {
    co_return;
  }
  // Stays empty without a config or label. The job ID is not blank here, so an unlabelled
  // container never matches and is kept.
  std::string owner;
  if (info->config) {
    if (auto it = info->config->labels.find(std::string(kLabelJobId));
        it != info->config->labels.end()) {
      owner = it->second;
    }
  }
  if (owner != job_id) {
    logger().warn("leftover container of another job left in place",
                  {{core::log::keys::kJobId, job_id}, {"name", name}});
    co_return;
  }
  logger().info("removing leftover stopped container before create",
                {{core::log::keys::kJobId, job_id}, {"name", name}});
  // From here on the end of ctx must not interrupt the work, or the cleanup could stop halfway.
  const core::Context background = core::Context::background();
  // A failed stop is ignored because the removal below is forced. Both calls use the inspected ID,
  // so they can't hit a different container that has since taken the name.
  auto stopped = co_await client->containerStop(background, info->id, 5);
  (void)stopped;
  auto removed = co_await client->containerRemove(background, info->id, true, true);
  // A container that is already gone counts as removed, so its network is still cleaned up.
  if (!removed && removed.error().code() != Errc::kNotFound) {
    logger().warn("container cleanup failed", {{core::log::keys::kContainerId, info->id},
                                               {core::log::keys::kError, removed.error()}});
    // The network is kept as well, since the container that may be attached to it still exists.
    co_return;
  }
  auto net = co_await removeJobNetwork(background, client, job_id);
  if (!net) {
    logger().warn("isolated job network cleanup failed",
                  {{core::log::keys::kJobId, job_id}, {core::log::keys::kError, net.error()}});
  }
}

}  // namespace agent::docker
