/*
 * Checks how a job spec and its environment become a container create request, and what an engine
 * makes of that request. The first groups call the switch, size, name, label and mount helpers
 * directly; the request table then runs planPublishedPorts and buildContainerCreateRequest
 * together and compares the resulting JSON with a plain baseline plus a patch.
 * CreateContainerChecksTest drives createContainer with a client whose socket does not exist, so
 * the error text tells how far a job got. The integration tests create containers on a live engine
 * and read back the settings, logs, mounts and networks.
 */
#include "docker/container_create.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/async.hpp"
#include "core/text.hpp"
#include "docker/networks.hpp"
#include "fakes/scoped_env.hpp"
#include "unit/docker/container_engine_support.hpp"

namespace agent::docker {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Job environment switches

TEST(JobSwitchesTest, SwitchTable) {
  // Each row lists the job environment and then the expected answer of every switch function, in
  // the order of the fields. The writable column is checked twice, since containerReadonlyRootfs
  // has to be its exact opposite.
  struct Case {
    JobEnv env;
    bool devbox, writable, egress, no_idle, model_cache;
    std::string restart;
    std::string tmp;
  };
  // The two /tmp profiles. In this table only ORVANE_DEVBOX=1 selects the larger executable one;
  // ORVANE_WRITABLE_ROOT makes the root writable and leaves /tmp noexec at 1g.
  const std::string kNoExec = "rw,noexec,nosuid,size=1g";
  const std::string kExec = "rw,exec,nosuid,size=4g";
  const std::vector<Case> cases = {
      {{}, false, false, false, false, false, "unless-stopped", kNoExec},
      {{{"ORVANE_DEVBOX", "1"}}, true, true, false, false, false, "unless-stopped", kExec},
      {{{"ORVANE_DEVBOX", " 1 "}}, true, true, false, false, false, "unless-stopped", kExec},
      // "true" is a terminal switch only: the root stays read-only, /tmp small and noexec.
      {{{"ORVANE_DEVBOX", "true"}}, false, false, false, false, false, "unless-stopped", kNoExec},
      {{{"ORVANE_DEVBOX", "yes"}}, false, false, false, false, false, "unless-stopped", kNoExec},
      {{{"ORVANE_WRITABLE_ROOT", "1"}},
       false,
       true,
       false,
       false,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_WRITABLE_ROOT", "TRUE"}},
       false,
       true,
       false,
       false,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_WRITABLE_ROOT", "yes"}},
       false,
       false,
       false,
       false,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_NEED_EGRESS", "yes"}}, false, false, true, false, false, "no", kNoExec},
      {{{"ORVANE_NEED_EGRESS", "Yes"}}, false, false, true, false, false, "no", kNoExec},
      {{{"ORVANE_NEED_EGRESS", "on"}},
       false,
       false,
       false,
       false,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_NEED_EGRESS", "1"}, {"ORVANE_ALWAYS_ON", "1"}},
       false,
       false,
       true,
       true,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_NEED_EGRESS", "true"}, {"ORVANE_NO_IDLE_PAUSE", "TRUE"}},
       false,
       false,
       true,
       true,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_NO_IDLE_PAUSE", "0"}, {"ORVANE_ALWAYS_ON", "yes"}},
       false,
       false,
       false,
       true,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_NO_IDLE_PAUSE", "01"}},
       false,
       false,
       false,
       false,
       false,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_SHARED_MODEL_CACHE", "yes"}},
       false,
       false,
       false,
       false,
       true,
       "unless-stopped",
       kNoExec},
      {{{"ORVANE_SHARED_MODEL_CACHE", "2"}},
       false,
       false,
       false,
       false,
       false,
       "unless-stopped",
       kNoExec},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(isDevboxMode(c.env), c.devbox);
    EXPECT_EQ(wantWritableRoot(c.env), c.writable);
    EXPECT_EQ(containerReadonlyRootfs(c.env), !c.writable);
    EXPECT_EQ(wantContainerEgress(c.env), c.egress);
    EXPECT_EQ(wantNoIdlePause(c.env), c.no_idle);
    EXPECT_EQ(wantSharedModelCache(c.env), c.model_cache);
    // Egress alone turns the restart policy to "no". Adding ORVANE_ALWAYS_ON or
    // ORVANE_NO_IDLE_PAUSE brings "unless-stopped" back, so the policy depends on two switches
    // together and not on egress by itself.
    EXPECT_EQ(containerRestartPolicy(c.env), c.restart);
    EXPECT_EQ(containerTmpfs(c.env), (std::map<std::string, std::string>{{"/tmp", c.tmp}}));
  }
}

TEST(JobSwitchesTest, ParseByteSize) {
  struct Case {
    std::string text;
    // An empty optional means the text is not a size. Zero and negative numbers do parse, and it
    // is left to the caller to decide what they mean, as containerShmSizeBytes does.
    std::optional<std::int64_t> bytes;
  };
  // Units are powers of 1024 in either letter case, with an optional "i" and optional spaces, so
  // "3KI" is 3 * 1024 = 3072. A trailing "b" is refused. "8589934592g" is 2^33 * 2^30 = 2^63, one
  // more than a signed 64-bit integer can hold, so the multiplication needs its own overflow check
  // beside the one on the digits.
  const std::vector<Case> cases = {
      {"8g", 8LL << 30},
      {"8Gi", 8LL << 30},
      {" 8 G ", 8LL << 30},
      {"512m", 512LL << 20},
      {"512Mi", 512LL << 20},
      {"4k", 4096},
      {"3KI", 3072},
      {"1024", 1024},
      {"0", 0},
      {"-1m", -(1LL << 20)},
      {"+2k", 2048},
      {"8gb", std::nullopt},
      {"8 gib", std::nullopt},
      {"g", std::nullopt},
      {"", std::nullopt},
      {"1.5g", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"8589934592g", std::nullopt},  // overflows when multiplied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseByteSize(c.text), c.bytes);
  }
}

// A positive ORVANE_SHM_SIZE wins over the defaults. Zero or unreadable text counts as unset, and
// the size falls back to 4 GiB for a GPU or egress job and to 0 for others. A result of 0 means
// that no size is requested: the plain request further down has no ShmSize key at all.
TEST(JobSwitchesTest, ShmSize) {
  struct Case {
    JobEnv env;
    bool gpu;
    std::int64_t bytes;
  };
  // The LL suffix matters: 4 << 30 is 2^32 and would overflow a 32-bit int before being widened.
  const std::int64_t k4g = 4LL << 30;
  const std::vector<Case> cases = {
      {{}, false, 0},
      {{}, true, k4g},
      {{{"ORVANE_NEED_EGRESS", "1"}}, false, k4g},
      {{{"ORVANE_SHM_SIZE", "512m"}}, false, 512LL << 20},
      {{{"ORVANE_SHM_SIZE", "512m"}}, true, 512LL << 20},
      {{{"ORVANE_SHM_SIZE", "0"}}, false, 0},
      {{{"ORVANE_SHM_SIZE", "0"}}, true, k4g},
      {{{"ORVANE_SHM_SIZE", "lots"}, {"ORVANE_NEED_EGRESS", "yes"}}, false, k4g},
      {{{"ORVANE_SHM_SIZE", "-5g"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + (c.gpu ? " gpu" : ""));
    EXPECT_EQ(containerShmSizeBytes(c.env, c.gpu), c.bytes);
  }
}

TEST(JobSwitchesTest, ResolveContainerCommand) {
  const std::vector<std::string> job_cmd = {"python3", "serve.py"};
  // The variable holds a JSON array of strings, and white space around the array is accepted.
  const JobEnv env_cmd = {{"ORVANE_CONTAINER_CMD", R"( ["sh", "-c", "echo hi"] )"}};
  // A command in the job itself takes precedence; the variable is used when the job gives none, as
  // the next check shows.
  EXPECT_EQ(*resolveContainerCommand(job_cmd, env_cmd), job_cmd);
  EXPECT_EQ(*resolveContainerCommand({}, env_cmd),
            (std::vector<std::string>{"sh", "-c", "echo hi"}));
  // An unset, blank or JSON null variable is a success with an empty command, not an error. Such a
  // request carries no Cmd key, which leaves the image's own command in force.
  EXPECT_TRUE(resolveContainerCommand({}, {})->empty());
  EXPECT_TRUE(resolveContainerCommand({}, {{"ORVANE_CONTAINER_CMD", "  "}})->empty());
  EXPECT_TRUE(resolveContainerCommand({}, {{"ORVANE_CONTAINER_CMD", "null"}})->empty());
  // These fail for different reasons: plain shell text is not JSON, one array holds a number, one
  // value is an object, and one array is not closed. All share the same error prefix, so the
  // message names the variable at fault.
  for (const std::string bad : {"sh -c x", R"(["a", 1])", R"({"cmd":"x"})", "[\"a\""}) {
    SCOPED_TRACE(bad);
    auto r = resolveContainerCommand({}, {{"ORVANE_CONTAINER_CMD", bad}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("parse ORVANE_CONTAINER_CMD: "))
        << r.error().message();
  }
}

TEST(JobSwitchesTest, EnvFromListSplitsAtFirstEquals) {
  const JobEnv env = envFromList({"A=1", "B=x=y", "C", "A=2", "D="});
  // "B=x=y" keeps its second equals sign in the value, "C" without one gets an empty value, and
  // the later "A=2" replaces "A=1".
  EXPECT_EQ(env, (JobEnv{{"A", "2"}, {"B", "x=y"}, {"C", ""}, {"D", ""}}));
  EXPECT_TRUE(wantNoIdlePause(envFromList({"PATH=/bin", "ORVANE_ALWAYS_ON=1"})));
}

// ---------------------------------------------------------------------------------------------
// Names, labels, settings

TEST(ContainerNameTest, ReplacesEverythingButLettersDigitsUnderscoreDash) {
  // Replacement works on bytes, not characters: the two bytes of "é" become two dashes. The
  // mapping also loses information, as "a.b" and "a-b" give the same name, so a container's name
  // alone does not prove which job owns it; the orvane.job_id label does.
  EXPECT_EQ(containerName("job-42_A"), "orvane-job-job-42_A");
  EXPECT_EQ(containerName("a.b/c d"), "orvane-job-a-b-c-d");
  EXPECT_EQ(containerName("caf\xc3\xa9"), "orvane-job-caf--");
  EXPECT_EQ(containerName(""), "orvane-job-");
}

TEST(ContainerNameTest, AgentLabelsWinOverExtraLabels) {
  // The extra labels try to claim another job ID and lose. Ownership of a leftover container is
  // judged by this label, so caller-supplied labels must not be able to replace it.
  auto labels = containerLabels("j1", {{"orvane.job_id", "evil"}, {"run", "r1"}});
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"orvane.agent", "true"}, {"orvane.job_id", "j1"}, {"run", "r1"}}));
}

TEST(ContainerSettingsTest, NofileFromEnvironment) {
  auto env = [](std::optional<std::string> value) {
    return [value](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "ORVANE_CONTAINER_NOFILE") return value;
      return std::nullopt;
    };
  };
  EXPECT_EQ(containerSettingsFromEnvironment(env(std::nullopt))->nofile_limit, 65536);
  EXPECT_EQ(containerSettingsFromEnvironment(env(" "))->nofile_limit, 65536);
  EXPECT_EQ(containerSettingsFromEnvironment(env(" 20000 "))->nofile_limit, 20000);
  // A bad limit stops the settings from loading instead of falling back to 65536; the fallback is
  // for an unset or blank variable. "20000x" checks that the whole text has to be a number, not
  // just its beginning.
  for (const std::string bad : {"0", "-1", "lots", "20000x", "1e4"}) {
    SCOPED_TRACE(bad);
    auto r = containerSettingsFromEnvironment(env(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid ORVANE_CONTAINER_NOFILE \"" + bad + "\": want a positive integer");
  }
  // The default settings carry the other fixed limits.
  const ContainerSettings defaults;
  EXPECT_EQ(defaults.pids_limit, 2048);
  EXPECT_EQ(defaults.nproc_limit, 4096);
}

// ---------------------------------------------------------------------------------------------
// Data volumes

TEST(DataVolumeTest, CheckpointSourceJobId) {
  struct Case {
    std::string uri;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/checkpoints/job-a/bundle.tar.gz", "job-a"},
      {"https://peer.example/checkpoints/job-a/bundle.tar.gz?token=abc", "job-a"},
      {"http://127.0.0.1:4000/checkpoints/job.b_1/bundle.tar.gz", "job.b_1"},
      {"direct://http%3A%2F%2F127.0.0.1%3A4000%2Fcheckpoints%2Fjob-c%2Fbundle.tar.gz%3Ftoken%3Dx",
       "job-c"},
      // Not the agent's own shape.
      {"s3://bucket/checkpoints/job-a/other.tar.gz", std::nullopt},
      {"s3://bucket/x/checkpoints/job-a/bundle.tar.gz", std::nullopt},
      {"s3://bucket/checkpoints//bundle.tar.gz", std::nullopt},
      {"s3:///checkpoints/job-a/bundle.tar.gz", std::nullopt},
      {"https://h/checkpoints/job-a/sub/bundle.tar.gz", std::nullopt},
      {"https://h?x=/checkpoints/job-a/bundle.tar.gz", std::nullopt},
      // Source IDs that are not one safe name component.
      {"s3://bucket/checkpoints/../bundle.tar.gz", std::nullopt},
      {"https://h/checkpoints/..%2F..%2Fetc/bundle.tar.gz", std::nullopt},
      {"https://h/checkpoints/a%20b/bundle.tar.gz", std::nullopt},
      {"https://h/checkpoints/%zz/bundle.tar.gz", std::nullopt},
      // Schemes that never name a source job.
      {"orvane://checkpoints/job-a/bundle.tar.gz", std::nullopt},
      {"ftp://h/checkpoints/job-a/bundle.tar.gz", std::nullopt},
      {"S3://bucket/checkpoints/job-a/bundle.tar.gz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(checkpointSourceJobId(c.uri), c.id);
  }
}

TEST(DataVolumeTest, Mounts) {
  JobSpec spec;
  spec.job_id = "job-b";
  // The fields are type, source, target and volume labels. Without a checkpoint or a workspace
  // path the volume is named after the job itself.
  EXPECT_EQ(dataVolumeMounts(spec),
            (std::vector<Mount>{{"volume", "orvane-data-job-b", "/workspace", {}}}));

  // A restored job mounts the volume of the job its checkpoint came from, so job-b gets
  // orvane-data-job-a and finds the earlier data in place. The model cache is one volume with a
  // fixed name, whatever the job, mounted below the workspace and therefore listed after it.
  spec.checkpoint_uri = "s3://bucket/checkpoints/job-a/bundle.tar.gz";
  spec.env = {{"ORVANE_SHARED_MODEL_CACHE", "true"}};
  const std::map<std::string, std::string> labels = {{"run", "r1"}};
  EXPECT_EQ(dataVolumeMounts(spec, labels),
            (std::vector<Mount>{{"volume", "orvane-data-job-a", "/workspace", labels},
                                {"volume", "orvane-model-cache", "/workspace/models", labels}}));

  // The checkpoint URI is still set here, so this also shows that a host path takes precedence
  // over the predecessor's volume. The labels are passed in but do not appear, because they apply
  // to volumes and a bind mount has none.
  spec.workspace_host_path = "/srv/ws/job-b";
  spec.env.clear();
  EXPECT_EQ(dataVolumeMounts(spec, labels),
            (std::vector<Mount>{{"bind", "/srv/ws/job-b", "/workspace", {}}}));
}

// ---------------------------------------------------------------------------------------------
// The create request

TEST(WantsTtydTest, DevboxOrTerminalPort) {
  struct Case {
    JobEnv env;
    ExposedPortMap ports;
    bool wants;
  };
  // Here " TRUE " is enough, unlike for isDevboxMode, which accepts only "1" among the values
  // tested above. For ports the container side decides: 7681 as a key counts with or without
  // "/tcp", while 8000 mapped to host port 7681 does not.
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{{"ORVANE_DEVBOX", " TRUE "}}, {}, true},
      {{{"ORVANE_DEVBOX", "1"}}, {}, true},
      {{{"ORVANE_DEVBOX", "yes"}}, {}, false},
      {{}, {{"7681/tcp", ""}}, true},
      {{}, {{" 7681", "0"}}, true},
      {{}, {{"8000", "7681"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + ::testing::PrintToString(c.ports));
    JobSpec spec;
    spec.env = c.env;
    spec.exposed_ports = c.ports;
    EXPECT_EQ(wantsTtyd(spec), c.wants);
  }
}

// json::parse throws on malformed text, so a typo in an expected document fails the test that uses
// it. The object is returned by value and does not depend on the parsed temporary.
json::object parseObject(std::string_view text) { return json::parse(text).as_object(); }

// The hardened host configuration of a plain job on network "net-x" with default settings.
constexpr std::string_view kPlainHostConfig = R"({
  "NetworkMode": "net-x",
  "PortBindings": {},
  "Mounts": [{"Type": "volume", "Source": "orvane-data-job-1", "Target": "/workspace"}],
  "RestartPolicy": {"Name": "unless-stopped"},
  "PidsLimit": 2048,
  "SecurityOpt": ["no-new-privileges:true"],
  "CapDrop": ["ALL"],
  "CapAdd": ["CHOWN", "DAC_OVERRIDE", "SETGID", "SETUID"],
  "ReadonlyRootfs": true,
  "Tmpfs": {"/tmp": "rw,noexec,nosuid,size=1g"},
  "Dns": ["223.5.5.5", "8.8.8.8", "1.1.1.1"],
  "DnsOptions": ["ndots:1", "attempts:2", "timeout:3"],
  "Ulimits": [{"Name": "nofile", "Soft": 65536, "Hard": 65536},
              {"Name": "nproc", "Soft": 4096, "Hard": 4096}]
})";

// Env and ExposedPorts are present even when empty, whereas Cmd is absent without a command. The
// same holds for Memory, NanoCpus, ShmSize and DeviceRequests in the host part, which are missing
// when the job does not ask for them.
constexpr std::string_view kPlainConfig = R"({
  "Image": "sha256:1111",
  "Env": [],
  "ExposedPorts": {},
  "Labels": {"orvane.agent": "true", "orvane.job_id": "job-1"}
})";

// Patches replace whole top-level keys and do not merge into them, so a patch for Mounts or
// Ulimits has to repeat the entries that stay the same. Removal comes first, which means that a
// key both removed and patched ends with the patched value.
json::object patched(std::string_view base, std::string_view patch,
                     const std::vector<std::string>& remove) {
  json::object out = parseObject(base);
  for (const auto& key : remove) out.erase(key);
  if (!patch.empty()) {
    for (const auto& [k, v] : parseObject(patch)) out[k] = v;
  }
  return out;
}

TEST(CreateRequestTest, HostConfigTable) {
  // The defaults describe the plain job on "net-x", so each case sets just what it varies, and its
  // patches state the full effect on the request. A side effect that is not listed in a patch
  // fails the comparison.
  struct Case {
    std::string name;
    JobSpec spec;
    int gpu_index = 0;
    std::string network = "net-x";
    ContainerSettings settings;
    std::string host_patch;
    std::vector<std::string> host_remove;
    std::string config_patch;
  };
  auto base = [] {
    JobSpec s;
    s.job_id = "job-1";
    s.image = "sha256:1111";
    return s;
  };
  auto make = [&base](std::string name) {
    Case c;
    c.name = std::move(name);
    c.spec = base();
    return c;
  };
  std::vector<Case> cases;
  {
    Case c = make("plain");
    cases.push_back(c);
  }
  {
    Case c = make("limits");
    c.spec.memory_bytes = 268435456;
    // Docker counts CPU time in billionths of a CPU: 1.5 * 1,000,000,000 = 1,500,000,000.
    c.spec.cpus = 1.5;
    c.host_patch = R"({"Memory": 268435456, "NanoCpus": 1500000000})";
    cases.push_back(c);
  }
  {
    Case c = make("gpu job on a verified GPU");
    // The device ID comes from the index passed to the builder, not from the count: gpu_count is
    // 2, yet the one device "1" is requested. The 4 GiB ShmSize follows from the GPU without any
    // environment variable.
    c.gpu_index = 1;
    c.spec.use_gpu = true;
    c.spec.gpu_available = true;
    c.spec.gpu_count = 2;
    c.host_patch = R"({"ShmSize": 4294967296,
      "DeviceRequests": [{"Driver": "nvidia", "DeviceIDs": ["1"], "Capabilities": [["gpu"]]}]})";
    cases.push_back(c);
  }
  {
    Case c = make("gpu job without a verified GPU gets none");
    // gpu_available stays false, and the empty patch means that the request equals the plain one:
    // no device and no enlarged shared memory either.
    c.spec.use_gpu = true;
    c.spec.gpu_count = 1;
    cases.push_back(c);
  }
  {
    Case c = make("devbox");
    c.spec.env = {{"ORVANE_DEVBOX", "1"}};
    // Port 7681 is exposed but gets no host binding, while 8888 is published on loopback as usual.
    // The terminal port therefore appears in ExposedPorts and is missing from PortBindings.
    c.spec.exposed_ports = {{"7681", ""}, {"8888", "8888"}};
    c.host_patch = R"({"ReadonlyRootfs": false, "Tmpfs": {"/tmp": "rw,exec,nosuid,size=4g"},
      "PortBindings": {"8888/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8888"}]}})";
    c.config_patch = R"({"Env": ["ORVANE_DEVBOX=1"],
      "ExposedPorts": {"7681/tcp": {}, "8888/tcp": {}}})";
    cases.push_back(c);
  }
  {
    Case c = make("devbox=true: terminal without the development settings");
    c.spec.env = {{"ORVANE_DEVBOX", "true"}};
    // Naming a host port for 7681 changes nothing: it still gets no binding. The host part has no
    // patch, so the root stays read-only and /tmp stays noexec.
    c.spec.exposed_ports = {{"7681/tcp", "7681"}};
    c.config_patch = R"({"Env": ["ORVANE_DEVBOX=true"], "ExposedPorts": {"7681/tcp": {}}})";
    cases.push_back(c);
  }
  {
    Case c = make("writable root");
    c.spec.env = {{"ORVANE_WRITABLE_ROOT", "true"}};
    c.host_patch = R"({"ReadonlyRootfs": false})";
    c.config_patch = R"({"Env": ["ORVANE_WRITABLE_ROOT=true"]})";
    cases.push_back(c);
  }
  {
    Case c = make("egress");
    c.network = "bridge";
    c.spec.env = {{"ORVANE_NEED_EGRESS", "yes"}};
    c.host_patch = R"({"NetworkMode": "bridge", "RestartPolicy": {"Name": "no"},
      "ShmSize": 4294967296})";
    c.config_patch = R"({"Env": ["ORVANE_NEED_EGRESS=yes"]})";
    cases.push_back(c);
  }
  {
    Case c = make("egress, always on");
    c.network = "bridge";
    // The variables are given with ORVANE_NEED_EGRESS first and are expected with ORVANE_ALWAYS_ON
    // first, so the Env list must come out in key order. The patch leaves out RestartPolicy
    // because the always-on switch keeps the baseline "unless-stopped".
    c.spec.env = {{"ORVANE_NEED_EGRESS", "yes"}, {"ORVANE_ALWAYS_ON", "1"}};
    c.host_patch = R"({"NetworkMode": "bridge", "ShmSize": 4294967296})";
    c.config_patch = R"({"Env": ["ORVANE_ALWAYS_ON=1", "ORVANE_NEED_EGRESS=yes"]})";
    cases.push_back(c);
  }
  {
    Case c = make("shm size");
    c.spec.env = {{"ORVANE_SHM_SIZE", "512m"}};
    c.host_patch = R"({"ShmSize": 536870912})";
    c.config_patch = R"({"Env": ["ORVANE_SHM_SIZE=512m"]})";
    cases.push_back(c);
  }
  {
    Case c = make("command override");
    c.spec.env = {{"ORVANE_CONTAINER_CMD", R"(["python3","-m","http.server"])"}};
    // The builder takes the command from the spec, so the variable is resolved beforehand. It
    // still reaches the container's Env unchanged, with its quotes escaped in the expected JSON.
    c.spec.command = *resolveContainerCommand({}, c.spec.env);
    c.config_patch = R"({"Cmd": ["python3", "-m", "http.server"],
      "Env": ["ORVANE_CONTAINER_CMD=[\"python3\",\"-m\",\"http.server\"]"]})";
    cases.push_back(c);
  }
  {
    Case c = make("exposed ports on loopback only");
    c.spec.exposed_ports = {{"8000", ""}, {"11434/TCP", "0.0.0.0:11434"}};
    c.host_patch = R"({"PortBindings": {
      "8000/tcp": [{"HostIp": "127.0.0.1", "HostPort": "0"}],
      "11434/tcp": [{"HostIp": "127.0.0.1", "HostPort": "11434"}]}})";
    c.config_patch = R"({"ExposedPorts": {"8000/tcp": {}, "11434/tcp": {}}})";
    cases.push_back(c);
  }
  {
    Case c = make("workspace bind and shared model cache");
    c.spec.workspace_host_path = "/srv/ws/job-1";
    c.spec.env = {{"ORVANE_SHARED_MODEL_CACHE", "1"}};
    c.host_patch = R"({"Mounts": [
      {"Type": "bind", "Source": "/srv/ws/job-1", "Target": "/workspace"},
      {"Type": "volume", "Source": "orvane-model-cache", "Target": "/workspace/models"}]})";
    c.config_patch = R"({"Env": ["ORVANE_SHARED_MODEL_CACHE=1"]})";
    cases.push_back(c);
  }
  {
    Case c = make("restored job keeps its predecessor's volume");
    c.spec.checkpoint_uri = "s3://ckpt/checkpoints/job-a/bundle.tar.gz";
    c.host_patch = R"({"Mounts": [
      {"Type": "volume", "Source": "orvane-data-job-a", "Target": "/workspace"}]})";
    cases.push_back(c);
  }
  {
    Case c = make("settings: nofile and extra labels");
    c.settings.nofile_limit = 20000;
    // The label clash ends differently in two places: the volume carries "orvane.agent": "false"
    // exactly as given, while on the container the agent's own "true" wins. Code that looks for
    // agent containers by label is unaffected by the extra labels.
    c.settings.extra_labels = {{"test.run", "r1"}, {"orvane.agent", "false"}};
    c.host_patch = R"({
      "Mounts": [{"Type": "volume", "Source": "orvane-data-job-1", "Target": "/workspace",
                  "VolumeOptions": {"Labels": {"test.run": "r1", "orvane.agent": "false"}}}],
      "Ulimits": [{"Name": "nofile", "Soft": 20000, "Hard": 20000},
                  {"Name": "nproc", "Soft": 4096, "Hard": 4096}]})";
    c.config_patch = R"({"Labels": {"orvane.agent": "true", "orvane.job_id": "job-1",
                                    "test.run": "r1"}})";
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port planning is a separate step that can fail, so its result is asserted before the
    // dereference below. wantsTtyd tells it whether 7681 is the terminal port.
    auto ports = netpolicy::planPublishedPorts(c.spec.exposed_ports, wantsTtyd(c.spec));
    ASSERT_TRUE(ports) << ports.error().message();
    const engine::CreateContainerRequest req =
        buildContainerCreateRequest(c.spec, c.gpu_index, c.network, *ports, c.settings);
    EXPECT_EQ(req.name, "orvane-job-job-1");
    // The network travels in HostConfig.NetworkMode, so the separate networking section stays
    // empty.
    EXPECT_TRUE(req.networking_config.empty());
    EXPECT_TRUE(req.platform.empty());
    const json::object want_host = patched(kPlainHostConfig, c.host_patch, c.host_remove);
    const json::object want_config = patched(kPlainConfig, c.config_patch, {});
    // JSON objects compare without regard to key order, but arrays compare in order, so
    // capabilities, DNS servers and mounts must match the expected sequence. The serialized texts
    // are there because a plain mismatch would be hard to read.
    EXPECT_EQ(req.host_config, want_host)
        << "got  " << json::serialize(req.host_config) << "\nwant " << json::serialize(want_host);
    EXPECT_EQ(req.config, want_config)
        << "got  " << json::serialize(req.config) << "\nwant " << json::serialize(want_config);
  }
}

// ---------------------------------------------------------------------------------------------
// createContainer's checks that come before any engine object is made. The client points at a
// socket that does not exist, so every engine call fails at once; the texts show which step
// refused the job.

class CreateContainerChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs apart, and a tree left under the same name
    // is cleared first. The directory itself is not created here; the last step of
    // StepsRefuseInOrder relies on that when it checks that createContainer made the workspace.
    root_ = std::filesystem::temp_directory_path() /
            ("spec-create-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    env_.set(root_.string());
    engine::ClientOptions opts;
    opts.host = "unix://" + (root_ / "no-engine.sock").string();
    // Creating a client does not contact the engine: it succeeds although nothing listens on the
    // socket path, and the failure shows up at the first call.
    auto client = engine::Client::create(opts);
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The settings and the managed network name are named locals so that they live until runBlocking
  // has returned the result.
  core::Result<std::string> create(const JobSpec& spec) {
    ContainerSettings settings;
    std::string managed(kTenantNetworkName);
    return core::runBlocking(createContainer(ctx_, client_, spec, 0, settings, managed));
  }

  std::filesystem::path root_;
  agent::testing::ScopedEnv env_{"ORVANE_WORKSPACE_ROOT", std::nullopt};
  core::Context ctx_;
  std::shared_ptr<engine::Client> client_;
};

TEST_F(CreateContainerChecksTest, RefusesUnsafeJobIds) {
  // Besides path tricks and spaces, the list has an ID of 129 characters, which is already too
  // long. The job ID becomes part of container, volume and network names, so it is checked before
  // anything else is built from it.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../etc", "a/b", "a b", std::string(129, 'x')}) {
    SCOPED_TRACE(id);
    JobSpec spec;
    spec.job_id = id;
    spec.image = "img";
    auto r = create(spec);
    ASSERT_FALSE(r);
    // Quoting keeps the message readable for awkward IDs: the empty one is shown as a pair of
    // quotes.
    EXPECT_EQ(r.error().message(), "invalid job id " + core::quote(id));
  }
}

TEST_F(CreateContainerChecksTest, StepsRefuseInOrder) {
  JobSpec spec;
  spec.job_id = "job-1";
  spec.image = "img";
  {
    SCOPED_TRACE("the port policy refuses before any network is made");
    JobSpec s = spec;
    s.exposed_ports = {{"22", ""}};
    // The job breaks two rules at once, a blocked port and a foreign network mode. The port
    // message coming back is what proves the order of the two checks.
    s.network_mode = "host";
    auto r = create(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tenant port 22 blocked (ssh)");
  }
  {
    SCOPED_TRACE("a foreign network mode is refused before any network is made");
    JobSpec s = spec;
    s.network_mode = "host";
    auto r = create(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "network_mode \"host\" forbidden for tenant container; only managed internal "
              "network \"orvane-tenant\" is allowed");
  }
  {
    SCOPED_TRACE("a job without egress needs its own network from the engine");
    // This spec passes the port and network mode checks, and its first engine call is the listing
    // of networks. The missing socket makes that call fail, and the prefix shows where.
    auto r = create(spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("list isolated job network: "))
        << r.error().message();
  }
  {
    SCOPED_TRACE("an egress job's workspace path is checked before the engine creates anything");
    JobSpec s = spec;
    // Egress jobs skip the per-job network and its engine calls. Without this switch the attempt
    // would end at the network listing, as in the step above, and the path check would not be
    // reached.
    s.env = {{"ORVANE_NEED_EGRESS", "1"}};
    s.workspace_host_path = "/etc";
    auto r = create(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "workspace_host_path rejected: bind path \"/etc\" is outside managed workspace "
              "root " +
                  core::quote(root_.string()));
  }
  {
    SCOPED_TRACE("an accepted workspace is created, then the engine is asked");
    JobSpec s = spec;
    s.env = {{"ORVANE_NEED_EGRESS", "1"}};
    s.workspace_host_path = (root_ / "job-1").string();
    auto r = create(s);
    ASSERT_FALSE(r);
    // The I/O error comes from the engine call after the path check. The directory remains
    // although the creation failed, so a failed attempt can leave an empty workspace behind.
    EXPECT_EQ(r.error().code(), core::Errc::kIo) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "job-1"));
  }
}

// ---------------------------------------------------------------------------------------------
// Against the real engine.

// One HTTP/1.0 GET to 127.0.0.1:port; the whole answer, or empty when nothing answered.
std::string loopbackGet(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  // Limits each read to two seconds, so a server that accepts and then stays silent ends the loop
  // with an error. Whatever had arrived by then is still returned.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // The request is short enough to go out in a single write; a partial write is treated like a
    // failed connection and gives an empty answer.
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // HTTP/1.0 has the server close the connection after its answer, so the end of the stream
      // marks the end of the response and no length needs parsing.
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

class EngineIntegrationContainerSpec : public spec_test::EngineFixture {
 protected:
  // The limit of 20000 differs from the default of 65536, so reading it back from the engine
  // proves that the setting travelled all the way. The fixture's labels go onto the containers and
  // volumes made here.
  ContainerSettings settings() {
    auto s = containerSettingsFromEnvironment([](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "ORVANE_CONTAINER_NOFILE") return "20000";
      return std::nullopt;
    });
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and the defaults are used in its place.
    EXPECT_TRUE(s);
    ContainerSettings out = s ? *s : ContainerSettings{};
    out.extra_labels = labels_;
    return out;
  }

  core::Result<std::string> create(const JobSpec& spec) {
    const ContainerSettings cs = settings();
    const core::Context ctx = callCtx();
    std::string managed(kTenantNetworkName);
    return core::runBlocking(createContainer(ctx, client_, spec, 0, cs, managed));
  }
};

// Removes an optional "CAP_" prefix so that both spellings of a capability compare equal, and uses
// a set so that the order does not matter. A JSON null gives an empty set.
std::set<std::string> capNames(const json::value& v) {
  std::set<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    std::string name(item.as_string());
    if (name.starts_with("CAP_")) name = name.substr(4);
    out.insert(name);
  }
  return out;
}

TEST_F(EngineIntegrationContainerSpec, HardenedHostConfigReadBack) {
  JobSpec spec;
  spec.job_id = jobId("hard");
  spec.image = spec_test::kTestImage;
  spec.memory_bytes = 64LL << 20;
  spec.cpus = 0.5;
  spec.exposed_ports = {{"8000", ""}};
  spec.env = {{"ORVANE_SHM_SIZE", "32m"}, {"ORVANE_NO_IDLE_PAUSE", "1"}};
  // The script prints the process's own view of its limits, then "ready", and finally turns into
  // the web server through exec. Since "ready" comes last and depends on writing to /tmp, seeing
  // it means that the earlier lines are in the log and that the tmpfs is writable. The page is
  // served from /tmp because the root is read-only.
  spec.command = {"sh", "-c",
                  "grep -E '^(CapEff|NoNewPrivs)' /proc/self/status; echo nofile=$(ulimit -n); "
                  "touch /probe 2>/dev/null && echo root=writable || echo root=readonly; "
                  "mkdir -p /tmp/w && echo hello-hardened > /tmp/w/index.html && echo ready; "
                  "exec httpd -f -p 8000 -h /tmp/w"};
  auto id = create(spec);
  ASSERT_TRUE(id) << id.error().message();
  const core::Context ctx = callCtx();
  auto started = core::runBlocking(client_->containerStart(ctx, *id));
  ASSERT_TRUE(started) << started.error().message();

  // What the tenant's processes actually get.
  const std::string out = waitForLogs(*id, "ready");
  // The mask c3 is binary 1100 0011, bits 0, 1, 6 and 7: CHOWN, DAC_OVERRIDE, SETGID and SETUID.
  // Any further capability would set another bit and change the text.
  EXPECT_NE(out.find("CapEff:\t00000000000000c3"), std::string::npos) << out;  // 4 caps only
  EXPECT_NE(out.find("NoNewPrivs:\t1"), std::string::npos) << out;
  EXPECT_NE(out.find("nofile=20000"), std::string::npos) << out;
  EXPECT_NE(out.find("root=readonly"), std::string::npos) << out;

  // What the engine recorded.
  auto info = core::runBlocking(client_->containerInspect(ctx, *id));
  ASSERT_TRUE(info) << info.error().message();
  // These are references into info, which has to stay alive for as long as they are used.
  const json::object& raw = info->raw.as_object();
  const json::object& hc = raw.at("HostConfig").as_object();
  EXPECT_EQ(capNames(hc.at("CapDrop")), (std::set<std::string>{"ALL"}));
  EXPECT_EQ(capNames(hc.at("CapAdd")),
            (std::set<std::string>{"CHOWN", "DAC_OVERRIDE", "SETGID", "SETUID"}));
  EXPECT_EQ(hc.at("SecurityOpt"), json::parse(R"(["no-new-privileges:true"])"));
  EXPECT_EQ(hc.at("ReadonlyRootfs"), json::value(true));
  EXPECT_EQ(hc.at("PidsLimit").to_number<std::int64_t>(), 2048);
  EXPECT_EQ(hc.at("Memory").to_number<std::int64_t>(), 64LL << 20);
  EXPECT_EQ(hc.at("NanoCpus").to_number<std::int64_t>(), 500000000);
  EXPECT_EQ(hc.at("ShmSize").to_number<std::int64_t>(), 32LL << 20);
  EXPECT_EQ(hc.at("Ulimits"), json::parse(R"([{"Name":"nofile","Soft":20000,"Hard":20000},
                                              {"Name":"nproc","Soft":4096,"Hard":4096}])"));
  EXPECT_EQ(hc.at("Tmpfs"), json::parse(R"({"/tmp":"rw,noexec,nosuid,size=1g"})"));
  EXPECT_EQ(hc.at("RestartPolicy").at("Name"), json::value("unless-stopped"));
  // The container joins the network derived from its own job ID, not the shared managed name that
  // create() passes in.
  EXPECT_EQ(hc.at("NetworkMode"), json::value(tenantJobNetworkName(spec.job_id)));
  const json::array& bindings = hc.at("PortBindings").at("8000/tcp").as_array();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].at("HostIp"), json::value("127.0.0.1"));

  ASSERT_TRUE(info->config);
  EXPECT_EQ(info->config->labels.at("orvane.agent"), "true");
  EXPECT_EQ(info->config->labels.at("orvane.job_id"), spec.job_id);
  ASSERT_EQ(info->mounts.size(), 1u);
  EXPECT_EQ(info->mounts[0].type, "volume");
  EXPECT_EQ(info->mounts[0].name, "orvane-data-" + spec.job_id);
  EXPECT_EQ(info->mounts[0].destination, "/workspace");

  // Published on loopback only, on an engine-chosen port that answers at once.
  int port = 0;
  // The host port was left open in the spec, so the number has to be read from the engine's
  // answer. If nothing was published, port stays 0 and the assertion after the loop stops the
  // test.
  for (const auto& mapping : info->ports) {
    if (mapping.container_port != "8000/tcp") continue;
    for (const auto& b : mapping.bindings) {
      EXPECT_EQ(b.host_ip, "127.0.0.1");
      port = std::stoi(b.host_port);
    }
  }
  ASSERT_GT(port, 0);
  std::string answer;
  // "ready" is printed before httpd starts, so the first connections may be refused. The loop
  // retries until the page arrives; the deadline is checked between attempts, so one slow read can
  // run past it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answer.find("hello-hardened") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    answer = loopbackGet(port);
  }
  EXPECT_NE(answer.find("hello-hardened"), std::string::npos) << answer;
}

TEST_F(EngineIntegrationContainerSpec, LeftoverContainerRemovedOnlyWhenStoppedAndOwned) {
  JobSpec spec;
  spec.job_id = jobId("left");
  spec.image = spec_test::kTestImage;
  spec.command = {"sleep", "60"};
  const core::Context ctx = callCtx();

  // A created-but-never-started container of the same job is a leftover: replaced.
  auto first = create(spec);
  ASSERT_TRUE(first) << first.error().message();
  // Both attempts use the same container name, which the engine allows only once. The second can
  // succeed only because the first container is removed before it, and the new ID confirms that it
  // is not the old container handed back.
  auto second = create(spec);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  auto gone = core::runBlocking(client_->containerInspect(ctx, *first));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), core::Errc::kNotFound);

  // A running container of the job is never touched: creation fails on the name.
  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, *second)));
  // The container differs from the leftover above just in that it runs. The engine's name conflict
  // is passed on to the caller, and the inspection below confirms that the running container
  // survived.
  auto clash = create(spec);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code(), core::Errc::kConflict) << clash.error().message();
  auto still = core::runBlocking(client_->containerInspect(ctx, *second));
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->state.running);

  // A stopped container with the job's name but another job's label is left alone ("a.b" and
  // "a-b" share a container name), and the network made for the failed attempt is removed.
  JobSpec other = spec;
  // The dot becomes a dash in the container name, so this job collides with the one labelled
  // "dot-job" below although their IDs differ.
  other.job_id = jobId("dot.job");
  engine::CreateContainerRequest foreign;
  // The obstacle is created directly through the client, since createContainer would label it with
  // the ID that its name was made from. It has the right name, is stopped and is marked as the
  // agent's, so the differing orvane.job_id is the one thing that protects it.
  foreign.name = containerName(other.job_id);
  foreign.config = json::parse(R"({"Image":"tb-busybox:1","Cmd":["sleep","60"]})").as_object();
  json::object labels;
  for (const auto& [k, v] : labels_) labels[k] = v;
  labels["orvane.agent"] = "true";
  labels["orvane.job_id"] = jobId("dot-job");
  foreign.config["Labels"] = labels;
  // Without a network of its own the foreign container cannot blur the check below, which expects
  // no job network to remain.
  foreign.host_config["NetworkMode"] = "none";
  auto foreign_id = core::runBlocking(client_->containerCreate(ctx, foreign));
  ASSERT_TRUE(foreign_id) << foreign_id.error().message();
  auto refused = create(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), core::Errc::kConflict) << refused.error().message();
  auto kept = core::runBlocking(client_->containerInspect(ctx, foreign_id->id));
  EXPECT_TRUE(kept) << "the other job's container was removed";
  auto net = core::runBlocking(client_->networkInspect(ctx, tenantJobNetworkName(other.job_id)));
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().code(), core::Errc::kNotFound);
}

TEST_F(EngineIntegrationContainerSpec, WorkspaceBindMountAndRefusal) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/spec-it-ws-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path base(tmpl);
  // A failed ASSERT returns from the test at once; the destructor removes the temporary tree on
  // that path as well.
  struct RemoveTree {
    std::filesystem::path path;
    ~RemoveTree() { std::filesystem::remove_all(path); }
  } cleanup{base};
  agent::testing::ScopedEnv root_env("ORVANE_WORKSPACE_ROOT", (base / "ws").string());
  const core::Context ctx = callCtx();

  // Refused: the job network ensured for it is removed again and no container is left.
  JobSpec bad;
  bad.job_id = jobId("ws-bad");
  bad.image = spec_test::kTestImage;
  // A sibling of the managed root "ws", so the path shares the parent directory but lies outside
  // the root.
  bad.workspace_host_path = (base / "elsewhere").string();
  auto refused = create(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("workspace_host_path rejected: bind path "))
      << refused.error().message();
  auto net = core::runBlocking(client_->networkInspect(ctx, tenantJobNetworkName(bad.job_id)));
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().code(), core::Errc::kNotFound);
  // The attempt returned no container ID, so the lookup goes by the name the container would have
  // had.
  auto none = core::runBlocking(client_->containerInspect(ctx, containerName(bad.job_id)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), core::Errc::kNotFound);

  // Accepted: created owner-only and bind-mounted on /workspace; the tenant writes through it.
  JobSpec good;
  good.job_id = jobId("ws-good");
  good.image = spec_test::kTestImage;
  good.workspace_host_path = (base / "ws" / good.job_id).string();
  good.command = {"sh", "-c", "echo from-tenant > /workspace/out.txt && echo done"};
  auto id = create(good);
  ASSERT_TRUE(id) << id.error().message();
  auto info = core::runBlocking(client_->containerInspect(ctx, *id));
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->mounts.size(), 1u);
  EXPECT_EQ(info->mounts[0].type, "bind");
  // The engine is given the resolved path. Comparing with the canonical root keeps the test right
  // on hosts where /tmp is itself a symbolic link.
  EXPECT_EQ(info->mounts[0].source,
            std::filesystem::canonical(base / "ws").string() + "/" + good.job_id);
  EXPECT_EQ(info->mounts[0].destination, "/workspace");
  ASSERT_TRUE(core::runBlocking(client_->containerStart(ctx, *id)));
  // "done" is printed only after the write succeeded, so the file can be read on the host from
  // here on.
  waitForLogs(*id, "done");
  std::ifstream written(base / "ws" / good.job_id / "out.txt");
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, "from-tenant");
  // The container goes before the test ends, because the cleanup object then deletes the directory
  // that is bind-mounted into it.
  auto removed = core::runBlocking(client_->containerRemove(ctx, *id, true, true));
  EXPECT_TRUE(removed);
}

TEST_F(EngineIntegrationContainerSpec, GpuJobRequestIsAcceptedByTheEngine) {
  JobSpec spec;
  spec.job_id = jobId("gpu");
  spec.image = spec_test::kTestImage;
  spec.use_gpu = true;
  spec.gpu_available = true;
  spec.gpu_count = 2;
  const ContainerSettings cs = settings();
  const core::Context ctx = callCtx();
  std::string managed(kTenantNetworkName);
  // Whatever runtimes the engine was started with: a refused create is a failure here.
  auto id = core::runBlocking(createContainer(ctx, client_, spec, 1, cs, managed));
  // Creation has to succeed even without a GPU, because the device request is just recorded at
  // this point and is acted on at start.
  ASSERT_TRUE(id) << id.error().message();
  auto info = core::runBlocking(client_->containerInspect(ctx, *id));
  ASSERT_TRUE(info && info->host_config);
  // The engine's default runtime, never one named after the GPU maker.
  EXPECT_NE(info->host_config->runtime, "nvidia");
  EXPECT_FALSE(info->host_config->runtime.empty());
  ASSERT_EQ(info->host_config->device_requests.size(), 1u);
  const engine::DeviceRequest& dr = info->host_config->device_requests[0];
  EXPECT_EQ(dr.driver, "nvidia");
  // As in the request table, the index 1 passed to createContainer picks the device, and a
  // gpu_count of 2 does not add a second one.
  EXPECT_EQ(dr.device_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(dr.capabilities, (std::vector<std::vector<std::string>>{{"gpu"}}));
  EXPECT_EQ(info->raw.at("HostConfig").at("ShmSize").to_number<std::int64_t>(), 4LL << 30);

  // Starting hands the device over through the engine's NVIDIA device driver. A host without
  // one (as here) refuses the start for that reason and no other; a GPU host starts it.
  auto started = core::runBlocking(client_->containerStart(ctx, *id));
  // Both outcomes are accepted: a successful start needs no further check, while a refusal has to
  // name the missing device driver.
  if (!started) {
    EXPECT_THAT(started.error().message(),
                ::testing::HasSubstr(R"(could not select device driver "nvidia")"));
    EXPECT_THAT(started.error().message(), ::testing::Not(::testing::HasSubstr("runtime")));
  }
}

}  // namespace
}  // namespace agent::docker
