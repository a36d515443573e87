// Codecs of the records exchanged with the platform besides host and job records: the
// heartbeat answer, relay records, model records and the release check answer.

#include <boost/json/array.hpp>

#include "client/decode_util.hpp"
#include "client/records_json.hpp"

namespace agent::client {

namespace json = boost::json;
using detail::FieldReader;

namespace {

// An empty map becomes JSON null rather than {}, so a record without headers is written as
// "headers": null. Otherwise the pairs form one object with its members in key order, because
// std::map iterates sorted: entries "X-B" and "A" come out as "A", then "X-B".
json::value headerMap(const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return nullptr;
  json::object out;
  for (const auto& [key, value] : headers) out[key] = value;
  return out;
}

// The fill functions in this namespace are the decoding half of the codecs: the detail helpers
// receive them as callbacks, and they move named members into a record. The key strings must stay
// equal to those in the matching toJson, since nothing else ties the two directions together.
void fillHeartbeatResponse(FieldReader& r, HeartbeatResponse& h) {
  r.read("host_id", h.host_id);
  r.read("policy", h.policy);
  r.read("relay_policy", h.relay_policy);
}

void fillRelayJob(FieldReader& r, RelayPendingJob& j) {
  r.read("id", j.id);
  r.read("local_port", j.local_port);
  r.read("method", j.method);
  r.read("path", j.path);
  r.read("headers", j.headers);
  // The body is carried as text; neither direction of this codec converts it.
  r.read("body_b64", j.body_b64);
}

void fillTunnelOffer(FieldReader& r, RelayTunnelOffer& t) {
  r.read("id", t.id);
  r.read("host_id", t.host_id);
  r.read("local_port", t.local_port);
  r.read("path", t.path);
  r.read("subprotocol", t.subprotocol);
}

// Passes each nested record's own fill function to the reader. Both members are optional, so job
// and ws_tunnel can be present independently of each other.
void fillPending(FieldReader& r, RelayPendingResponse& p) {
  r.readRecord("job", p.job, fillRelayJob);
  r.readRecord("ws_tunnel", p.ws_tunnel, fillTunnelOffer);
}

void fillCompletion(FieldReader& r, RelayCompletion& c) {
  r.read("job_id", c.job_id);
  r.read("status_code", c.status_code);
  r.read("headers", c.headers);
  r.read("body_b64", c.body_b64);
  r.read("error", c.error);
}

void fillPiece(FieldReader& r, ModelPiece& p) {
  r.read("index", p.index);
  r.read("offset", p.offset);
  r.read("size", p.size);
  r.read("sha256", p.sha256);
}

void fillManifest(FieldReader& r, ModelManifest& m) {
  r.read("artifact_id", m.artifact_id);
  r.read("name", m.name);
  r.read("origin_uri", m.origin_uri);
  r.read("total_size", m.total_size);
  r.read("piece_size", m.piece_size);
  // fillPiece describes a single array element, so a new piece field needs a change there and in
  // toJson(ModelPiece), not here.
  r.readRecords("pieces", m.pieces, fillPiece);
  r.read("pack_format", m.pack_format);
  r.read("signature", m.signature);
}

void fillPeer(FieldReader& r, ModelPeer& p) {
  r.read("host_id", p.host_id);
  r.read("relay_url", p.relay_url);
  r.read("completed_pieces", p.completed_pieces);
  r.read("token", p.token);
  r.read("token_expires", p.token_expires);
}

void fillRelease(FieldReader& r, ReleaseInfo& i) {
  r.read("id", i.id);
  r.read("component", i.component);
  r.read("channel", i.channel);
  r.read("version", i.version);
  r.read("build_number", i.build_number);
  r.read("platform", i.platform);
  r.read("artifact_url", i.artifact_url);
  r.read("checksum_sha256", i.checksum_sha256);
  r.read("release_notes", i.release_notes);
  r.read("min_supported_version", i.min_supported_version);
  r.read("rollout_percent", i.rollout_percent);
  r.read("force_upgrade", i.force_upgrade);
  r.read("status", i.status);
}

// Reads the verdict fields flat and the offered release as a nested record, which stays optional
// because a check may have no release to report.
void fillReleaseCheck(FieldReader& r, ReleaseCheckResponse& c) {
  r.read("component", c.component);
  r.read("channel", c.channel);
  r.read("platform", c.platform);
  r.read("current_version", c.current_version);
  r.read("update_available", c.update_available);
  r.read("must_upgrade", c.must_upgrade);
  r.read("decision", c.decision);
  r.readRecord("latest", c.latest, fillRelease);
}

}  // namespace

// Both policy keys are written even when unset, then as null. toJson(RelayPendingResponse)
// differs: it leaves absent members out.
json::object toJson(const HeartbeatResponse& h) {
  json::object o;
  o["host_id"] = h.host_id;
  // Both branches are wrapped in json::value because the conditional operator needs one common
  // type.
  o["policy"] = h.policy ? json::value(*h.policy) : json::value(nullptr);
  o["relay_policy"] = h.relay_policy ? json::value(*h.relay_policy) : json::value(nullptr);
  return o;
}

json::object toJson(const RelayPendingJob& j) {
  json::object o;
  o["id"] = j.id;
  o["local_port"] = j.local_port;
  o["method"] = j.method;
  o["path"] = j.path;
  o["headers"] = headerMap(j.headers);
  o["body_b64"] = j.body_b64;
  return o;
}

json::object toJson(const RelayTunnelOffer& t) {
  json::object o;
  o["id"] = t.id;
  o["host_id"] = t.host_id;
  o["local_port"] = t.local_port;
  // An empty path or subprotocol is left out instead of being sent as "", so the receiver must
  // accept a missing key for these two; the other three keys are written unconditionally.
  if (!t.path.empty()) o["path"] = t.path;
  if (!t.subprotocol.empty()) o["subprotocol"] = t.subprotocol;
  return o;
}

// Absent members are dropped, not set to null, so a response with neither a job nor a tunnel
// serializes as {}.
json::object toJson(const RelayPendingResponse& p) {
  json::object o;
  if (p.job) o["job"] = toJson(*p.job);
  if (p.ws_tunnel) o["ws_tunnel"] = toJson(*p.ws_tunnel);
  return o;
}

// The status, body and error are written together whatever their values, so an empty error still
// appears as "" and a receiver must look at its content, not at its presence.
json::object toJson(const RelayCompletion& c) {
  json::object o;
  o["job_id"] = c.job_id;
  o["status_code"] = c.status_code;
  o["headers"] = headerMap(c.headers);
  o["body_b64"] = c.body_b64;
  o["error"] = c.error;
  return o;
}

json::object toJson(const ModelPiece& p) {
  json::object o;
  o["index"] = p.index;
  o["offset"] = p.offset;
  o["size"] = p.size;
  o["sha256"] = p.sha256;
  return o;
}

// The pieces keep the order of the vector, and a manifest without pieces still carries "pieces":
// []. Only pack_format is conditional: when empty, its key is missing.
json::object toJson(const ModelManifest& m) {
  json::object o;
  o["artifact_id"] = m.artifact_id;
  o["name"] = m.name;
  o["origin_uri"] = m.origin_uri;
  o["total_size"] = m.total_size;
  o["piece_size"] = m.piece_size;
  json::array pieces;
  pieces.reserve(m.pieces.size());
  for (const auto& piece : m.pieces) pieces.emplace_back(toJson(piece));
  // Moving hands the finished array over without copying its piece objects; the local array must
  // not be used after this.
  o["pieces"] = std::move(pieces);
  if (!m.pack_format.empty()) o["pack_format"] = m.pack_format;
  o["signature"] = m.signature;
  return o;
}

json::object toJson(const ModelPeer& p) {
  json::object o;
  o["host_id"] = p.host_id;
  o["relay_url"] = p.relay_url;
  // The indexes go out as a plain array of numbers in stored order, for example [0, 2, 5]; nothing
  // here sorts them or removes duplicates.
  json::array completed;
  completed.reserve(p.completed_pieces.size());
  for (std::int64_t index : p.completed_pieces) completed.emplace_back(index);
  o["completed_pieces"] = std::move(completed);
  o["token"] = p.token;
  o["token_expires"] = p.token_expires;
  return o;
}

// Writes the full set of keys unconditionally, so empty strings, zero and false appear as such and
// are not left out.
json::object toJson(const ReleaseInfo& i) {
  json::object o;
  o["id"] = i.id;
  o["component"] = i.component;
  o["channel"] = i.channel;
  o["version"] = i.version;
  o["build_number"] = i.build_number;
  o["platform"] = i.platform;
  o["artifact_url"] = i.artifact_url;
  o["checksum_sha256"] = i.checksum_sha256;
  o["release_notes"] = i.release_notes;
  o["min_supported_version"] = i.min_supported_version;
  o["rollout_percent"] = i.rollout_percent;
  o["force_upgrade"] = i.force_upgrade;
  o["status"] = i.status;
  return o;
}

json::object toJson(const ReleaseCheckResponse& c) {
  json::object o;
  o["component"] = c.component;
  o["channel"] = c.channel;
  o["platform"] = c.platform;
  o["current_version"] = c.current_version;
  o["update_available"] = c.update_available;
  o["must_upgrade"] = c.must_upgrade;
  o["decision"] = c.decision;
  // The key is present even without a release, then as null, so a receiver can test the value
  // without first testing for the key.
  o["latest"] = c.latest ? json::value(toJson(*c.latest)) : json::value(nullptr);
  return o;
}

// The text given to the detail helper names the record being decoded, and the fill function says
// which members to read; the other decodeAs wrappers below follow the same pattern.
core::Result<HeartbeatResponse> decodeHeartbeatResponse(const json::value& v) {
  return detail::decodeAs<HeartbeatResponse>(v, "heartbeat response", fillHeartbeatResponse);
}

core::Result<RelayPendingResponse> decodeRelayPendingResponse(const json::value& v) {
  return detail::decodeAs<RelayPendingResponse>(v, "relay pending", fillPending);
}

core::Result<RelayCompletion> decodeRelayCompletion(const json::value& v) {
  return detail::decodeAs<RelayCompletion>(v, "relay completion", fillCompletion);
}

// Fills a manifest owned by the caller instead of returning a new one. The result is an error or
// nothing: nullopt means success, so a test such as "if (result)" is true on failure, the reverse
// of core::Result.
std::optional<core::Error> decodeModelManifestInto(const json::value& v, ModelManifest& out) {
  return detail::decodeInto(v, "model manifest", out, fillManifest);
}

// The message is an object with a "peers" member, while the caller gets the bare vector. On an
// error the partly filled local vector is dropped and only the error is returned.
core::Result<std::vector<ModelPeer>> decodeModelPeersResponse(const json::value& v) {
  std::vector<ModelPeer> peers;
  // Adapts readRecords to the callback shape of decodeInto, with the vector itself as the decoding
  // target; it captures nothing.
  auto fill = [](FieldReader& r, std::vector<ModelPeer>& out) {
    r.readRecords("peers", out, fillPeer);
  };
  if (auto err = detail::decodeInto(v, "model peers", peers, fill)) return core::fail(*err);
  return peers;
}

core::Result<ReleaseCheckResponse> decodeReleaseCheckResponse(const json::value& v) {
  return detail::decodeAs<ReleaseCheckResponse>(v, "release check", fillReleaseCheck);
}

}  // namespace agent::client
