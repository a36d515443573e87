/*
 * Finds, creates and removes the Docker networks of tenant containers. There are two kinds: a
 * managed network, which must be internal, and a network per job, which must not be internal so
 * that its containers can publish ports. Job networks have a name derived from the job ID and
 * labels that prove ownership; ensureJobNetwork writes those labels, and both it and
 * removeJobNetwork check them before using or deleting a network. The ensure functions look for an
 * existing network first, so they can be called again for the same name.
 */
#include "docker/networks.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "docker/container_create.hpp"

namespace agent::docker {
using core::Errc;

namespace {

const core::log::Logger& logger() {
  static const core::log::Logger kLogger = core::log::defaultLogger().with("component", "docker");
  return kLogger;
}

bool labelIs(const Labels& labels, std::string_view key, std::string_view value) {
  auto it = labels.find(std::string(key));
  return it != labels.end() && it->second == value;
}

// The agent made this network for this job.
bool ownsJobNetwork(const engine::NetworkInfo& net, std::string_view job_id) {
  return labelIs(net.labels, kLabelNetwork, kJobNetworkLabelValue) &&
         labelIs(net.labels, kLabelJobId, job_id);
}

}  // namespace

// Hashing gives a name of fixed length and plain characters whatever the job ID contains. The
// first 12 digest bytes become 24 hex digits, and the same ID leads to the same name, so removal
// needs no stored state.
std::string tenantJobNetworkName(std::string_view job_id) {
  const std::string digest = core::sha256(core::trimSpace(job_id));
  return std::string(kJobNetworkPrefix) + core::hexEncode(std::string_view(digest).substr(0, 12));
}

// Whatever is accepted, the result is the managed name and not the requested text. Empty input,
// the default name and the managed name in any case all map to it; a request such as "host" is an
// error unless that is the managed name. A blank managed name means the default one.
core::Result<std::string> resolveTenantNetworkMode(std::string_view requested,
                                                   std::string_view managed) {
  std::string managed_name(core::trimSpace(managed));
  if (managed_name.empty()) managed_name = std::string(kTenantNetworkName);
  const std::string req(core::trimSpace(requested));
  const std::string lower = core::toLowerAscii(req);
  if (req.empty() || lower == kTenantNetworkName || lower == core::toLowerAscii(managed_name)) {
    return managed_name;
  }
  return core::failf(Errc::kInvalidArgument,
                     "network_mode {} forbidden for tenant container; only managed internal "
                     "network {} is allowed",
                     core::quote(req), core::quote(managed_name));
}

engine::Task<core::Result<std::string>> ensureTenantNetwork(
    const core::Context& ctx, std::shared_ptr<engine::Client> client) {
  std::string name(kTenantNetworkName);
  Labels labels;
  auto result =
      co_await ensureManagedNetwork(ctx, std::move(client), std::move(name), std::move(labels));
  co_return result;
}

engine::Task<core::Result<std::string>> ensureManagedNetwork(const core::Context& ctx,
                                                             std::shared_ptr<engine::Client> client,
                                                             std::string name, Labels labels) {
  if (!client) co_return core::fail(Errc::kInvalidArgument, "no docker client");
  engine::Filters filters{{"name", {name}}};
  auto listed = co_await client->networkList(ctx, std::move(filters));
  if (!listed) co_return core::fail(listed.error());
  for (const auto& net : *listed) {
    // Docker's name filter also matches parts of names, so the list can hold other networks. Only
    // an exact match counts.
    if (net.name != name) continue;
    auto info = co_await client->networkInspect(ctx, net.id);
    if (!info) co_return core::fail(info.error().wrap("inspect tenant network"));
    // An existing network that is not internal is refused and left unchanged, because containers
    // on it would have a route to the outside.
    if (!info->internal) {
      co_return core::failf(Errc::kConflict, "existing network {} is not internal", name);
    }
    co_return name;
  }
  engine::NetworkCreateOptions opts;
  opts.name = name;
  opts.driver = "bridge";
  opts.internal = true;
  opts.enable_ipv6 = false;
  opts.labels = std::move(labels);
  auto created = co_await client->networkCreate(ctx, std::move(opts));
  if (!created) co_return core::fail(created.error());
  logger().info("created isolated tenant docker network", {{"name", name}});
  co_return name;
}

engine::Task<core::Result<std::string>> ensureJobNetwork(const core::Context& ctx,
                                                         std::shared_ptr<engine::Client> client,
                                                         std::string job_id, Labels extra_labels) {
  if (!client) co_return core::fail(Errc::kInvalidArgument, "no docker client");
  // A blank ID would still hash to a valid name, and all such jobs would then share one network.
  if (core::trimSpace(job_id).empty()) {
    co_return core::fail(Errc::kInvalidArgument, "job id is required for isolated network");
  }
  const std::string name = tenantJobNetworkName(job_id);
  engine::Filters filters{{"name", {name}}};
  auto listed = co_await client->networkList(ctx, std::move(filters));
  if (!listed) co_return core::fail(listed.error().wrap("list isolated job network"));
  for (const auto& net : *listed) {
    if (net.name != name) continue;
    auto info = co_await client->networkInspect(ctx, net.id);
    if (!info) co_return core::fail(info.error().wrap("inspect isolated job network"));
    // Checked before the network is used or removed. A network with the right name but other
    // labels is a conflict and stays untouched.
    if (!ownsJobNetwork(*info, job_id)) {
      co_return core::failf(Errc::kConflict,
                            "existing job network {} failed isolation ownership checks", name);
    }
    if (!info->internal) co_return name;
    // An internal network of an older agent: containers on it cannot publish ports.
    auto removed = co_await client->networkRemove(ctx, info->id);
    // If the network has vanished in the meantime, the goal is reached, so kNotFound is no error.
    // Any other failure ends the call, as the name would still be taken.
    if (!removed && removed.error().code() != Errc::kNotFound) {
      co_return core::fail(removed.error().wrap("remove legacy internal job network"));
    }
    // Leaves the loop to create the replacement under the same name.
    break;
  }
  engine::NetworkCreateOptions opts;
  opts.name = name;
  opts.driver = "bridge";
  opts.internal = false;
  opts.enable_ipv6 = false;
  opts.labels = std::move(extra_labels);
  // Set after the caller's labels so that these values win. If extra_labels could override the
  // network or job label, later calls would no longer recognise the network as the agent's own.
  opts.labels[std::string(kLabelAgent)] = "true";
  opts.labels[std::string(kLabelNetwork)] = std::string(kJobNetworkLabelValue);
  opts.labels[std::string(kLabelJobId)] = job_id;
  auto created = co_await client->networkCreate(ctx, std::move(opts));
  if (!created) co_return core::fail(created.error().wrap("create isolated job network"));
  co_return name;
}

// Can be repeated: a blank job ID, a network that is already gone and one that belongs to someone
// else all count as success. Other engine errors are returned.
engine::Task<core::Result<void>> removeJobNetwork(const core::Context& ctx,
                                                  std::shared_ptr<engine::Client> client,
                                                  std::string job_id) {
  if (core::trimSpace(job_id).empty()) co_return core::ok();
  if (!client) co_return core::fail(Errc::kInvalidArgument, "no docker client");
  const std::string name = tenantJobNetworkName(job_id);
  auto info = co_await client->networkInspect(ctx, name);
  if (!info) {
    if (info.error().code() == Errc::kNotFound) co_return core::ok();
    co_return core::fail(info.error());
  }
  // Docker's inspect also accepts ID prefixes, so the returned name is compared as well as the
  // labels before anything is deleted.
  if (info->name != name || !ownsJobNetwork(*info, job_id)) {
    logger().warn("foreign network with a job network name left in place",
                  {{core::log::keys::kJobId, job_id}, {"name", name}});
    co_return core::ok();
  }
  // Removes by the ID just inspected, so the network that passed the checks is the one deleted,
  // even if the name has been reused since.
  auto removed = co_await client->networkRemove(ctx, info->id);
  if (!removed && removed.error().code() != Errc::kNotFound) co_return core::fail(removed.error());
  co_return core::ok();
}

}  // namespace agent::docker
