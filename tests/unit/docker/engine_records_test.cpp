/*
 * Parses literal engine answers with Boost.JSON and checks the records the decode functions build
 * from them. Most decoders take the parsed value and return a record directly, with absent or
 * mistyped members left at their defaults. decodePathStat instead starts from base64 text, so it
 * returns a result that can fail. Numbers outside the int64 range are held at its ends.
 */
#include "docker/engine/records_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/encoding.hpp"

namespace agent::docker::engine {
namespace {

namespace json = boost::json;

// Trimmed from an engine 20.10 inspect answer; the network map lists "zeta" before "alpha" to
// show that the engine's order is kept.
const char* kInspect = R"({
  "Id": "c0ffee", "Created": "2026-01-02T03:04:05.123Z", "Name": "/orvane-job-1",
  "Image": "sha256:abc",
  "State": {"Status": "paused", "Running": true, "Paused": true, "Restarting": false,
            "OOMKilled": true, "Dead": false, "Pid": 4242, "ExitCode": 137, "Error": "",
            "StartedAt": "2026-01-02T03:04:06Z", "FinishedAt": "0001-01-01T00:00:00Z"},
  "HostConfig": {"NetworkMode": "orvane-job-0011", "Runtime": "nvidia", "ReadonlyRootfs": true,
                 "PortBindings": {"8000/tcp": [{"HostIp": "127.0.0.1", "HostPort": ""}]},
                 "DeviceRequests": [{"Driver": "", "Count": 0, "DeviceIDs": ["1"],
                                     "Capabilities": [["gpu"]], "Options": {}}]},
  "Mounts": [{"Type": "volume", "Name": "orvane-data-1", "Source": "/var/lib/docker/volumes/x",
              "Destination": "/workspace", "Driver": "local", "Mode": "z", "RW": true}],
  "Config": {"Image": "sha256:abc", "Cmd": ["sleep", "30"], "Env": ["A=1", "ORVANE_ALWAYS_ON=1"],
             "Labels": {"orvane.agent": "true", "orvane.job_id": "j1"}, "Tty": false,
             "ExposedPorts": {"7681/tcp": {}, "8000/tcp": {}}},
  "NetworkSettings": {
    "Ports": {"7681/tcp": null, "8000/tcp": [{"HostIp": "127.0.0.1", "HostPort": "49153"}]},
    "Networks": {"zeta": {"NetworkID": "n1", "EndpointID": "e1", "IPAddress": ""},
                 "alpha": {"NetworkID": "n2", "IPAddress": "172.18.0.2", "Gateway": "172.18.0.1"}}}
})";

TEST(EngineRecords, DecodesContainerInspect) {
  auto c = decodeContainerInspect(json::parse(kInspect));
  EXPECT_EQ(c.id, "c0ffee");
  // The engine's leading slash is kept, so code that compares names has to allow for it.
  EXPECT_EQ(c.name, "/orvane-job-1");
  EXPECT_EQ(c.state.status, "paused");
  EXPECT_TRUE(c.state.running);
  EXPECT_TRUE(c.state.paused);
  EXPECT_TRUE(c.state.oom_killed);
  EXPECT_EQ(c.state.pid, 4242);
  EXPECT_EQ(c.state.exit_code, 137);
  // config and host_config are optional; the ASSERT stops the test before an empty one is
  // dereferenced below.
  ASSERT_TRUE(c.config.has_value());
  EXPECT_EQ(c.config->env, (std::vector<std::string>{"A=1", "ORVANE_ALWAYS_ON=1"}));
  EXPECT_EQ(c.config->labels.at("orvane.job_id"), "j1");
  // The ports are the keys of the ExposedPorts object; their values are empty objects and carry
  // nothing.
  EXPECT_EQ(c.config->exposed_ports, (std::vector<std::string>{"7681/tcp", "8000/tcp"}));
  ASSERT_TRUE(c.host_config.has_value());
  EXPECT_EQ(c.host_config->network_mode, "orvane-job-0011");
  EXPECT_EQ(c.host_config->runtime, "nvidia");
  ASSERT_EQ(c.host_config->device_requests.size(), 1u);
  EXPECT_EQ(c.host_config->device_requests[0].device_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(c.host_config->device_requests[0].capabilities,
            (std::vector<std::vector<std::string>>{{"gpu"}}));
  // These come from NetworkSettings.Ports, not from HostConfig.PortBindings: only the former lists
  // 7681/tcp and the assigned host port 49153. A null value still gives an entry, with no
  // bindings, so an exposed but unpublished port stays visible.
  ASSERT_EQ(c.ports.size(), 2u);
  EXPECT_EQ(c.ports[0].container_port, "7681/tcp");
  EXPECT_TRUE(c.ports[0].bindings.empty());
  ASSERT_EQ(c.ports[1].bindings.size(), 1u);
  EXPECT_EQ(c.ports[1].bindings[0].host_port, "49153");
  ASSERT_EQ(c.networks.size(), 2u);
  EXPECT_EQ(c.networks[0].network, "zeta");
  EXPECT_EQ(c.networks[1].network, "alpha");
  EXPECT_EQ(c.networks[1].ip_address, "172.18.0.2");
  ASSERT_EQ(c.mounts.size(), 1u);
  EXPECT_EQ(c.mounts[0].name, "orvane-data-1");
  EXPECT_EQ(c.mounts[0].destination, "/workspace");
  EXPECT_TRUE(c.mounts[0].rw);
  // The parsed document is kept next to the decoded fields.
  EXPECT_TRUE(c.raw.is_object());
}

TEST(EngineRecords, MissingOrOddMembersKeepDefaults) {
  // The Pid is a string here and is not converted: "12" gives 0, not 12. A null Config counts the
  // same as the absent HostConfig.
  auto c = decodeContainerInspect(json::parse(R"({"Id":"x","State":{"Pid":"12"},"Config":null})"));
  EXPECT_EQ(c.id, "x");
  EXPECT_EQ(c.state.pid, 0);
  EXPECT_FALSE(c.config.has_value());
  EXPECT_FALSE(c.host_config.has_value());
  // Even a top-level value of the wrong kind gives a default record instead of an exception, so a
  // caller has to check the id to notice it.
  auto none = decodeContainerInspect(json::parse("[]"));
  EXPECT_TRUE(none.id.empty());

  // A null exit code stays empty, so a command that is still running cannot be mistaken for one
  // that ended with 0.
  auto running = decodeExecInspect(json::parse(R"({"ID":"e","Running":true,"ExitCode":null})"));
  EXPECT_TRUE(running.running);
  EXPECT_FALSE(running.exit_code.has_value());
  auto done = decodeExecInspect(json::parse(R"({"ID":"e","Running":false,"ExitCode":3,"Pid":9})"));
  EXPECT_EQ(done.exit_code, 3);

  // The error text is nested in Error.Message; a null Error reads as no error.
  auto w = decodeWaitResult(json::parse(R"({"Error":null,"StatusCode":7})"));
  EXPECT_EQ(w.status_code, 7);
  EXPECT_TRUE(w.error.empty());
  w = decodeWaitResult(json::parse(R"({"Error":{"Message":"boom"},"StatusCode":-1})"));
  EXPECT_EQ(w.error, "boom");
  EXPECT_EQ(w.status_code, -1);
}

// Numbers are read as integers whatever their JSON form; one outside the int64 range is held
// at its end instead of being converted (undefined for a double) or wrapped.
TEST(EngineRecords, OutOfRangeNumbersAreHeldAtTheInt64Ends) {
  struct Case {
    std::string size;
    std::int64_t want;
  };
  // 9223372036854775808.0 is 2^63, one past INT64_MAX. INT64_MAX itself rounds to 2^63 as a
  // double, so a plain "greater than" check would let this value through. The negative twin is
  // exactly INT64_MIN and fits. 18446744073709551615 is parsed as an unsigned integer, and a bare
  // cast would make it -1. Fractions are cut toward zero: -2.75 gives -2, where rounding down
  // would give -3.
  const std::vector<Case> cases = {
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"9223372036854775808.0", INT64_MAX},
      {"-9223372036854775808.0", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"-2.75", -2},
      {"4096.9", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The size is spliced in without quotes, so the JSON parser sees the number in the very form
    // under test.
    auto stat = decodePathStat(core::base64Encode(R"({"name":"f","size":)" + c.size + "}"));
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->size, c.want);
  }
  // 1e19 lies just beyond the int64 limit of about 9.22e18. The error code of 1e30 only has to be
  // decoded; its result is not compared.
  auto progress = decodePullProgress(
      json::parse(
          R"({"progressDetail":{"current":1e19,"total":-1e19},"errorDetail":{"code":1e30}})")
          .as_object());
  EXPECT_EQ(progress.current, INT64_MAX);
  EXPECT_EQ(progress.total, INT64_MIN);
}

TEST(EngineRecords, DecodesListsNetworksImagesAndPathStat) {
  // The raw string needs the delimiter j because "(Paused)" is followed by a quote, which would
  // end a plain raw literal there.
  auto list = decodeContainerList(json::parse(R"j([{"Id":"a","Names":["/n"],"State":"paused",
      "Status":"Up 9 seconds (Paused)","Labels":{"k":"v"},
      "Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":49153,"Type":"tcp"},
               {"PrivatePort":7681,"Type":"tcp"}]}])j"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, "paused");
  EXPECT_EQ(list[0].labels.at("k"), "v");
  ASSERT_EQ(list[0].ports.size(), 2u);
  EXPECT_EQ(list[0].ports[0].public_port, 49153);
  // A port without PublicPort is not published and reads as 0.
  EXPECT_EQ(list[0].ports[1].public_port, 0);

  // The stray 5 is not an object and is skipped, rather than becoming an empty network record.
  auto nets = decodeNetworkList(json::parse(R"([{"Name":"orvane-tenant","Id":"n1","Driver":"bridge",
      "Internal":true,"EnableIPv6":false,"Labels":{}}, 5])"));
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_TRUE(nets[0].internal);
  EXPECT_EQ(nets[0].name, "orvane-tenant");

  // An image can have a digest and no tag, so an empty tag list is a valid answer.
  auto img = decodeImageInspect(json::parse(R"({"Id":"sha256:1","RepoTags":[],
      "RepoDigests":["127.0.0.1:5000/tb/pull@sha256:fa45"]})"));
  EXPECT_EQ(img.id, "sha256:1");
  EXPECT_TRUE(img.repo_tags.empty());
  EXPECT_EQ(img.repo_digests.size(), 1u);

  auto stat = decodePathStat(core::base64Encode(
      R"({"name":"ttyd","size":510000,"mode":493,"mtime":"2026-01-01T00:00:00Z","linkTarget":""})"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->name, "ttyd");
  EXPECT_EQ(stat->size, 510000);
  // The mode travels as a decimal number: 493 = 7*64 + 5*8 + 5, which is 0755.
  EXPECT_EQ(stat->mode, 0755u);
  // The space and the exclamation mark are outside the base64 alphabet; this gives an error, not a
  // default record.
  EXPECT_FALSE(decodePathStat("not base64!").has_value());
}

}  // namespace
}  // namespace agent::docker::engine
