/*
 * Checks how a requested map of container ports to host ports is judged and then turned into the
 * exposed ports and loopback bindings handed to the container engine. Filtering decides whether a
 * port may be used at all, while building only parses and normalizes: it accepts host port 9000,
 * which the filter refuses. The order of the two steps in planPublishedPorts therefore matters,
 * and it ends by removing the terminal's bindings when asked. The functions are called on plain
 * values, mostly from tables of cases, with no engine involved.
 */
#include "netpolicy/exposed_ports.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace agent::netpolicy {
namespace {

// Renders a map for failure messages. Keys and values are quoted so that blanks and empty strings
// stay visible: a key 8000 without a host port shows as {"8000":"" }.
std::string describe(const ExposedPortMap& ports) {
  std::string out = "{";
  for (const auto& [k, v] : ports) out += core::quote(k) + ":" + core::quote(v) + " ";
  return out + "}";
}

TEST(FilterExposedPortsTest, PassesAllowedMapsUnchangedAndReportsTheFirstViolation) {
  struct Case {
    ExposedPortMap ports;
    std::string want_error;  // empty: the map passes unchanged
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"8000/tcp", "8000"}}, ""},
      {{{"8000", ""}}, ""},
      {{{"7860", "0.0.0.0:7860"}}, ""},
      {{{"8000", "127.0.0.1:"}}, ""},
      {{{" 8888 ", " 8888 "}}, ""},
      {{{"8000/udp", "8000"}}, ""},
      {{{"8000", ""},
        {"6006", "6006"},
        {"7681/tcp", ""},
        {"11434", "11434"},
        {"5000", ""},
        {"8889", "8889"}},
       ""},
      // Container port checks: blocked before not allowed.
      {{{"22", ""}}, "tenant port 22 blocked (ssh)"},
      {{{"3306/tcp", "8000"}}, "tenant port 3306 blocked (mysql)"},
      {{{"8080", ""}}, "tenant port 8080 blocked (http-alt)"},
      {{{"27017", ""}}, "tenant port 27017 blocked (mongodb)"},
      {{{"9000", ""}}, "tenant port 9000 not allowed"},
      {{{"8765", ""}}, "tenant port 8765 not allowed"},
      // Keys that are not a port number before the "/".
      {{{"abc/tcp", ""}}, R"(tenant port key "abc/tcp" invalid)"},
      {{{"/tcp", ""}}, R"(tenant port key "/tcp" invalid)"},
      {{{"", ""}}, R"(tenant port key "" invalid)"},
      {{{"0", ""}}, R"(tenant port key "0" invalid)"},
      {{{"65536", ""}}, R"(tenant port key "65536" invalid)"},
      {{{"8000-8010", ""}}, R"(tenant port key "8000-8010" invalid)"},
      {{{"8000 /tcp", ""}}, R"(tenant port key "8000 /tcp" invalid)"},
      {{{"0x1f40", ""}}, R"(tenant port key "0x1f40" invalid)"},
      // Host port checks, wrapped with the host text and the container port.
      {{{"8888", "3306"}},
       R"(tenant host port "3306" for container 8888: host port 3306 blocked (mysql))"},
      {{{"8000", "0.0.0.0:22"}},
       R"(tenant host port "0.0.0.0:22" for container 8000: host port 22 blocked (ssh))"},
      {{{"8000", "9000"}},
       R"(tenant host port "9000" for container 8000: host port 9000 not allowed)"},
      {{{"8888", "0"}}, R"(tenant host port "0" for container 8888: invalid port)"},
      {{{"8000", "abc"}}, R"(tenant host port "abc" for container 8000: invalid port)"},
      {{{"8000", "65536"}}, R"(tenant host port "65536" for container 8000: invalid port)"},
      {{{"8000", "-8000"}}, R"(tenant host port "-8000" for container 8000: invalid port)"},
      // One bad entry fails the whole map; the first one in key order is reported.
      {{{"8000", ""}, {"22", ""}}, "tenant port 22 blocked (ssh)"},
      {{{"22", ""}, {"9000", ""}}, "tenant port 22 blocked (ssh)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.ports));
    const auto got = filterExposedPorts(c.ports);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Unchanged is meant literally: the spaces in " 8888 " are ignored when judging but are
      // still there in the result.
      EXPECT_EQ(*got, c.ports);
    } else {
      ASSERT_FALSE(got.has_value()) << describe(*got);
      // Every refusal has the same code, so only the message tells the reasons apart.
      EXPECT_EQ(got.error().code(), core::Errc::kInvalidArgument);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// Cutting at the last colon lets "[::1]:8000" be read as 8000 despite the colons in the address,
// and makes "8000:9999" stand or fall by 9999. Blank text passes because it names no port.
TEST(ValidateHostPortTest, JudgesThePortAfterTheLastColon) {
  struct Case {
    std::string host_port;
    std::string want_error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"8000", ""},
      {" 7681 ", ""},
      {"0.0.0.0:7860", ""},
      {"[::1]:8000", ""},
      {"127.0.0.1: ", ""},
      {"0", "invalid port"},
      {"65536", "invalid port"},
      {"-1", "invalid port"},
      {"abc", "invalid port"},
      {"127.0.0.1:80x", "invalid port"},
      {"22", "host port 22 blocked (ssh)"},
      {"0.0.0.0:5432", "host port 5432 blocked (postgres)"},
      {"9999", "host port 9999 not allowed"},
      {"8000:9999", "host port 9999 not allowed"},
  };
  for (const auto& c : cases) {
    // Quoted so that the empty and the all-blank row can be told apart in a failure.
    SCOPED_TRACE(core::quote(c.host_port));
    const auto got = validateHostPort(c.host_port);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST(ParsePortKeyTest, TrimsCutsAndParses) {
  EXPECT_EQ(parsePortKey("8000/tcp"), 8000);
  EXPECT_EQ(parsePortKey(" 8000 "), 8000);
  EXPECT_EQ(parsePortKey("8000/"), 8000);
  // The cut is at the first slash, and what follows is not looked at.
  EXPECT_EQ(parsePortKey("8000/tcp/extra"), 8000);
  // Only the key as a whole is trimmed. A space before the slash stays in the number and makes it
  // invalid.
  EXPECT_FALSE(parsePortKey("8000 /tcp").has_value());
  EXPECT_FALSE(parsePortKey("0").has_value());
  EXPECT_FALSE(parsePortKey("70000/tcp").has_value());
  EXPECT_FALSE(parsePortKey("tcp/8000").has_value());
}

TEST(BuildPortMappingsTest, BindsEveryPortOnLoopbackOnly) {
  struct Case {
    ExposedPortMap ports;
    std::vector<std::string> exposed;
    std::map<std::string, std::vector<std::string>> bindings;  // container port -> host ports
    std::string want_error;
  };
  // Building normalizes what it accepts: " 8000 / " with " 08000 " becomes 8000/tcp bound to 8000,
  // since an absent protocol means tcp, and UDP is lowered. A space before the slash is fine here,
  // unlike in parsePortKey. The keys 8000 and 8000/tcp name the same port, so it is exposed once
  // with two bindings, 0 and 8000.
  const std::vector<Case> cases = {
      {{{"8000", ""}}, {"8000/tcp"}, {{"8000/tcp", {"0"}}}, ""},
      {{{"8000/UDP", "9000"}}, {"8000/udp"}, {{"8000/udp", {"9000"}}}, ""},
      {{{" 8000 / ", " 08000 "}}, {"8000/tcp"}, {{"8000/tcp", {"8000"}}}, ""},
      // An address in the value never widens the binding beyond 127.0.0.1.
      {{{"8000", "0.0.0.0:8000"}}, {"8000/tcp"}, {{"8000/tcp", {"8000"}}}, ""},
      {{{"8000", "192.168.1.5:"}}, {"8000/tcp"}, {{"8000/tcp", {"0"}}}, ""},
      {{{"8000", ""}, {"8000/tcp", "8000"}}, {"8000/tcp"}, {{"8000/tcp", {"0", "8000"}}}, ""},
      {{{"7681/tcp", ""}, {"8888", "8888"}},
       {"7681/tcp", "8888/tcp"},
       {{"7681/tcp", {"0"}}, {"8888/tcp", {"8888"}}},
       ""},
      {{{"8000", "abc"}}, {}, {}, R"(invalid host port "abc")"},
      {{{"8000", "-1"}}, {}, {}, R"(invalid host port "-1")"},
      {{{"8000", "70000"}}, {}, {}, R"(invalid host port "70000")"},
      {{{"abc", ""}}, {}, {}, R"(invalid container port "abc": invalid port number "abc")"},
      {{{"0/tcp", ""}}, {}, {}, R"(invalid container port "0/tcp": invalid port number "0")"},
      {{{"8000/foo", ""}}, {}, {}, R"(invalid container port "8000/foo": unknown protocol "foo")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.ports));
    const auto got = buildPortMappings(c.ports);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), core::Errc::kInvalidArgument);
      EXPECT_EQ(got.error().message(), c.want_error);
      // A refused map has no value to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->exposed, c.exposed);
    // Reduces the bindings to the table's form, container port to host ports, after checking the
    // address of each one. The order within a port is kept and compared.
    std::map<std::string, std::vector<std::string>> host_ports;
    for (const auto& [name, list] : got->bindings) {
      for (const auto& binding : list) {
        EXPECT_EQ(binding.host_ip, "127.0.0.1");
        host_ports[name].push_back(binding.host_port);
      }
    }
    EXPECT_EQ(host_ports, c.bindings);
  }
}

TEST(BuildPortMappingsTest, RendersEngineJson) {
  const auto got = buildPortMappings({{"8000", ""}, {"8888/tcp", "8888"}});
  ASSERT_TRUE(got.has_value());
  // The canonical form gives one fixed text for equal content, so the JSON can be compared as a
  // string. Each exposed port maps to an empty object.
  EXPECT_EQ(core::json::canonical(got->exposedPortsJson()), R"({"8000/tcp":{},"8888/tcp":{}})");
  // Host ports are rendered as strings, and "0" leaves the choice of a free port to the engine.
  EXPECT_EQ(core::json::canonical(got->portBindingsJson()),
            R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"0"}],)"
            R"("8888/tcp":[{"HostIp":"127.0.0.1","HostPort":"8888"}]})");
}

TEST(StripTtydPortBindingsTest, DropsTerminalBindingsOfAnyProtocolAndKeepsExposure) {
  const auto mappings =
      buildPortMappings({{"7681/tcp", "7681"}, {"7681/udp", ""}, {"8888", "8888"}, {"17681", ""}});
  ASSERT_TRUE(mappings.has_value());
  const PortMappings stripped = stripTtydPortBindings(*mappings);
  // Stripping touches the bindings only: both 7681 entries are still exposed inside the container
  // network, just not published on the host.
  EXPECT_EQ(stripped.exposed, mappings->exposed);
  std::vector<std::string> bound;
  for (const auto& [name, list] : stripped.bindings) bound.push_back(name);
  // The names come out in text order, which puts 17681 before 8888.
  EXPECT_EQ(bound, (std::vector<std::string>{"17681/tcp", "8888/tcp"}));

  EXPECT_EQ(stripTtydPortBindings(PortMappings{}), PortMappings{});
}

TEST(PlanPublishedPortsTest, FiltersBuildsAndLeavesTheTerminalUnpublished) {
  const ExposedPortMap ports = {{"7681", ""}, {"8888/tcp", "8888"}};

  // With the flag set, 7681 stays in the exposed list but has no binding at all, while 8888 keeps
  // its own.
  const auto terminal = planPublishedPorts(ports, true);
  ASSERT_TRUE(terminal.has_value()) << terminal.error().message();
  EXPECT_EQ(terminal->exposed, (std::vector<std::string>{"7681/tcp", "8888/tcp"}));
  EXPECT_EQ(terminal->bindings.count("7681/tcp"), 0U);
  ASSERT_EQ(terminal->bindings.count("8888/tcp"), 1U);
  EXPECT_EQ(terminal->bindings.at("8888/tcp"), (std::vector<PortBinding>{{"127.0.0.1", "8888"}}));

  // The same ports without the flag: the terminal port is published like the other one.
  const auto plain = planPublishedPorts(ports, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->bindings.count("7681/tcp"), 1U);

  // One refused port fails the whole plan, even with 8000 allowed beside it, and the filter's
  // message comes through unwrapped.
  const auto refused = planPublishedPorts({{"8000", ""}, {"22", ""}}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "tenant port 22 blocked (ssh)");

  // Nothing requested is a valid plan, also when the terminal is to be left out and there is no
  // binding to remove.
  const auto empty = planPublishedPorts({}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, PortMappings{});
}

}  // namespace
}  // namespace agent::netpolicy
