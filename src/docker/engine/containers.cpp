// Container operations and /version.

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "docker/engine/client_impl.hpp"
#include "docker/engine/frames.hpp"
#include "docker/engine/records_json.hpp"

namespace agent::docker::engine {

namespace json = boost::json;

namespace {

// Serializes the body up front, so it is sent with a Content-Length and never chunked. The path
// goes in as given, so it must already be escaped and carry no version prefix.
Request jsonRequest(std::string method, std::string path, const json::value& body) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = json::serialize(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Builds "/containers/web/start" from "web" and "/start". The id goes through escapeQueryValue
// because escapePathSegment keeps '/', which would let an id spread over several path segments.
// rest is appended unescaped, so pass only fixed suffixes.
std::string containerPath(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/containers/{}{}", escapeQueryValue(id), rest);
}

}  // namespace

// Image is written even when empty; every other key appears only when its field is non-empty or
// true. Leaving Cmd out, for example, keeps the image's default command.
json::object containerConfigJson(const ContainerConfig& c) {
  json::object o;
  o["Image"] = c.image;
  if (!c.cmd.empty()) {
    json::array cmd;
    for (const auto& s : c.cmd) cmd.emplace_back(s);
    o["Cmd"] = std::move(cmd);
  }
  if (!c.env.empty()) {
    json::array env;
    for (const auto& s : c.env) env.emplace_back(s);
    o["Env"] = std::move(env);
  }
  if (!c.exposed_ports.empty()) {
    json::object ports;
    // The engine expects a set written as an object: "8000/tcp" becomes {"8000/tcp": {}}. A port
    // listed twice collapses into one key.
    for (const auto& p : c.exposed_ports) ports[p] = json::object();
    o["ExposedPorts"] = std::move(ports);
  }
  if (!c.labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : c.labels) labels[k] = v;
    o["Labels"] = std::move(labels);
  }
  if (c.tty) o["Tty"] = true;
  if (c.open_stdin) o["OpenStdin"] = true;
  return o;
}

Task<Result<VersionInfo>> Client::version(const Context& ctx) {
  Request r;
  r.path = "/version";
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeVersion(*v);
}

// The caller's config object becomes the root of the body, with HostConfig and NetworkingConfig
// nested beside its Image and Cmd keys. Name and platform are not part of that JSON and travel in
// the query.
Task<Result<CreateContainerResult>> Client::containerCreate(const Context& ctx,
                                                            CreateContainerRequest req) {
  json::object body = std::move(req.config);
  // A non-empty host_config replaces a "HostConfig" key already present in config; an empty one
  // leaves that key alone. The next line treats NetworkingConfig the same way.
  if (!req.host_config.empty()) body["HostConfig"] = std::move(req.host_config);
  if (!req.networking_config.empty()) body["NetworkingConfig"] = std::move(req.networking_config);
  Request r = jsonRequest("POST", "/containers/create", body);
  if (!req.name.empty()) addQuery(r.query, "name", req.name);
  if (!req.platform.empty()) addQuery(r.query, "platform", req.platform);
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  CreateContainerResult out;
  if (v->is_object()) {
    const json::object& o = v->as_object();
    if (auto* id = o.if_contains("Id"); id && id->is_string())
      out.id = std::string(id->as_string());
    // Warnings are optional: a missing or null list, or an entry that isn't a string, is skipped
    // without failing the call.
    if (auto* w = o.if_contains("Warnings"); w && w->is_array()) {
      for (const auto& s : w->as_array()) {
        if (s.is_string()) out.warnings.emplace_back(s.as_string());
      }
    }
  }
  // Catches an answer that is not an object as well as a missing, non-string or empty Id, since
  // without the id the caller could not address the container.
  if (out.id.empty()) {
    co_return core::fail(core::Errc::kProtocol, "create container: answer without Id");
  }
  co_return out;
}

// An already running container gives 304, which is below 400, so open() does not turn it into an
// error and it counts as success here.
Task<Result<void>> Client::containerStart(const Context& ctx, std::string id) {
  Request r;
  r.method = "POST";
  r.path = containerPath(id, "/start");
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<void>> Client::containerStop(const Context& ctx, std::string id, int timeout_seconds) {
  Request r;
  r.method = "POST";
  r.path = containerPath(id, "/stop");
  // The engine answers only after the grace period, so the call's deadline must grow with it: 30
  // with the default two-minute request_timeout allows 150 seconds. Zero is sent as t=0 and adds
  // nothing.
  if (timeout_seconds >= 0) {
    addQuery(r.query, "t", std::to_string(timeout_seconds));
    r.extra_timeout = std::chrono::seconds(timeout_seconds);
  } else {
    // Without t the engine applies its own grace period, normally 10 seconds, so the same
    // allowance is added here.
    r.extra_timeout = std::chrono::seconds(10);
  }
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<void>> Client::containerRemove(const Context& ctx, std::string id_or_name, bool force,
                                           bool remove_volumes) {
  Request r;
  r.method = "DELETE";
  r.path = containerPath(id_or_name);
  if (force) addQuery(r.query, "force", "1");
  // "v" removes the container's anonymous volumes; named volumes stay.
  if (remove_volumes) addQuery(r.query, "v", "1");
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<ContainerInspect>> Client::containerInspect(const Context& ctx,
                                                        std::string id_or_name) {
  Request r;
  r.path = containerPath(id_or_name, "/json");
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeContainerInspect(*v);
}

Task<Result<std::vector<ContainerSummary>>> Client::containerList(const Context& ctx,
                                                                  ListContainersOptions opts) {
  Request r;
  r.path = "/containers/json";
  // Without this parameter the engine lists running containers only.
  if (opts.all) addQuery(r.query, "all", "1");
  if (!opts.filters.empty()) addQuery(r.query, "filters", filtersJson(opts.filters));
  auto v = co_await impl_->getJson(ctx, std::move(r));
  if (!v) co_return core::fail(v.error());
  co_return decodeContainerList(*v);
}

Task<Result<WaitResult>> Client::containerWait(const Context& ctx, std::string id,
                                               std::string condition) {
  Request r;
  r.method = "POST";
  r.path = containerPath(id, "/wait");
  if (!condition.empty()) addQuery(r.query, "condition", condition);
  // The wait lasts as long as the container takes to meet the condition, so request_timeout would
  // cut off long runs.
  r.bounded = false;
  auto x = co_await impl_->open(ctx, std::move(r));
  if (!x) co_return core::fail(x.error());
  auto body = co_await (*x)->readAll(64 * 1024);
  if (!body) co_return core::fail(body.error());
  auto v = core::json::parse(*body);
  // An empty or cut-off body fails to parse and is reported as kIo, like a lost connection, not as
  // a malformed answer.
  if (!v || !v->is_object()) {
    co_return core::fail(core::Errc::kIo, "container wait ended unexpectedly");
  }
  co_return decodeWaitResult(*v);
}

// Resolves the stream format first, then passes pieces to the sink as they arrive. Any early
// return skips finish(), so the Exchange closes the connection instead of pooling it with unread
// data.
Task<Result<void>> Client::containerLogs(const Context& ctx, std::string id, LogsOptions opts,
                                         FrameSink sink) {
  bool tty = false;
  if (opts.tty) {
    tty = *opts.tty;
  } else {
    auto inspected = co_await containerInspect(ctx, id);
    if (!inspected) co_return core::fail(inspected.error());
    // When the engine sent no config, the stream is read as framed.
    tty = inspected->config && inspected->config->tty;
  }
  Request r;
  r.path = containerPath(id, "/logs");
  addQuery(r.query, "stdout", opts.stdout_stream ? "1" : "0");
  addQuery(r.query, "stderr", opts.stderr_stream ? "1" : "0");
  addQuery(r.query, "follow", opts.follow ? "1" : "0");
  addQuery(r.query, "tail", opts.tail < 0 ? std::string("all") : std::to_string(opts.tail));
  if (opts.timestamps) addQuery(r.query, "timestamps", "1");
  // A followed log may run indefinitely; a plain read ends by itself and keeps the normal
  // time-out.
  r.bounded = !opts.follow;
  auto x = co_await impl_->open(ctx, std::move(r));
  if (!x) co_return core::fail(x.error());
  // Lives across the whole loop because a piece may end in the middle of a frame. TTY output never
  // reaches it.
  FrameDecoder decoder;
  for (;;) {
    auto piece = co_await (*x)->reader->readBodyPiece();
    // mapError turns a read failure caused by the context ending or the deadline passing into that
    // error.
    if (!piece) co_return core::fail((*x)->mapError(piece.error()));
    if (piece->empty()) break;
    if (tty) {
      StreamFrame f{StreamKind::kRaw, std::move(*piece)};
      auto sunk = sink(f);
      if (!sunk) co_return core::fail(sunk.error());
      continue;
    }
    auto frames = decoder.feed(*piece);
    if (!frames) co_return core::fail(frames.error().wrap("read logs"));
    for (const auto& f : *frames) {
      auto sunk = sink(f);
      if (!sunk) co_return core::fail(sunk.error());
    }
  }
  (*x)->finish();
  // Input left over after the last complete frame means the log was cut short, although the sink
  // has already received the frames before it.
  if (!decoder.atBoundary()) {
    co_return core::fail(core::Errc::kProtocol, "read logs: stream ended inside a frame");
  }
  co_return core::ok();
}

Task<Result<LogsText>> Client::containerLogsText(const Context& ctx, std::string id,
                                                 LogsOptions opts, std::size_t max_bytes) {
  LogsText out;
  LogsText* target = &out;
  // The sink holds a pointer to the local out, which stays valid because containerLogs is awaited
  // before this coroutine returns.
  FrameSink sink = [target, max_bytes](const StreamFrame& f) -> Result<void> {
    target->text.append(f.data);
    // Trimming only past twice the limit plus 64 KiB avoids shifting the text on every frame. With
    // max_bytes of 1048576, the text grows past 2162688 bytes before it is cut back to 1048576.
    if (target->text.size() > 2 * max_bytes + 65536) {
      target->text.erase(0, target->text.size() - max_bytes);
      target->truncated = true;
    }
    return core::ok();
  };
  auto res = co_await containerLogs(ctx, std::move(id), std::move(opts), std::move(sink));
  if (!res) co_return core::fail(res.error());
  // Cuts what the sink let stand between max_bytes and its threshold. The cut counts bytes, so the
  // text may begin in the middle of a line.
  if (out.text.size() > max_bytes) {
    out.text.erase(0, out.text.size() - max_bytes);
    out.truncated = true;
  }
  co_return out;
}

Task<Result<void>> Client::containerPause(const Context& ctx, std::string id) {
  Request r;
  r.method = "POST";
  r.path = containerPath(id, "/pause");
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return core::ok();
}

Task<Result<void>> Client::containerUnpause(const Context& ctx, std::string id) {
  Request r;
  r.method = "POST";
  r.path = containerPath(id, "/unpause");
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) {
    // The engine says so only in its text ("Container … is not paused"); callers test the code.
    if (core::toLowerAscii(res.error().message()).find("is not paused") != std::string::npos) {
      // Only the code changes; the engine's message is kept. The match ignores which code the
      // error had before.
      co_return core::fail(core::Errc::kNotPaused, res.error().message());
    }
    co_return core::fail(res.error());
  }
  co_return core::ok();
}

Task<Result<std::string>> Client::containerStatsOneShot(const Context& ctx, std::string id) {
  Request r;
  r.path = containerPath(id, "/stats");
  // Without stream=false the engine keeps sending samples and the body that roundTrip reads would
  // not end. one-shot then skips the wait for a second sample, so the answer has no previous CPU
  // reading to compute usage from.
  addQuery(r.query, "stream", "false");
  addQuery(r.query, "one-shot", "true");
  auto res = co_await impl_->roundTrip(ctx, std::move(r));
  if (!res) co_return core::fail(res.error());
  co_return std::move(res->body);
}

}  // namespace agent::docker::engine
