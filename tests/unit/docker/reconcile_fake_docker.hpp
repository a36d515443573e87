/*
 * Answers HTTP requests in the manner of a container engine, out of a table of containers held in
 * memory. A request enters through the handler given to the FakeEngine member, is routed by its
 * path under one mutex, and gets a reply built from the table as it stands then. Tests change the
 * same table from their own thread, and a condition variable carries the changes that can end a
 * wait to the connection threads sleeping in one. An outage is a matter of flags looked at before
 * the routing, so it leaves the table's rows in place for the engine's return.
 */
#pragma once

// A stateful stand-in for the engine's container endpoints that reconciliation uses: listing by
// label, inspection (state, environment, exposed and published ports, device requests, mounts),
// waits that block until the container stops, stop, unpause, removal and logs. It can also
// play an engine that goes away (or shuts down) and comes back, which unit tests must not make
// the real engine of the test machine do.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "docker/engine/engine.hpp"
#include "engine_fake_engine.hpp"

namespace agent::docker::fakes {

// One row of the table, keyed by `id`. The JSON of listing and inspection is derived from these
// fields at the time of the request, so a test changes a field and the next reply shows it.
struct FakeReconcileContainer {
  std::string id{};
  // Of these, "running" and "paused" count as alive; with another value a wait is answered at once
  // and inspection shows no ports.
  std::string status = "running";  // "running", "paused", "exited", "created"
  int exit_code = 0;
  std::string started_at = "2025-03-04T10:00:00.000000001Z";
  std::vector<std::string> env{};
  std::map<std::string, std::string> labels{};
  // A port that is exposed but not published appears in the inspected port map with a null
  // binding.
  std::vector<std::string> exposed_ports{};                        // "8000/tcp"
  std::vector<std::pair<std::string, std::string>> published{};    // "8000/tcp" -> "18080"
  // Unset leaves DeviceRequests out of the inspection; an empty list still gives a device request,
  // one without IDs.
  std::optional<std::vector<std::string>> gpu_device_ids{};        // a device request
  std::vector<std::pair<std::string, std::string>> bind_mounts{};  // source -> destination
  std::string logs{};
  // False leaves the whole Config object out of the inspection, and with it environment, labels
  // and exposed ports. The listing still shows the labels.
  bool has_config = true;
};

class FakeReconcileDocker {
 public:
  using FakeEngine = engine::testing::FakeEngine;

  // The handler captures `this` and may run as soon as the engine serves, which is why `engine_`
  // is the last member: mutex, table and flags are constructed by then.
  FakeReconcileDocker() : engine_([this](const FakeEngine::Request& r) { return handle(r); }) {}
  // Releases the waits still blocked in the engine's connection threads before it stops.
  ~FakeReconcileDocker() {
    {
      // Set under the mutex, so that a wait which has just found its condition false cannot miss
      // the change before it falls asleep.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  // The handler inside `engine_` holds this object's address, so the object has to stay where it
  // was built.
  FakeReconcileDocker(const FakeReconcileDocker&) = delete;
  FakeReconcileDocker& operator=(const FakeReconcileDocker&) = delete;

  std::shared_ptr<engine::Client> client() const {
    engine::ClientOptions o;
    o.host = engine_.host();
    // Has to agree with the "/v1.41" prefix that plainPath() strips; with another version in the
    // path no route would match.
    o.api_version = "1.41";
    o.request_timeout = std::chrono::seconds(5);
    return engine::Client::create(o).value();
  }

  // Add an id once: the map keeps one row per id, but `order_` grows with each call and the
  // listing follows `order_`. No wait needs waking here, since a wait for an unknown id is
  // answered with 404 and does not sleep.
  void add(FakeReconcileContainer c) {
    std::lock_guard lock(mu_);
    order_.push_back(c.id);
    containers_[c.id] = std::move(c);
  }
  // Changes a container; blocked waits see the change.
  void update(const std::string& id, const std::function<void(FakeReconcileContainer&)>& fn) {
    {
      std::lock_guard lock(mu_);
      // Runs with the mutex held, so `fn` must not call back into methods here that lock it. An id
      // that is not in the table throws from at().
      fn(containers_.at(id));
    }
    changed_.notify_all();
  }
  bool exists(const std::string& id) const {
    std::lock_guard lock(mu_);
    return containers_.contains(id);
  }
  // Hands out a copy, which the test can read without the lock but which does not follow later
  // changes.
  std::optional<FakeReconcileContainer> find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = containers_.find(id);
    if (it == containers_.end()) return std::nullopt;
    return it->second;
  }
  // The engine stops answering: every request has its connection closed unanswered. Waits in
  // progress are dropped the same way, or, with `answer_waits`, answered with `exit_code` first
  // (an engine shutting down stops its containers before its connections go).
  void goAway(bool answer_waits = false, int exit_code = 143) {
    {
      // The rows are not touched: a container that was running still is, even when its wait is
      // answered with an exit code. What became of it during the outage is for the test to set
      // with update().
      std::lock_guard lock(mu_);
      down_ = true;
      answer_waits_on_down_ = answer_waits;
      down_exit_code_ = exit_code;
    }
    changed_.notify_all();
  }
  // The engine shuts down as the real one does: it stops taking connections (new ones are
  // closed unanswered), stops every running container with `exit_code`, and answers on the
  // connections it already has, blocked waits included, until comeBack().
  void shutDown(int exit_code = 143) {
    {
      std::lock_guard lock(mu_);
      draining_ = true;
      // Connection numbers up to the present count stay served. With 3 connections so far, a
      // request on number 3 is answered and one on number 4 is dropped.
      served_up_to_ = engine_.connections();
      for (auto& [id, c] : containers_) {
        // A container that had ended before the shutdown keeps its own exit code.
        if (!alive(c)) continue;
        c.status = "exited";
        c.exit_code = exit_code;
      }
    }
    changed_.notify_all();
  }
  // Restarts no container. It wakes nobody either, as clearing these flags cannot end a wait; a
  // wait that has not yet noticed `down_` when it is cleared sleeps on if its container is alive,
  // so let the outage take effect first.
  void comeBack() {
    std::lock_guard lock(mu_);
    down_ = false;
    draining_ = false;
  }
  // Requests whose method and path (without version and query) start with `prefix`.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : engine_.requests()) {
      if ((r.method + " " + plainPath(r.target)).starts_with(prefix)) ++n;
    }
    return n;
  }
  // Waits in progress, for tests that must act once a watcher waits.
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  static std::string plainPath(const std::string& target) {
    // Without a '?' find() gives npos and substr() keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    if (path.starts_with("/v1.41")) path.erase(0, 6);
    return path;
  }

  // The decoded value of `key` in the query, or an empty string when it is absent. For
  // "all=1&filters=%7B%7D" and "filters", the first pair ends at 5 and is passed over, the second
  // gives "%7B%7D", decoded to "{}".
  static std::string queryValue(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t pos = 0;
    // After the last pair `pos` is one past the size, which ends the loop.
    while (pos <= query.size()) {
      auto amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string pair = query.substr(pos, amp - pos);
      pos = amp + 1;
      auto eq = pair.find('=');
      if (eq == std::string::npos || pair.substr(0, eq) != key) continue;
      std::string raw = pair.substr(eq + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Needs two characters after the '%'; an escape cut short at the end is copied as it
        // stands.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    return {};
  }

  static constexpr const char* kTenantNetworkJson =
      R"({"Id":"net-tenant","Name":"orvane-tenant","Driver":"bridge","Internal":true})";

  static FakeEngine::Reply reply(int status, const std::string& body,
                                 const std::string& type = "application/json") {
    FakeEngine::Reply r;
    r.writes = {FakeEngine::answer(status, status < 300 ? "OK" : "Error", body,
                                   "Content-Type: " + type + "\r\n")};
    return r;
  }
  static FakeEngine::Reply message(int status, const std::string& text) {
    boost::json::object o;
    o["message"] = text;
    return reply(status, boost::json::serialize(o));
  }
  // Nothing written and the connection closed: the client sees its request end without a response.
  static FakeEngine::Reply dropped() {
    FakeEngine::Reply r;
    r.close_after = true;
    return r;
  }

  // A paused container has not ended: its waits go on blocking, and inspection reports it as
  // Running and Paused at once.
  static bool alive(const FakeReconcileContainer& c) {
    return c.status == "running" || c.status == "paused";
  }

  static boost::json::object portMap(const FakeReconcileContainer& c) {
    boost::json::object ports;
    // Exposed ports go in first as null and published ones then overwrite them. Exposed 8080/tcp
    // and 9000/tcp with 8080/tcp published on 18080 give a binding for the first and null for the
    // second.
    for (const auto& p : c.exposed_ports) ports[p] = nullptr;
    for (const auto& [port, host] : c.published) {
      boost::json::object binding{{"HostIp", "127.0.0.1"}, {"HostPort", host}};
      ports[port] = boost::json::array{binding};
    }
    return ports;
  }

  static std::string inspectJson(const FakeReconcileContainer& c) {
    boost::json::object state{
        {"Status", c.status},  {"Running", alive(c)},     {"Paused", c.status == "paused"},
        {"Restarting", false}, {"ExitCode", c.exit_code}, {"StartedAt", c.started_at}};
    boost::json::object o{{"Id", c.id}, {"Name", "/" + c.id}, {"State", std::move(state)}};
    if (c.has_config) {
      boost::json::array env;
      for (const auto& e : c.env) env.emplace_back(e);
      boost::json::object labels, exposed;
      for (const auto& [k, v] : c.labels) labels[k] = v;
      for (const auto& p : c.exposed_ports) exposed[p] = boost::json::object{};
      o["Config"] = boost::json::object{
          {"Env", std::move(env)}, {"Labels", std::move(labels)}, {"ExposedPorts", exposed}};
    }
    boost::json::object host{{"NetworkMode", "orvane-tenant"}};
    if (c.gpu_device_ids) {
      boost::json::array ids;
      for (const auto& d : *c.gpu_device_ids) ids.emplace_back(d);
      host["DeviceRequests"] = boost::json::array{
          boost::json::object{{"Driver", "nvidia"}, {"DeviceIDs", std::move(ids)}}};
    }
    o["HostConfig"] = std::move(host);
    // A container that is not alive holds no host ports, so its map is empty here even though the
    // row still lists them.
    o["NetworkSettings"] = boost::json::object{
        {"Ports", alive(c) ? portMap(c) : boost::json::object{}},
        {"Networks", boost::json::object{{"orvane-tenant", {{"IPAddress", "172.30.0.5"}}}}}};
    boost::json::array mounts;
    for (const auto& [source, destination] : c.bind_mounts) {
      mounts.push_back(boost::json::object{
          {"Type", "bind"}, {"Source", source}, {"Destination", destination}, {"RW", true}});
    }
    o["Mounts"] = std::move(mounts);
    return boost::json::serialize(o);
  }

  // Call with the mutex held. Walks `order_` so that containers come in the order they were added,
  // and lists stopped ones too.
  std::string listJson(const std::vector<std::string>& wanted) const {
    boost::json::array out;
    for (const auto& id : order_) {
      auto it = containers_.find(id);
      // Removal erases the row but leaves the id in `order_`; such ids are passed over here.
      if (it == containers_.end()) continue;
      const FakeReconcileContainer& c = it->second;
      bool match = true;
      // The filters must hold together: "key" asks that the label exists, "key=value" also that
      // the value is equal.
      for (const auto& w : wanted) {
        auto eq = w.find('=');
        auto label = c.labels.find(w.substr(0, eq));
        match = match && label != c.labels.end() &&
                (eq == std::string::npos || label->second == w.substr(eq + 1));
      }
      if (!match) continue;
      boost::json::array ports;
      // Ports are listed whatever the container's state, unlike in the inspection, so a caller
      // that wants live ports has to look at State. stoi() stops at the slash, turning "8000/tcp"
      // into 8000.
      for (const auto& [port, host] : c.published) {
        ports.push_back(boost::json::object{{"IP", "127.0.0.1"},
                                            {"PrivatePort", std::stoi(port)},
                                            {"PublicPort", std::stoi(host)},
                                            {"Type", "tcp"}});
      }
      boost::json::object labels;
      for (const auto& [k, v] : c.labels) labels[k] = v;
      out.push_back(boost::json::object{{"Id", c.id},
                                        {"Names", boost::json::array{"/" + c.id}},
                                        {"Labels", std::move(labels)},
                                        {"State", c.status},
                                        {"Ports", std::move(ports)}});
    }
    return boost::json::serialize(out);
  }

  // Puts the whole text into one frame of the engine's multiplexed log stream: stream 1 is stdout,
  // and bytes 4 to 7 hold the length, high byte first. A text of 300 bytes gives 0, 0, 1, 44.
  static std::string logFrames(const std::string& text) {
    if (text.empty()) return {};
    std::string frame(8, '\0');
    frame[0] = 1;
    const auto n = static_cast<std::uint32_t>(text.size());
    frame[4] = static_cast<char>((n >> 24) & 0xff);
    frame[5] = static_cast<char>((n >> 16) & 0xff);
    frame[6] = static_cast<char>((n >> 8) & 0xff);
    frame[7] = static_cast<char>(n & 0xff);
    return frame + text;
  }

  // Takes the caller's lock because sleeping must release it; otherwise no other request could be
  // served and no test could change the table. The container is passed by key, since its row may
  // be erased meanwhile.
  FakeEngine::Reply wait(std::unique_lock<std::mutex>& lock, const std::string& key) {
    ++waiting_;
    changed_.wait(lock, [&] {
      auto it = containers_.find(key);
      return closing_ || down_ || it == containers_.end() || !alive(it->second);
    });
    --waiting_;
    // Closing comes first, then the outage, then the container's own state, so a wait cut off by
    // an outage does not tell how the container really ended.
    if (closing_) return dropped();
    if (down_) {
      if (!answer_waits_on_down_) return dropped();
      return reply(200, R"({"Error":null,"StatusCode":)" + std::to_string(down_exit_code_) + "}");
    }
    auto it = containers_.find(key);
    if (it == containers_.end()) return message(404, "No such container: " + key);
    return reply(200,
                 R"({"Error":null,"StatusCode":)" + std::to_string(it->second.exit_code) + "}");
  }

  // Routes one request. The lock is held until the reply is built, apart from the time spent
  // asleep in wait().
  FakeEngine::Reply handle(const FakeEngine::Request& req) {
    const std::string path = plainPath(req.target);
    std::unique_lock lock(mu_);
    if (down_ || (draining_ && req.connection > served_up_to_)) return dropped();
    if (path == "/_ping") return reply(200, "OK", "text/plain");
    if (path == "/containers/json") {
      std::vector<std::string> wanted;
      const std::string filters = queryValue(req.target, "filters");
      if (!filters.empty()) {
        auto parsed = boost::json::parse(filters).as_object();
        if (auto* labels = parsed.if_contains("label")) {
          for (const auto& l : labels->as_array()) wanted.emplace_back(l.as_string());
        }
      }
      return reply(200, listJson(wanted));
    }
    // Only the managed tenant network exists; job networks are gone already.
    if (path == "/networks") return reply(200, std::string("[") + kTenantNetworkJson + "]");
    if (path == "/networks/net-tenant") return reply(200, kTenantNetworkJson);
    if (path.starts_with("/networks/")) {
      return message(404, "network " + path.substr(10) + " not found");
    }
    if (!path.starts_with("/containers/")) return message(404, "page not found");
    const std::string rest = path.substr(12);
    const auto slash = rest.find('/');
    const std::string key = rest.substr(0, slash);
    const std::string op = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto it = containers_.find(key);
    if (it == containers_.end()) return message(404, "No such container: " + key);
    // Stays valid while the lock is held, as map elements do not move.
    FakeReconcileContainer& c = it->second;
    if (op == "json") return reply(200, inspectJson(c));
    if (op == "wait") return wait(lock, key);
    if (op == "logs") return reply(200, logFrames(c.logs), "application/vnd.docker.raw-stream");
    if (op == "stop") {
      // 143 is 128 plus SIGTERM's 15. Stopping a container that has already ended succeeds too and
      // keeps its exit code.
      if (alive(c)) {
        c.status = "exited";
        c.exit_code = 143;
        changed_.notify_all();
      }
      return reply(204, "");
    }
    if (op == "unpause") {
      if (c.status != "paused") return message(500, "Container " + c.id + " is not paused");
      // Waits need no wake-up: paused and running both count as alive.
      c.status = "running";
      return reply(204, "");
    }
    if (op.empty() && req.method == "DELETE") {
      containers_.erase(it);
      changed_.notify_all();
      return reply(204, "");
    }
    return message(404, "page not found");
  }

  // Guards the members below except `engine_`; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, FakeReconcileContainer> containers_;
  std::vector<std::string> order_;
  bool down_ = false;
  bool answer_waits_on_down_ = false;
  int down_exit_code_ = 143;
  bool draining_ = false;
  int served_up_to_ = 0;  // while draining: the connections still served
  bool closing_ = false;
  int waiting_ = 0;
  FakeEngine engine_;  // last: stops serving before the tables go
};

}  // namespace agent::docker::fakes
