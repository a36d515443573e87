// Codecs of the host and job records: GPUReport, Snapshot, Policy, HeartbeatPayload, Job.

#include "client/records_json.hpp"

#include <boost/json/array.hpp>

#include "client/decode_util.hpp"
#include "client/rfc3339.hpp"

namespace agent::client {

namespace json = boost::json;
using detail::FieldReader;

namespace {

// An empty vector yields `[]`, never null or a missing key. Callers whose record writes an empty
// list differently test for that before calling: Policy writes null, Job leaves the key out.
json::value stringList(const std::vector<std::string>& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Keeps "absent" apart from "empty" on the wire: nullopt becomes null, while a map that is present
// but has no entries becomes `{}`. Job relies on this for env and exposed_ports.
json::value stringMap(const std::optional<std::map<std::string, std::string>>& items) {
  if (!items) return nullptr;
  json::object out;
  // std::map iterates in sorted key order and a Boost.JSON object keeps insertion order, so equal
  // maps give the same text, e.g. {"B":..,"A":..} is written with A first.
  for (const auto& [key, value] : *items) out[key] = value;
  return out;
}

// The fill functions are the decoding half of the codecs, handed as callbacks to decodeAs for a
// single record and to readRecord or readRecords for nested ones. A key here must match the one in
// the toJson overload of the same type: since unknown keys are ignored and absent ones keep the
// default, a mistyped key shows up as a field stuck at its default, not as an error.
void fillGpu(FieldReader& r, GPUReport& g) {
  r.read("gpu_model", g.gpu_model);
  r.read("vram_gb", g.vram_gb);
  r.read("driver_version", g.driver_version);
  r.read("cuda_version", g.cuda_version);
  r.read("gpu_index", g.gpu_index);
  r.read("utilization_pct", g.utilization_pct);
  r.read("memory_used_mb", g.memory_used_mb);
  r.read("temperature_c", g.temperature_c);
}

// Serves both decodeSnapshot and the nested `resources` object of a heartbeat, so a change here
// affects both.
void fillSnapshot(FieldReader& r, Snapshot& s) {
  r.read("timestamp", s.timestamp);
  r.read("host_gpu_util_pct", s.host_gpu_util_pct);
  r.read("host_gpu_mem_used_mb", s.host_gpu_mem_used_mb);
  r.read("host_gpu_mem_total_mb", s.host_gpu_mem_total_mb);
  r.read("tenant_gpu_util_pct", s.tenant_gpu_util_pct);
  r.read("tenant_gpu_mem_used_mb", s.tenant_gpu_mem_used_mb);
  r.read("host_cpu_util_pct", s.host_cpu_util_pct);
  r.read("host_ram_used_mb", s.host_ram_used_mb);
  r.read("host_ram_total_mb", s.host_ram_total_mb);
  r.read("tenant_ram_used_mb", s.tenant_ram_used_mb);
  r.read("disk_read_mbps", s.disk_read_mbps);
  r.read("disk_write_mbps", s.disk_write_mbps);
  r.read("disk_total_bytes", s.disk_total_bytes);
  r.read("disk_free_bytes", s.disk_free_bytes);
  r.read("disk_used_pct", s.disk_used_pct);
  r.read("disk_free_pct", s.disk_free_pct);
  r.read("net_rx_mbps", s.net_rx_mbps);
  r.read("net_tx_mbps", s.net_tx_mbps);
  r.read("shareable_gpu_util_pct", s.shareable_gpu_util_pct);
  r.read("shareable_ram_mb", s.shareable_ram_mb);
  r.read("shareable_cpu_cores", s.shareable_cpu_cores);
  // The encoder leaves this key out when the reason is empty. Decoding then keeps the default
  // empty string, so the round trip gives back the same value.
  r.read("preemption_reason", s.preemption_reason);
}

// The integer fields, such as reserved_vram_mb, can arrive as 2048.0. That is accepted because
// decodePolicy switches on integral_doubles, not because of anything in this function, so another
// caller would have to pass the same flag.
void fillPolicy(FieldReader& r, Policy& p) {
  r.read("reserved_gpu_util_pct", p.reserved_gpu_util_pct);
  r.read("reserved_vram_mb", p.reserved_vram_mb);
  r.read("reserved_cpu_cores", p.reserved_cpu_cores);
  r.read("reserved_ram_mb", p.reserved_ram_mb);
  r.read("max_tenant_gpu_util_pct", p.max_tenant_gpu_util_pct);
  r.read("max_tenant_cpu_cores", p.max_tenant_cpu_cores);
  r.read("max_tenant_ram_mb", p.max_tenant_ram_mb);
  r.read("preemption_mode", p.preemption_mode);
  r.read("grace_period_sec", p.grace_period_sec);
  r.read("trigger_host_gpu_above", p.trigger_host_gpu_above);
  r.read("trigger_host_ram_above_pct", p.trigger_host_ram_above_pct);
  r.read("trigger_host_cpu_above_pct", p.trigger_host_cpu_above_pct);
  r.read("trigger_disk_io_above_mbps", p.trigger_disk_io_above_mbps);
  r.read("trigger_disk_free_below_pct", p.trigger_disk_free_below_pct);
  r.read("reserved_disk_mbps", p.reserved_disk_mbps);
  r.read("max_tenant_disk_mbps", p.max_tenant_disk_mbps);
  r.read("billing_pause_on_preempt", p.billing_pause_on_preempt);
  r.read("work_hours_enabled", p.work_hours_enabled);
  r.read("work_hours_from", p.work_hours_from);
  r.read("work_hours_to", p.work_hours_to);
  r.read("work_hours_extra_reserve_pct", p.work_hours_extra_reserve_pct);
  // This is a plain vector, not an optional: null, an absent key and `[]` all end as an empty
  // list, and the encoder writes null for it.
  r.read("protected_processes", p.protected_processes);
}

void fillHeartbeat(FieldReader& r, HeartbeatPayload& h) {
  r.read("hostname", h.hostname);
  r.read("os_type", h.os_type);
  r.read("cpu_cores", h.cpu_cores);
  r.read("ram_gb", h.ram_gb);
  r.read("status", h.status);
  r.read("max_jobs", h.max_jobs);
  r.read("accepting_jobs", h.accepting_jobs);
  r.read("preemption_reason", h.preemption_reason);
  r.read("agent_alert", h.agent_alert);
  r.read("inflight_requests", h.inflight_requests);
  r.read("region", h.region);
  r.read("kv_cache_hit_rate", h.kv_cache_hit_rate);
  r.read("lmcache_blocks_cached", h.lmcache_blocks_cached);
  // The optional keeps three states: nullopt when the key is absent or null, otherwise true or
  // false as sent.
  r.read("checkpoint_capable", h.checkpoint_capable);
  // The nested object is filled by fillSnapshot. When the key is absent or null, `resources` stays
  // nullopt instead of becoming a snapshot full of zeros.
  r.readRecord("resources", h.resources, fillSnapshot);
  r.readRecords("gpus", h.gpus, fillGpu);
}

// Runs for a single job through decodeJob and for list elements through decodeJobsResponse. Plain
// fields cannot tell an absent key from a zero or empty one; the optional fields can, and the
// signature needs that difference.
void fillJob(FieldReader& r, Job& j) {
  r.read("id", j.id);
  r.read("action", j.action);
  r.read("image", j.image);
  r.read("command", j.command);
  r.read("env", j.env);
  r.read("cpus", j.cpus);
  r.read("memory_bytes", j.memory_bytes);
  r.read("use_gpu", j.use_gpu);
  r.read("exposed_ports", j.exposed_ports);
  r.read("max_runtime_sec", j.max_runtime_sec);
  r.read("checkpoint_uri", j.checkpoint_uri);
  r.read("checkpoint_direct", j.checkpoint_direct);
  r.read("workspace_host_path", j.workspace_host_path);
  r.read("job_lease", j.job_lease);
  r.read("job_signature", j.job_signature);
  r.read("job_signature_v2", j.job_signature_v2);
  r.read("signature_version", j.signature_version);
  r.read("job_nonce", j.job_nonce);
  r.read("job_expires", j.job_expires);
  r.read("deploy_job_id", j.deploy_job_id);
  r.read("node_id", j.node_id);
  r.read("post_start_cmds", j.post_start_cmds);
  r.read("artifact_id", j.artifact_id);
  r.read("target_path", j.target_path);
  r.read("pull_id", j.pull_id);
  // Taken over as a free-form object, so a number such as 8080 inside it is held as the double
  // 8080.0 afterwards. Code that reads it has to expect doubles, not int64 values.
  r.read("connection_info", j.connection_info);
  r.read("network_mode", j.network_mode);
}

}  // namespace

// Writes all the keys, zeros and empty strings included. The assignments run in the field order of
// the record because a Boost.JSON object keeps insertion order; moving a line changes the
// serialised text.
json::object toJson(const GPUReport& g) {
  json::object o;
  o["gpu_model"] = g.gpu_model;
  o["vram_gb"] = g.vram_gb;
  o["driver_version"] = g.driver_version;
  o["cuda_version"] = g.cuda_version;
  o["gpu_index"] = g.gpu_index;
  o["utilization_pct"] = g.utilization_pct;
  o["memory_used_mb"] = g.memory_used_mb;
  o["temperature_c"] = g.temperature_c;
  return o;
}

json::object toJson(const Snapshot& s) {
  json::object o;
  // The offset is that of the local zone at this instant, so the text still names the same point
  // in time anywhere. A timestamp that was never set is written as the epoch, not omitted.
  o["timestamp"] = formatRfc3339NanoLocal(s.timestamp);
  o["host_gpu_util_pct"] = s.host_gpu_util_pct;
  o["host_gpu_mem_used_mb"] = s.host_gpu_mem_used_mb;
  o["host_gpu_mem_total_mb"] = s.host_gpu_mem_total_mb;
  o["tenant_gpu_util_pct"] = s.tenant_gpu_util_pct;
  o["tenant_gpu_mem_used_mb"] = s.tenant_gpu_mem_used_mb;
  o["host_cpu_util_pct"] = s.host_cpu_util_pct;
  o["host_ram_used_mb"] = s.host_ram_used_mb;
  o["host_ram_total_mb"] = s.host_ram_total_mb;
  o["tenant_ram_used_mb"] = s.tenant_ram_used_mb;
  o["disk_read_mbps"] = s.disk_read_mbps;
  o["disk_write_mbps"] = s.disk_write_mbps;
  o["disk_total_bytes"] = s.disk_total_bytes;
  o["disk_free_bytes"] = s.disk_free_bytes;
  o["disk_used_pct"] = s.disk_used_pct;
  o["disk_free_pct"] = s.disk_free_pct;
  o["net_rx_mbps"] = s.net_rx_mbps;
  o["net_tx_mbps"] = s.net_tx_mbps;
  o["shareable_gpu_util_pct"] = s.shareable_gpu_util_pct;
  o["shareable_ram_mb"] = s.shareable_ram_mb;
  o["shareable_cpu_cores"] = s.shareable_cpu_cores;
  if (!s.preemption_reason.empty()) o["preemption_reason"] = s.preemption_reason;
  return o;
}

json::object toJson(const Policy& p) {
  json::object o;
  o["reserved_gpu_util_pct"] = p.reserved_gpu_util_pct;
  o["reserved_vram_mb"] = p.reserved_vram_mb;
  o["reserved_cpu_cores"] = p.reserved_cpu_cores;
  o["reserved_ram_mb"] = p.reserved_ram_mb;
  o["max_tenant_gpu_util_pct"] = p.max_tenant_gpu_util_pct;
  o["max_tenant_cpu_cores"] = p.max_tenant_cpu_cores;
  o["max_tenant_ram_mb"] = p.max_tenant_ram_mb;
  o["preemption_mode"] = p.preemption_mode;
  o["grace_period_sec"] = p.grace_period_sec;
  o["trigger_host_gpu_above"] = p.trigger_host_gpu_above;
  o["trigger_host_ram_above_pct"] = p.trigger_host_ram_above_pct;
  o["trigger_host_cpu_above_pct"] = p.trigger_host_cpu_above_pct;
  o["trigger_disk_io_above_mbps"] = p.trigger_disk_io_above_mbps;
  o["trigger_disk_free_below_pct"] = p.trigger_disk_free_below_pct;
  o["reserved_disk_mbps"] = p.reserved_disk_mbps;
  o["max_tenant_disk_mbps"] = p.max_tenant_disk_mbps;
  o["billing_pause_on_preempt"] = p.billing_pause_on_preempt;
  o["work_hours_enabled"] = p.work_hours_enabled;
  o["work_hours_from"] = p.work_hours_from;
  o["work_hours_to"] = p.work_hours_to;
  o["work_hours_extra_reserve_pct"] = p.work_hours_extra_reserve_pct;
  // Both arms of the conditional must have one type, hence the explicit json::value around
  // nullptr. Null decodes back to an empty vector, so an empty list still compares equal under
  // Policy's operator== after a round trip.
  o["protected_processes"] =
      p.protected_processes.empty() ? json::value(nullptr) : stringList(p.protected_processes);
  return o;
}

json::object toJson(const HeartbeatPayload& h) {
  json::object o;
  o["hostname"] = h.hostname;
  o["os_type"] = h.os_type;
  o["cpu_cores"] = h.cpu_cores;
  o["ram_gb"] = h.ram_gb;
  o["status"] = h.status;
  o["max_jobs"] = h.max_jobs;
  o["accepting_jobs"] = h.accepting_jobs;
  // A skipped key leaves the order of the remaining keys as it is, so the optional ones are
  // written in place here rather than appended at the end.
  if (!h.preemption_reason.empty()) o["preemption_reason"] = h.preemption_reason;
  if (!h.agent_alert.empty()) o["agent_alert"] = h.agent_alert;
  o["inflight_requests"] = h.inflight_requests;
  if (!h.region.empty()) o["region"] = h.region;
  // An exact comparison: a rate of 0.001 is sent, 0 is not. The decoder's default is also 0, so
  // leaving the key out loses nothing.
  if (h.kv_cache_hit_rate != 0) o["kv_cache_hit_rate"] = h.kv_cache_hit_rate;
  if (h.lmcache_blocks_cached != 0) o["lmcache_blocks_cached"] = h.lmcache_blocks_cached;
  // Tests whether a value was given, not what it is: an explicit false is sent as `false`, and
  // nullopt leaves the key out.
  if (h.checkpoint_capable) o["checkpoint_capable"] = *h.checkpoint_capable;
  o["resources"] = h.resources ? json::value(toJson(*h.resources)) : json::value(nullptr);
  // A list that is present but empty is sent as `[]`, which stays distinct from the null of an
  // absent list.
  if (h.gpus) {
    json::array gpus;
    gpus.reserve(h.gpus->size());
    for (const auto& gpu : *h.gpus) gpus.emplace_back(toJson(gpu));
    // Moves the array into the object, which avoids copying the reports a second time; `gpus` is
    // not used afterwards.
    o["gpus"] = std::move(gpus);
  } else {
    o["gpus"] = nullptr;
  }
  return o;
}

// Zeros and empty texts of the non-optional fields are mostly written as they are, e.g.
// signature_version 0 or an empty job_lease. The keys that may be missing are those behind an
// `if`.
json::object toJson(const Job& j) {
  json::object o;
  o["id"] = j.id;
  o["action"] = j.action;
  o["image"] = j.image;
  // Absent and empty fall together here: a job with command `[]` is written without the key and
  // decodes back to nullopt. env and exposed_ports keep the two apart through stringMap, so the
  // encoded form is not a full copy of the Job where that difference matters.
  if (j.command && !j.command->empty()) o["command"] = stringList(*j.command);
  o["env"] = stringMap(j.env);
  o["cpus"] = j.cpus;
  o["memory_bytes"] = j.memory_bytes;
  o["use_gpu"] = j.use_gpu;
  o["exposed_ports"] = stringMap(j.exposed_ports);
  o["max_runtime_sec"] = j.max_runtime_sec;
  o["checkpoint_uri"] = j.checkpoint_uri;
  o["checkpoint_direct"] = j.checkpoint_direct;
  o["workspace_host_path"] = j.workspace_host_path;
  o["job_lease"] = j.job_lease;
  o["job_signature"] = j.job_signature;
  o["job_signature_v2"] = j.job_signature_v2;
  o["signature_version"] = j.signature_version;
  o["job_nonce"] = j.job_nonce;
  o["job_expires"] = j.job_expires;
  if (!j.deploy_job_id.empty()) o["deploy_job_id"] = j.deploy_job_id;
  if (!j.node_id.empty()) o["node_id"] = j.node_id;
  // Same rule as for command: a present but empty list is left out too.
  if (j.post_start_cmds && !j.post_start_cmds->empty()) {
    o["post_start_cmds"] = stringList(*j.post_start_cmds);
  }
  if (!j.artifact_id.empty()) o["artifact_id"] = j.artifact_id;
  if (!j.target_path.empty()) o["target_path"] = j.target_path;
  if (!j.pull_id.empty()) o["pull_id"] = j.pull_id;
  // Copies the stored object. One that is present but empty gives `{}`, and null stands for
  // nullopt alone.
  o["connection_info"] = j.connection_info ? json::value(*j.connection_info) : json::value(nullptr);
  // Written even when empty, unlike the id and path fields just above.
  o["network_mode"] = j.network_mode;
  return o;
}

// The second argument of decodeAs is the record name that appears in error texts, here "decode gpu
// report: ...". Changing it changes messages that callers may log or show.
core::Result<GPUReport> decodeGpuReport(const json::value& v) {
  return detail::decodeAs<GPUReport>(v, "gpu report", fillGpu);
}

core::Result<Snapshot> decodeSnapshot(const json::value& v) {
  return detail::decodeAs<Snapshot>(v, "snapshot", fillSnapshot);
}

core::Result<Policy> decodePolicy(const json::value& v) {
  // The flag covers the whole record, so the integer keys of the policy accept 30.0 for 30. The
  // other decoders here do not pass it.
  return detail::decodeAs<Policy>(v, "policy", fillPolicy, /*integral_doubles=*/true);
}

core::Result<HeartbeatPayload> decodeHeartbeatPayload(const json::value& v) {
  return detail::decodeAs<HeartbeatPayload>(v, "heartbeat", fillHeartbeat);
}

core::Result<Job> decodeJob(const json::value& v) {
  return detail::decodeAs<Job>(v, "job", fillJob);
}

// Uses decodeInto rather than decodeAs because the target is a list under one key of the answer,
// not a record of its own.
core::Result<std::vector<Job>> decodeJobsResponse(const json::value& v) {
  std::vector<Job> jobs;
  // Adapts the answer's single `jobs` key to the (reader, target) form that decodeInto expects;
  // readRecords then applies fillJob to the elements.
  auto fill = [](FieldReader& r, std::vector<Job>& out) { r.readRecords("jobs", out, fillJob); };
  // An error in one job fails the whole answer: jobs decoded before it are dropped with the local
  // vector, so callers see either the complete list or an error.
  if (auto err = detail::decodeInto(v, "jobs", jobs, fill)) return core::fail(*err);
  return jobs;
}

}  // namespace agent::client
