/*
 * Turns parsed engine answers into plain records. The decoders rest on small lookup helpers that
 * take a possibly null object and give an empty string, false, zero or an empty list when a member
 * is absent or has the wrong type, so lookups can be chained without checks between them. A
 * malformed answer therefore gives a sparse record, not an error; only decodePathStat, which also
 * undoes base64 and parses the text itself, can report failure. Several records keep a copy of the
 * source JSON in raw for members that are not decoded.
 */
#include "docker/engine/records_json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>

#include "core/encoding.hpp"

namespace agent::docker::engine {

namespace json = boost::json;

namespace {

// The pointer refers into the given value, so it must not outlive it.
const json::object* obj(const json::value* v) {
  return v && v->is_object() ? &v->as_object() : nullptr;
}
// Null in gives null out, and so does a member that is not an object, JSON null included. This is
// what makes nested lookups chainable.
const json::object* member(const json::object* o, std::string_view key) {
  return o ? obj(o->if_contains(key)) : nullptr;
}

std::string str(const json::object* o, std::string_view key) {
  if (!o) return {};
  const json::value* v = o->if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

// Strict about type: the string "true" and the number 1 both give false.
bool boolean(const json::object* o, std::string_view key) {
  if (!o) return false;
  const json::value* v = o->if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// Accepts the three number forms of Boost.JSON and holds each within the int64 range. For example
// 18446744073709551615 becomes 9223372036854775807, 3.9 becomes 3 and -3.9 becomes -3. Strings of
// digits are not converted and give 0.
std::int64_t integer(const json::object* o, std::string_view key) {
  if (!o) return 0;
  const json::value* v = o->if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(v->as_uint64(), kMax));
  }
  if (v->is_double()) {
    // Truncated toward zero and held within the int64 range: converting a double outside it
    // is undefined. 2^63 is exactly representable.
    const double d = v->as_double();
    if (std::isnan(d)) return 0;
    // The bound itself is excluded because 2^63 is one more than the largest int64.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Here the bound is allowed: -2^63 is exactly the smallest int64, so only values below it are
    // clamped.
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

int int32(const json::object* o, std::string_view key) { return static_cast<int>(integer(o, key)); }

// A lone string becomes a list of one, and array elements that are not strings are skipped, so
// ["a", 1, "b"] gives a, b.
std::vector<std::string> strings(const json::value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {  // Cmd may be a plain string in old answers
    out.emplace_back(v->as_string());
    return out;
  }
  if (!v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}
std::vector<std::string> strings(const json::object* o, std::string_view key) {
  return o ? strings(o->if_contains(key)) : std::vector<std::string>{};
}

// Entries whose value is not a string are left out, not stored as empty text. The result is
// ordered by key, not as in the answer.
std::map<std::string, std::string> stringMap(const json::object* o) {
  std::map<std::string, std::string> out;
  if (!o) return out;
  for (const auto& [k, v] : *o) {
    if (v.is_string()) out.emplace(std::string(k), std::string(v.as_string()));
  }
  return out;
}

// For objects used as sets, such as ExposedPorts, where the names carry the information and the
// values are ignored.
std::vector<std::string> keys(const json::object* o) {
  std::vector<std::string> out;
  if (!o) return out;
  for (const auto& kv : *o) out.emplace_back(kv.key());
  return out;
}

std::vector<PortMapping> portMap(const json::object* o) {
  std::vector<PortMapping> out;
  if (!o) return out;
  for (const auto& [k, v] : *o) {
    PortMapping m;
    m.container_port = std::string(k);
    if (v.is_array()) {
      for (const auto& b : v.as_array()) {
        const json::object* bo = obj(&b);
        if (!bo) continue;
        m.bindings.push_back(PortBinding{str(bo, "HostIp"), str(bo, "HostPort")});
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<DeviceRequest> deviceRequests(const json::value* v) {
  std::vector<DeviceRequest> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    const json::object* o = obj(&e);
    if (!o) continue;
    DeviceRequest d;
    d.driver = str(o, "Driver");
    d.count = integer(o, "Count");
    d.device_ids = strings(o, "DeviceIDs");
    if (const json::value* caps = o->if_contains("Capabilities"); caps && caps->is_array()) {
      // Capabilities is a list of lists, and each inner list stays a group of its own: [["gpu",
      // "compute"], ["gpu"]] gives two groups, not one flat list.
      for (const auto& c : caps->as_array()) d.capabilities.push_back(strings(&c));
    }
    d.options = stringMap(member(o, "Options"));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

ContainerInspect decodeContainerInspect(const json::value& v) {
  ContainerInspect c;
  const json::object* o = obj(&v);
  // Stored before the object check, so even an answer of the wrong shape can be looked at through
  // raw.
  c.raw = v;
  if (!o) return c;
  c.id = str(o, "Id");
  c.name = str(o, "Name");
  c.image = str(o, "Image");
  c.created = str(o, "Created");
  if (const json::object* s = member(o, "State")) {
    c.state.status = str(s, "Status");
    c.state.running = boolean(s, "Running");
    c.state.paused = boolean(s, "Paused");
    c.state.restarting = boolean(s, "Restarting");
    c.state.oom_killed = boolean(s, "OOMKilled");
    c.state.dead = boolean(s, "Dead");
    c.state.pid = int32(s, "Pid");
    c.state.exit_code = int32(s, "ExitCode");
    c.state.error = str(s, "Error");
    c.state.started_at = str(s, "StartedAt");
    c.state.finished_at = str(s, "FinishedAt");
  }
  // Built apart and assigned only when the section is an object; otherwise config keeps its
  // default. HostConfig below is handled the same way.
  if (const json::object* cfg = member(o, "Config")) {
    ContainerConfigInfo ci;
    ci.image = str(cfg, "Image");
    ci.cmd = strings(cfg, "Cmd");
    ci.entrypoint = strings(cfg, "Entrypoint");
    ci.env = strings(cfg, "Env");
    ci.labels = stringMap(member(cfg, "Labels"));
    ci.exposed_ports = keys(member(cfg, "ExposedPorts"));
    ci.working_dir = str(cfg, "WorkingDir");
    ci.user = str(cfg, "User");
    ci.tty = boolean(cfg, "Tty");
    c.config = std::move(ci);
  }
  if (const json::object* hc = member(o, "HostConfig")) {
    HostConfigInfo h;
    h.network_mode = str(hc, "NetworkMode");
    h.device_requests = deviceRequests(hc->if_contains("DeviceRequests"));
    h.port_bindings = portMap(member(hc, "PortBindings"));
    h.runtime = str(hc, "Runtime");
    h.readonly_rootfs = boolean(hc, "ReadonlyRootfs");
    h.privileged = boolean(hc, "Privileged");
    c.host_config = std::move(h);
  }
  if (const json::object* ns = member(o, "NetworkSettings")) {
    c.ports = portMap(member(ns, "Ports"));
    if (const json::object* nets = member(ns, "Networks")) {
      for (const auto& [name, ev] : *nets) {
        // May be null, which the helpers accept: the network is still listed by name, with its
        // other fields empty. Mounts below differ, as entries that are not objects are skipped
        // there.
        const json::object* e = obj(&ev);
        NetworkEndpoint n;
        n.network = std::string(name);
        n.network_id = str(e, "NetworkID");
        n.endpoint_id = str(e, "EndpointID");
        n.ip_address = str(e, "IPAddress");
        n.gateway = str(e, "Gateway");
        n.mac_address = str(e, "MacAddress");
        n.aliases = strings(e, "Aliases");
        c.networks.push_back(std::move(n));
      }
    }
  }
  if (const json::value* mounts = o->if_contains("Mounts"); mounts && mounts->is_array()) {
    for (const auto& mv : mounts->as_array()) {
      const json::object* m = obj(&mv);
      if (!m) continue;
      c.mounts.push_back(MountPoint{str(m, "Type"), str(m, "Name"), str(m, "Source"),
                                    str(m, "Destination"), str(m, "Mode"), boolean(m, "RW")});
    }
  }
  return c;
}

// Anything but an array gives an empty list, so a caller cannot tell a wrong shape from no
// containers.
std::vector<ContainerSummary> decodeContainerList(const json::value& v) {
  std::vector<ContainerSummary> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    const json::object* o = obj(&e);
    if (!o) continue;
    ContainerSummary s;
    s.id = str(o, "Id");
    s.names = strings(o, "Names");
    s.image = str(o, "Image");
    s.image_id = str(o, "ImageID");
    s.command = str(o, "Command");
    // A number in the list answer, whereas decodeContainerInspect reads Created as text.
    s.created = integer(o, "Created");
    s.labels = stringMap(member(o, "Labels"));
    s.state = str(o, "State");
    s.status = str(o, "Status");
    if (const json::value* ports = o->if_contains("Ports"); ports && ports->is_array()) {
      for (const auto& pv : ports->as_array()) {
        const json::object* p = obj(&pv);
        if (!p) continue;
        PortSummary ps;
        ps.ip = str(p, "IP");
        ps.private_port = static_cast<std::uint16_t>(integer(p, "PrivatePort"));
        ps.public_port = static_cast<std::uint16_t>(integer(p, "PublicPort"));
        ps.type = str(p, "Type");
        s.ports.push_back(std::move(ps));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

ExecInspect decodeExecInspect(const json::value& v) {
  ExecInspect e;
  e.raw = v;
  const json::object* o = obj(&v);
  if (!o) return e;
  e.id = str(o, "ID");
  e.container_id = str(o, "ContainerID");
  e.running = boolean(o, "Running");
  // A null or absent ExitCode leaves exit_code at its default. Calling int32 without this test
  // would store 0, which reads as a successful exit.
  if (const json::value* code = o->if_contains("ExitCode"); code && code->is_number()) {
    e.exit_code = int32(o, "ExitCode");
  }
  e.pid = int32(o, "Pid");
  return e;
}

ImageInspect decodeImageInspect(const json::value& v) {
  ImageInspect i;
  i.raw = v;
  const json::object* o = obj(&v);
  if (!o) return i;
  i.id = str(o, "Id");
  i.repo_tags = strings(o, "RepoTags");
  i.repo_digests = strings(o, "RepoDigests");
  i.created = str(o, "Created");
  i.size = integer(o, "Size");
  return i;
}

NetworkInfo decodeNetwork(const json::value& v) {
  NetworkInfo n;
  n.raw = v;
  const json::object* o = obj(&v);
  if (!o) return n;
  n.id = str(o, "Id");
  n.name = str(o, "Name");
  n.driver = str(o, "Driver");
  n.scope = str(o, "Scope");
  n.internal = boolean(o, "Internal");
  n.enable_ipv6 = boolean(o, "EnableIPv6");
  n.labels = stringMap(member(o, "Labels"));
  n.created = str(o, "Created");
  return n;
}

std::vector<NetworkInfo> decodeNetworkList(const json::value& v) {
  std::vector<NetworkInfo> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    // Filtered here because decodeNetwork does not refuse a non-object; it would return a record
    // with nothing but raw set.
    if (e.is_object()) out.push_back(decodeNetwork(e));
  }
  return out;
}

VersionInfo decodeVersion(const json::value& v) {
  VersionInfo r;
  r.raw = v;
  // No early return is needed: with a null object each lookup below gives an empty string.
  const json::object* o = obj(&v);
  r.version = str(o, "Version");
  r.api_version = str(o, "ApiVersion");
  r.min_api_version = str(o, "MinAPIVersion");
  r.os = str(o, "Os");
  r.arch = str(o, "Arch");
  r.kernel_version = str(o, "KernelVersion");
  return r;
}

WaitResult decodeWaitResult(const json::value& v) {
  WaitResult w;
  const json::object* o = obj(&v);
  w.status_code = integer(o, "StatusCode");
  // A missing or null Error makes member return null and the text empty: {"StatusCode": 137,
  // "Error": null} gives 137 and no error text.
  w.error = str(member(o, "Error"), "Message");
  return w;
}

// The engine puts a failure in error, in errorDetail, or in both, and the two are kept apart.
// Client::imagePull treats either text as a failure and prefers error_message.
PullProgress decodePullProgress(const json::object& o) {
  PullProgress p;
  p.stream = str(&o, "stream");
  p.status = str(&o, "status");
  p.id = str(&o, "id");
  p.progress = str(&o, "progress");
  p.error = str(&o, "error");
  const json::object* detail = member(&o, "errorDetail");
  p.error_message = str(detail, "message");
  p.error_code = integer(detail, "code");
  const json::object* progress = member(&o, "progressDetail");
  // Both counters are 0 when progressDetail is absent or an empty object, so a total of 0 does not
  // mean an empty download.
  p.current = integer(progress, "current");
  p.total = integer(progress, "total");
  p.raw = o;
  return p;
}

// Undoes base64, parses the text and requires an object, failing with kProtocol at the first step
// that does not hold. Past that point missing members are tolerated as elsewhere, so {} gives a
// record with empty fields.
core::Result<PathStat> decodePathStat(std::string_view header) {
  auto raw = core::base64Decode(header);
  if (!raw) return core::fail(core::Errc::kProtocol, "decode path stat: bad base64");
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) return core::fail(core::Errc::kProtocol, "decode path stat: bad JSON");
  const json::object* o = &v.as_object();
  PathStat s;
  s.name = str(o, "name");
  s.size = integer(o, "size");
  // Read as int64 first, so a mode with its top bit set, such as 2147484141, keeps its value in
  // the unsigned 32-bit cast.
  s.mode = static_cast<std::uint32_t>(integer(o, "mode"));
  s.mtime = str(o, "mtime");
  s.link_target = str(o, "linkTarget");
  return s;
}

}  // namespace agent::docker::engine
