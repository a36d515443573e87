/*
 * Keeps the table of running jobs together with the functions that undo what was set up for them.
 * trackJob creates a record, the register and set methods attach ports, relays and clean-ups to
 * it, and untrackJob takes the record and most of its attachments out in one step. Methods that
 * release ports or close a relay follow one pattern: move the object out of its table under mu_,
 * drop the lock, then call it. Taking it out first also means that two threads stopping the same
 * job cannot both run the same stored entry.
 */
#include "docker/executor_registry.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace agent::docker {

namespace keys = core::log::keys;

namespace {

// Runs the releases in list order and skips empty ones. Callers must not hold mu_ here.
void runAll(const std::vector<netpolicy::RelayPortRelease>& releases) {
  for (const auto& release : releases) {
    if (release) release();
  }
}

}  // namespace

JobRegistry::JobRegistry(RelayPortRegistrar registrar, RegistryClock clock,
                         core::log::Logger logger)
    : registrar_(std::move(registrar)), clock_(std::move(clock)), logger_(std::move(logger)) {
  // The members are tested, not the parameters, which have already been moved from. With both
  // defaults filled in, later code can call registrar_ and clock_ without checking them.
  if (!registrar_) {
    registrar_ = [](std::int64_t port) { return netpolicy::registerRelayLocalPort(port); };
  }
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void JobRegistry::trackJob(const std::string& job_id, const std::string& container_id, bool use_gpu,
                           int gpu_index, std::function<void()> cancel, bool skip_idle_pause) {
  // The record is built before the lock is taken, so the clock is not called while other threads
  // wait.
  RunningJob job;
  job.job_id = job_id;
  job.container_id = container_id;
  job.use_gpu = use_gpu;
  job.gpu_index = gpu_index;
  job.started_at = clock_();
  job.skip_idle_pause = skip_idle_pause;
  job.cancel = std::move(cancel);
  std::shared_ptr<TerminalRelayHandle> replaced_relay;
  {
    std::unique_lock lock(mu_);
    auto it = running_.find(job_id);
    if (it != running_.end()) {
      // Saved before the assignment below overwrites the whole record, including its published
      // ports and terminal spec. Sync, transfer and relay-port clean-ups live in their own tables
      // and stay in place for the new record.
      replaced_relay = std::move(it->second.ttyd_relay);
      it->second = std::move(job);
    } else {
      running_.emplace(job_id, std::move(job));
    }
  }
  // A replaced record's terminal relay would otherwise keep running unowned.
  if (replaced_relay) replaced_relay->close();
}

void JobRegistry::untrackJob(const std::string& job_id) {
  // The record and every clean-up list leave together, under one lock: a registration that
  // comes after this finds the job gone and releases what it registered at once.
  std::function<void()> sync;
  std::shared_ptr<TerminalRelayHandle> relay;
  std::vector<netpolicy::RelayPortRelease> releases;
  {
    std::unique_lock lock(mu_);
    if (auto it = sync_cleanups_.find(job_id); it != sync_cleanups_.end()) {
      sync = std::move(it->second);
      sync_cleanups_.erase(it);
    }
    if (auto it = running_.find(job_id); it != running_.end()) {
      relay = std::move(it->second.ttyd_relay);
      running_.erase(it);
    }
    if (auto it = relay_cleanups_.find(job_id); it != relay_cleanups_.end()) {
      releases = std::move(it->second);
      relay_cleanups_.erase(it);
    }
  }
  // Runs without the lock, on objects that no table refers to any more. A second call for the same
  // ID finds nothing and does nothing.
  if (sync) sync();
  if (relay) relay->close();
  runAll(releases);
}

void JobRegistry::registerTransferCleanup(const std::string& job_id, std::function<void()> fn) {
  if (!fn) return;
  std::unique_lock lock(mu_);
  auto& slot = transfer_cleanups_[job_id];
  // The earlier clean-up finishes before the new one is stored. It runs under mu_, which is not
  // recursive, so calling a registry method from it would deadlock. Unlike the sync variant, this
  // method does not ask whether the job is registered.
  if (slot) slot();
  slot = std::move(fn);
}

void JobRegistry::registerSyncCleanup(const std::string& job_id, std::function<void()> fn) {
  if (!fn) return;
  {
    std::unique_lock lock(mu_);
    // The test and the store share one lock hold. If untrackJob ran first, the job is missing and
    // fn runs below; if it runs later, it finds fn in the table. Either way the server gets
    // stopped.
    if (running_.contains(job_id)) {
      auto& slot = sync_cleanups_[job_id];
      if (slot) slot();
      slot = std::move(fn);
      return;
    }
  }
  fn();
}

void JobRegistry::stopSyncServer(const std::string& job_id) {
  std::unique_lock lock(mu_);
  auto it = sync_cleanups_.find(job_id);
  if (it == sync_cleanups_.end()) return;
  auto fn = std::move(it->second);
  // Erased before the call, so that a later stop or untrackJob does not run it again.
  sync_cleanups_.erase(it);
  if (fn) fn();
}

void JobRegistry::registerJobRelayPorts(const std::string& job_id, const std::vector<int>& ports) {
  std::vector<netpolicy::RelayPortRelease> fresh;
  std::set<int> seen;
  for (int port : ports) {
    if (!seen.insert(port).second) continue;
    // The registrar is called without holding mu_. For the ports {8080, 8080, 9000} it is called
    // twice, and each success adds one release function to fresh.
    auto release = registrar_(port);
    if (!release) {
      logger_.warn("register container relay port failed",
                   {{keys::kJobId, job_id}, {keys::kPort, port}, {keys::kError, release.error()}});
      continue;
    }
    fresh.push_back(std::move(*release));
  }
  std::vector<netpolicy::RelayPortRelease> old;
  // Records whether fresh was handed to the table, since a moved-from vector should not be used to
  // decide that.
  bool stored = false;
  {
    std::unique_lock lock(mu_);
    auto it = relay_cleanups_.find(job_id);
    if (it != relay_cleanups_.end()) {
      // The old list is taken whether or not the job is still registered, and also when all new
      // registrations failed, in which case an empty list replaces it.
      old = std::move(it->second);
      relay_cleanups_.erase(it);
    }
    if (running_.contains(job_id)) {
      relay_cleanups_[job_id] = std::move(fresh);
      stored = true;
    }
  }
  runAll(old);
  if (!stored) runAll(fresh);
}

void JobRegistry::stopJobRelayPorts(const std::string& job_id) {
  std::vector<netpolicy::RelayPortRelease> releases;
  {
    std::unique_lock lock(mu_);
    auto it = relay_cleanups_.find(job_id);
    if (it == relay_cleanups_.end()) return;
    releases = std::move(it->second);
    // Removing the entry under the lock keeps a concurrent untrackJob from releasing the same
    // ports a second time.
    relay_cleanups_.erase(it);
  }
  runAll(releases);
}

void JobRegistry::stopTtydRelay(const std::string& job_id) {
  std::shared_ptr<TerminalRelayHandle> relay;
  {
    std::unique_lock lock(mu_);
    auto it = running_.find(job_id);
    if (it == running_.end()) return;
    // The record itself stays, as do its published ports; from here on ttydRelayPort gives 0 until
    // another relay is set.
    relay = std::move(it->second.ttyd_relay);
    it->second.ttyd_relay.reset();
  }
  if (relay) relay->close();
}

int JobRegistry::count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(running_.size());
}

std::vector<std::string> JobRegistry::jobIds() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(running_.size());
  for (const auto& [id, job] : running_) ids.push_back(id);
  return ids;
}

bool JobRegistry::contains(const std::string& job_id) const {
  std::shared_lock lock(mu_);
  return running_.contains(job_id);
}

std::optional<std::string> JobRegistry::containerId(const std::string& job_id) const {
  std::shared_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return std::nullopt;
  return it->second.container_id;
}

std::optional<RunningJob> JobRegistry::find(const std::string& job_id) const {
  std::shared_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return std::nullopt;
  // Returns a copy that later registry changes do not touch, except that ttyd_relay still points
  // to the same relay object, which another thread may close.
  return it->second;
}

std::vector<RunningJob> JobRegistry::snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<RunningJob> jobs;
  jobs.reserve(running_.size());
  for (const auto& [id, job] : running_) jobs.push_back(job);
  return jobs;
}

std::vector<GpuTrack> JobRegistry::gpuTracks() const {
  std::shared_lock lock(mu_);
  std::vector<GpuTrack> rows;
  for (const auto& [id, job] : running_) {
    if (job.use_gpu) rows.push_back(GpuTrack{id, job.gpu_index, job.container_id});
  }
  return rows;
}

std::vector<int> JobRegistry::publishedHostPorts() const {
  std::shared_lock lock(mu_);
  std::vector<int> ports;
  std::set<int> seen;
  for (const auto& [id, job] : running_) {
    for (int port : job.published_host_ports) {
      // Zero and negative ports are left out. Jobs are visited in ID order, so job "a" with {8080,
      // 0} and job "b" with {8080, 9000} give {8080, 9000}.
      if (port > 0 && seen.insert(port).second) ports.push_back(port);
    }
  }
  return ports;
}

std::function<void()> JobRegistry::cancelFunction(const std::string& job_id) const {
  std::shared_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return {};
  // Handing out a copy lets the caller invoke it without mu_ held, even after the job has been
  // untracked.
  return it->second.cancel;
}

bool JobRegistry::markSkipIdlePause(const std::string& job_id) {
  std::unique_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return false;
  it->second.skip_idle_pause = true;
  return true;
}

bool JobRegistry::setPublishedHostPorts(const std::string& job_id, std::vector<int> ports) {
  std::unique_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return false;
  it->second.published_host_ports = std::move(ports);
  return true;
}

bool JobRegistry::setTtydSpec(const std::string& job_id, JobSpec spec) {
  std::unique_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return false;
  it->second.ttyd_spec = std::move(spec);
  return true;
}

bool JobRegistry::recordConnection(const std::string& job_id, const std::vector<int>& ports,
                                   std::optional<JobSpec> ttyd_spec) {
  std::unique_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end()) return false;
  RunningJob& job = it->second;
  // port() is called under the exclusive lock here, so an implementation must not call back into
  // the registry. A relay on port 7000 with ports {32768} publishes {7000}; a relay that reports 0
  // leaves {32768}.
  const int relay_port = job.ttyd_relay ? job.ttyd_relay->port() : 0;
  if (relay_port > 0) {
    job.published_host_ports = {relay_port};
  } else {
    job.published_host_ports = ports;
  }
  // Without a new spec, the one bound earlier stays.
  if (ttyd_spec) job.ttyd_spec = std::move(*ttyd_spec);
  return true;
}

int JobRegistry::ttydRelayPort(const std::string& job_id) const {
  std::shared_lock lock(mu_);
  auto it = running_.find(job_id);
  if (it == running_.end() || !it->second.ttyd_relay) return 0;
  return it->second.ttyd_relay->port();
}

bool JobRegistry::setTtydRelay(const std::string& job_id,
                               std::shared_ptr<TerminalRelayHandle> relay) {
  // Remembered before relay is moved away, so that storing the same relay again does not close it
  // below. A null relay clears the field and closes the previous one.
  const TerminalRelayHandle* incoming = relay.get();
  std::shared_ptr<TerminalRelayHandle> replaced;
  {
    std::unique_lock lock(mu_);
    auto it = running_.find(job_id);
    if (it == running_.end()) return false;
    replaced = std::exchange(it->second.ttyd_relay, std::move(relay));
  }
  if (replaced && replaced.get() != incoming) replaced->close();
  return true;
}

}  // namespace agent::docker
