#pragma once

// Tenant network isolation: the managed internal tenant network and one network per job.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "docker/engine/engine.hpp"

namespace agent::docker {

// The managed tenant network: internal, never attached to a container; the only network mode
// the configuration may ask for.
inline constexpr std::string_view kTenantNetworkName = "orvane-tenant";
inline constexpr std::string_view kJobNetworkPrefix = "orvane-job-";
inline constexpr std::string_view kJobNetworkLabelValue = "job";

using Labels = std::map<std::string, std::string>;

// "orvane-job-" + the first 12 bytes of SHA-256(trimmed job ID) as 24 lower-case hex digits.
std::string tenantJobNetworkName(std::string_view job_id);

// The network a container may use given the configured mode: an empty request or one equal in
// any letter case to "orvane-tenant" or to the managed name yields the managed name (empty
// managed means "orvane-tenant"). Anything else: "network_mode %q forbidden for tenant
// container; only managed internal network %q is allowed" (Errc::kInvalidArgument).
[[nodiscard]] core::Result<std::string> resolveTenantNetworkMode(std::string_view requested,
                                                                 std::string_view managed);

// Makes sure the internal network "orvane-tenant" exists: an existing network of exactly that
// name must be internal ("existing network %s is not internal"); a missing one is created
// (bridge, IPv6 off, internal). Returns the managed network's name. Errors of the listing and
// of the creation are returned unchanged; "no docker client" without a client.
[[nodiscard]] engine::Task<core::Result<std::string>> ensureTenantNetwork(
    const core::Context& ctx, std::shared_ptr<engine::Client> client);

// ensureTenantNetwork for another name, with labels given to a network it creates (tests use a
// name and a label of their own so as not to touch the real tenant network).
[[nodiscard]] engine::Task<core::Result<std::string>> ensureManagedNetwork(
    const core::Context& ctx, std::shared_ptr<engine::Client> client, std::string name,
    Labels labels);

// The job's own network (bridge, not internal, IPv6 off, labelled orvane.agent="true",
// orvane.network="job", orvane.job_id=<job ID>): reused when one of that name exists, carries
// those labels and is not internal; an internal one with the right labels is removed and made
// anew. A network of that name without the ownership labels is refused and left in place:
// "existing job network %s failed isolation ownership checks". extra_labels are added to a
// network created here (the agent's own labels win). Returns the network's name.
[[nodiscard]] engine::Task<core::Result<std::string>> ensureJobNetwork(
    const core::Context& ctx, std::shared_ptr<engine::Client> client, std::string job_id,
    Labels extra_labels);

// Removes the job's network; a blank job ID does nothing and "not found" counts as success.
// The network is removed only when its labels say it is this job's network: a foreign network
// of that name is left in place (and counts as success).
[[nodiscard]] engine::Task<core::Result<void>> removeJobNetwork(
    const core::Context& ctx, std::shared_ptr<engine::Client> client, std::string job_id);

}  // namespace agent::docker
