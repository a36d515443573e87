/*
 * Checks how container networks are named, chosen, created and removed. The first tests need no
 * engine: they cover the name derived from a job ID, the choice of the managed network and calls
 * with a null client. The fixture tests then use a real engine, usually preparing a network
 * directly through the client, calling the ensure or remove function and inspecting what is left.
 * Network IDs tell reuse from re-creation, since the name stays the same in both cases. The last
 * test starts two jobs and checks that neither reaches the other's server.
 */
#include "docker/networks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/text.hpp"
#include "docker/container_create.hpp"
#include "unit/docker/container_engine_support.hpp"

namespace agent::docker {
namespace {

// Twelve bytes make the 24 hex digits after the prefix. Trimming comes before hashing, so an ID
// with stray blanks still leads to the same network when it is created, reused or removed.
TEST(JobNetworkNameTest, HashOfTheTrimmedJobId) {
  // First 12 bytes of SHA-256("job-1") and SHA-256("a").
  EXPECT_EQ(tenantJobNetworkName("job-1"), "orvane-job-026ab639c21df8aa80e57893");
  EXPECT_EQ(tenantJobNetworkName("  job-1\t"), "orvane-job-026ab639c21df8aa80e57893");
  EXPECT_EQ(tenantJobNetworkName("a"), "orvane-job-ca978112ca1bbdcafac231b3");
  EXPECT_NE(tenantJobNetworkName("job-1"), tenantJobNetworkName("job-2"));
}

TEST(ResolveTenantNetworkModeTest, OnlyTheManagedNetwork) {
  struct Case {
    std::string requested, managed;
    std::string result;  // empty: refused
  };
  // Names are trimmed and compared without regard to case, and the result takes the managed
  // spelling: "my-net" against "My-Net" gives "My-Net". A blank managed name means
  // "orvane-tenant", and that default is also accepted as a request when another network is
  // managed. "orvane-tenant-old" shows that a shared prefix is not enough.
  const std::vector<Case> cases = {
      {"", "orvane-tenant", "orvane-tenant"},
      {"  ", "", "orvane-tenant"},
      {"orvane-tenant", "orvane-tenant", "orvane-tenant"},
      {"ORVANE-TENANT", "orvane-tenant", "orvane-tenant"},
      {" Orvane-Tenant ", " ", "orvane-tenant"},
      {"my-net", "My-Net", "My-Net"},
      {"orvane-tenant", "my-net", "my-net"},
      {"host", "orvane-tenant", ""},
      {"bridge", "orvane-tenant", ""},
      {"none", "orvane-tenant", ""},
      {"orvane-tenant-old", "orvane-tenant", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested + " / " + c.managed);
    auto r = resolveTenantNetworkMode(c.requested, c.managed);
    if (!c.result.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      // Repeats the defaulting for a blank managed name, because the message names the network
      // that is in force and not the raw setting.
      std::string managed(core::trimSpace(c.managed));
      if (managed.empty()) managed = "orvane-tenant";
      EXPECT_EQ(r.error().message(),
                "network_mode " + core::quote(core::trimSpace(c.requested)) +
                    " forbidden for tenant container; only managed internal network " +
                    core::quote(managed) + " is allowed");
    }
  }
}

// A null client must give an ordinary error and not a crash, for both functions that create
// networks.
TEST(NetworksWithoutClientTest, Refused) {
  const core::Context ctx;
  std::shared_ptr<engine::Client> none;
  auto tenant = core::runBlocking(ensureTenantNetwork(ctx, none));
  ASSERT_FALSE(tenant);
  EXPECT_EQ(tenant.error().message(), "no docker client");
  auto job = core::runBlocking(ensureJobNetwork(ctx, none, "job-1", {}));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "no docker client");
  // A blank job ID never reaches the engine.
  auto blank = core::runBlocking(removeJobNetwork(ctx, none, "  "));
  // The client is null here as well, so success shows that the blank ID is handled before the
  // client is looked at.
  EXPECT_TRUE(blank);
}

// ---------------------------------------------------------------------------------------------
// Against the real engine.

class EngineIntegrationNetworks : public spec_test::EngineFixture {
 protected:
  engine::NetworkInfo inspectNetwork(const std::string& name) {
    const core::Context ctx = callCtx();
    auto info = core::runBlocking(client_->networkInspect(ctx, name));
    EXPECT_TRUE(info) << name << ": " << info.error().message();
    // ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded as
    // a test failure and an empty NetworkInfo is returned.
    return info ? *info : engine::NetworkInfo{};
  }

  bool networkExists(const std::string& name) {
    const core::Context ctx = callCtx();
    auto info = core::runBlocking(client_->networkInspect(ctx, name));
    if (!info) {
      // Only a not-found error counts as absence. Any other error also returns false but fails the
      // test, so an engine problem cannot pass for a removed network.
      EXPECT_EQ(info.error().code(), core::Errc::kNotFound) << info.error().message();
    }
    return static_cast<bool>(info);
  }

  // Goes straight to the client, past the ensure functions, to set up networks they would not
  // create themselves, such as an internal job network or one with another job's labels. Returns
  // the ID, or empty text after a recorded failure.
  std::string makeNetwork(const std::string& name, bool internal, const Labels& labels) {
    engine::NetworkCreateOptions opts;
    opts.name = name;
    opts.internal = internal;
    opts.labels = labels;
    const core::Context ctx = callCtx();
    auto id = core::runBlocking(client_->networkCreate(ctx, opts));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }

  core::Result<std::string> ensureJob(const std::string& job_id) {
    const core::Context ctx = callCtx();
    return core::runBlocking(ensureJobNetwork(ctx, client_, job_id, labels_));
  }

  // Runs the full container creation, which also has to provide the job's network. Specs from
  // busyboxJob leave network_mode unset, so the request falls under the managed network passed
  // here.
  core::Result<std::string> create(const JobSpec& spec) {
    ContainerSettings settings;
    settings.nofile_limit = 20000;
    settings.extra_labels = labels_;
    const core::Context ctx = callCtx();
    std::string managed(kTenantNetworkName);
    return core::runBlocking(createContainer(ctx, client_, spec, 0, settings, managed));
  }

  JobSpec busyboxJob(const std::string& job_id, std::vector<std::string> cmd) {
    JobSpec spec;
    spec.job_id = job_id;
    spec.image = spec_test::kTestImage;
    spec.command = std::move(cmd);
    return spec;
  }
};

TEST_F(EngineIntegrationNetworks, ManagedNetworkIsInternalAndFoundByExactName) {
  // The name carries the run's own ID, so the test works beside the default "orvane-tenant"
  // network without touching it.
  const std::string name = "orvane-tenant-t" + run_id_;
  // A longer name that the engine's name filter also matches does not count.
  makeNetwork(name + "-old", false, labels_);

  const core::Context ctx = callCtx();
  // The "-old" network is not internal. Taking it for a match would make this call fail instead of
  // creating the right network.
  auto first = core::runBlocking(ensureManagedNetwork(ctx, client_, name, labels_));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, name);
  const engine::NetworkInfo made = inspectNetwork(name);
  EXPECT_TRUE(made.internal);
  EXPECT_FALSE(made.enable_ipv6);
  EXPECT_EQ(made.driver, "bridge");

  auto again = core::runBlocking(ensureManagedNetwork(ctx, client_, name, labels_));
  ASSERT_TRUE(again) << again.error().message();
  // An unchanged ID shows that the second call found the network and did not create it again.
  EXPECT_EQ(inspectNetwork(name).id, made.id);

  // A non-internal network of the exact name stops start-up.
  const std::string open_name = name + "-open";
  makeNetwork(open_name, false, labels_);
  auto refused = core::runBlocking(ensureManagedNetwork(ctx, client_, open_name, labels_));
  ASSERT_FALSE(refused);
  // A managed network of the wrong kind is reported and not replaced, unlike an internal job
  // network, which ensureJobNetwork makes anew.
  EXPECT_EQ(refused.error().message(), "existing network " + open_name + " is not internal");
}

TEST_F(EngineIntegrationNetworks, JobNetworkIsOwnedReusedAndRecreatedWhenInternal) {
  const std::string job = jobId("net");
  auto first = ensureJob(job);
  ASSERT_TRUE(first) << first.error().message();
  // The call returns the network's name, not its ID, so the tests inspect the network to get the
  // ID.
  EXPECT_EQ(*first, tenantJobNetworkName(job));
  const engine::NetworkInfo made = inspectNetwork(*first);
  EXPECT_FALSE(made.internal);
  // These three labels together mark the network as belonging to this job; reuse and removal
  // depend on them. A missing label makes at() throw, which gtest reports as a failure.
  EXPECT_EQ(made.labels.at("orvane.agent"), "true");
  EXPECT_EQ(made.labels.at("orvane.network"), "job");
  EXPECT_EQ(made.labels.at("orvane.job_id"), job);

  // The same job retried reuses its own network.
  auto second = ensureJob(job);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(inspectNetwork(*second).id, made.id);

  // Another job gets another network.
  auto other = ensureJob(jobId("net-other"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(*other, *first);

  // An internal network with the right name and labels is made anew, not internal.
  const std::string legacy_job = jobId("legacy");
  // All three ownership labels must match this job. Otherwise the call would refuse the network as
  // foreign and the re-creation would not be tested.
  Labels owned = labels_;
  owned["orvane.agent"] = "true";
  owned["orvane.network"] = "job";
  owned["orvane.job_id"] = legacy_job;
  const std::string legacy_id = makeNetwork(tenantJobNetworkName(legacy_job), true, owned);
  auto recreated = ensureJob(legacy_job);
  ASSERT_TRUE(recreated) << recreated.error().message();
  const engine::NetworkInfo fresh = inspectNetwork(*recreated);
  // The name is the same before and after, so only the changed ID proves that the old network was
  // replaced.
  EXPECT_NE(fresh.id, legacy_id);
  EXPECT_FALSE(fresh.internal);

  // Removal: gone afterwards, and removing again is not an error.
  const core::Context ctx = callCtx();
  // Removal has to be repeatable: the second call finds nothing and still succeeds, so cleanup can
  // run twice for a job.
  ASSERT_TRUE(core::runBlocking(removeJobNetwork(ctx, client_, job)));
  EXPECT_FALSE(networkExists(*first));
  EXPECT_TRUE(core::runBlocking(removeJobNetwork(ctx, client_, job)));
}

TEST_F(EngineIntegrationNetworks, ForeignNetworkWithAJobNetworkNameIsRefusedAndLeftAlone) {
  const std::string job = jobId("foreign");
  const std::string name = tenantJobNetworkName(job);
  struct Variant {
    std::string what;
    Labels labels;
  };
  Labels wrong_job = labels_;
  // The first two labels are correct and only the job ID differs, so a check that ignored the job
  // ID would wrongly accept this network.
  wrong_job["orvane.agent"] = "true";
  wrong_job["orvane.network"] = "job";
  wrong_job["orvane.job_id"] = jobId("someone-else");
  const std::vector<Variant> variants = {{"no ownership labels", labels_},
                                         {"another job's labels", wrong_job}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    // Both variants use the same network name, so each round has to remove its network before the
    // next one creates it again.
    const std::string foreign_id = makeNetwork(name, false, v.labels);
    ASSERT_FALSE(foreign_id.empty());

    auto ensured = ensureJob(job);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(),
              "existing job network " + name + " failed isolation ownership checks");

    // The job's container is not created either, and the network stays as it was.
    auto created = create(busyboxJob(job, {"sleep", "30"}));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(),
              "existing job network " + name + " failed isolation ownership checks");
    const core::Context ctx = callCtx();
    // Looked up by the job's container name, since the failed creation returned no ID. Not found
    // means that the refusal left no half-made container behind.
    auto container = core::runBlocking(client_->containerInspect(ctx, containerName(job)));
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error().code(), core::Errc::kNotFound);

    // Removing the job's network leaves a foreign one in place.
    EXPECT_TRUE(core::runBlocking(removeJobNetwork(ctx, client_, job)));
    // The removal reported success although it removed nothing, so its result alone proves little;
    // the unchanged ID shows that the foreign network survived.
    EXPECT_EQ(inspectNetwork(name).id, foreign_id);

    // removeJobNetwork will not touch this network, so it is deleted through the client by ID. A
    // failure ends the test here, before the next variant runs into the same name.
    ASSERT_TRUE(core::runBlocking(client_->networkRemove(ctx, foreign_id)));
  }
}

TEST_F(EngineIntegrationNetworks, JobsOnTheirOwnNetworksCannotReachEachOther) {
  const std::string job_a = jobId("iso-a");
  const std::string job_b = jobId("iso-b");
  // The -f flag keeps httpd in the foreground and exec puts it in the shell's place, so the
  // container lives as long as the server. Each job serves its own text, which shows whose server
  // answered.
  auto a = create(busyboxJob(job_a, {"sh", "-c",
                                     "mkdir -p /tmp/w && echo hello-from-a > /tmp/w/index.html && "
                                     "exec httpd -f -p 8000 -h /tmp/w"}));
  ASSERT_TRUE(a) << a.error().message();
  auto b = create(busyboxJob(job_b, {"sh", "-c",
                                     "mkdir -p /tmp/w && echo hello-from-b > /tmp/w/index.html && "
                                     "exec httpd -f -p 8000 -h /tmp/w"}));
  ASSERT_TRUE(b) << b.error().message();
  const core::Context ctx = callCtx();
  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, *a)));
  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, *b)));

  // Inspected after the start, because the engine assigns a container's address when it starts.
  auto a_info = core::runBlocking(client_->containerInspect(ctx, *a));
  auto b_info = core::runBlocking(client_->containerInspect(ctx, *b));
  ASSERT_TRUE(a_info && b_info);
  // Exactly one network each: a second one shared by both jobs would give them a path to each
  // other.
  ASSERT_EQ(a_info->networks.size(), 1u);
  ASSERT_EQ(b_info->networks.size(), 1u);
  EXPECT_EQ(a_info->networks[0].network, tenantJobNetworkName(job_a));
  EXPECT_EQ(b_info->networks[0].network, tenantJobNetworkName(job_b));
  const std::string a_ip = a_info->networks[0].ip_address;
  const std::string b_ip = b_info->networks[0].ip_address;
  ASSERT_FALSE(a_ip.empty());
  ASSERT_FALSE(b_ip.empty());
  const std::string url = "http://" + a_ip + ":8000/";
  const std::string b_url = "http://" + b_ip + ":8000/";

  // Retries because httpd may not be listening yet. Each of the 40 tries is cut off after 1 second
  // and followed by a 0.1 second pause, so the loop ends after about 44 seconds at worst. The
  // first success exits with 0.
  auto retryingGet = [](const std::string& target) {
    return std::vector<std::string>{"sh", "-c",
                                    "for i in $(seq 40); do timeout 1 wget -q -O - " + target +
                                        " && exit 0; sleep 0.1; done; "
                                        "exit 1"};
  };
  // Controls: each server answers inside its own container, and a container on A's network
  // reaches A's server, so the probe itself works across containers.
  const spec_test::ExecOutput a_self = exec(*a, retryingGet(url));
  EXPECT_EQ(a_self.exit_code, 0) << a_self.output;
  EXPECT_NE(a_self.output.find("hello-from-a"), std::string::npos);
  const spec_test::ExecOutput b_self = exec(*b, retryingGet(b_url));
  EXPECT_EQ(b_self.exit_code, 0) << b_self.output;
  EXPECT_NE(b_self.output.find("hello-from-b"), std::string::npos);
  // A third container on A's network fetches the page by the same address that B will try. If this
  // works and B's attempt does not, the network separation is the difference.
  const std::string peer = startHelper(tenantJobNetworkName(job_a), retryingGet(url));
  ASSERT_FALSE(peer.empty());
  EXPECT_EQ(waitExit(peer), 0) << logs(peer);
  EXPECT_NE(logs(peer).find("hello-from-a"), std::string::npos);

  // Job B cannot reach job A, nor A reach B.
  const spec_test::ExecOutput b_to_a = exec(*b, {"timeout", "2", "wget", "-q", "-O", "-", url});
  EXPECT_NE(b_to_a.exit_code, 0) << b_to_a.output;
  EXPECT_EQ(b_to_a.output.find("hello-from-a"), std::string::npos) << b_to_a.output;
  // The opposite direction is tested separately, because a block from B to A does not by itself
  // prove one from A to B.
  const spec_test::ExecOutput a_to_b = exec(*a, {"timeout", "2", "wget", "-q", "-O", "-", b_url});
  EXPECT_NE(a_to_b.exit_code, 0) << a_to_b.output;
  EXPECT_EQ(a_to_b.output.find("hello-from-b"), std::string::npos) << a_to_b.output;
}

}  // namespace
}  // namespace agent::docker
