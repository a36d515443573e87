/*
 * Feeds sample nvidia-smi text to the GPU parsers and compares the results with figures worked out
 * by hand. CSV splitting and strict number parsing come first, then the parsers for names and
 * driver, CUDA version, load, and memory and utilization by process. The process parsers take a
 * set built by makePidSet and count only lines whose ID is in it. Unreadable figures add nothing
 * to a total, so one odd field does not spoil the rest of the output. The tests share no mutable
 * state and can run in any order.
 */
#include "telemetry/gpu_parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::telemetry {
namespace {

using ::testing::ElementsAre;

// Splitting does not trim: spaces around a field are kept. A line has one more field than it has
// commas outside quotes, so an empty line still gives one empty field.
TEST(SplitCsv, QuotesCommasAndEmptyFields) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  // A quote may open in the middle of a field: in ab"c,d"e,f the comma between c and d is
  // protected and the quotes are dropped, giving "abc,de" and "f". A quote left open runs to the
  // end of the line.
  const std::vector<Case> cases = {
      {"a,b", {"a", "b"}},
      {"", {""}},
      {" a , b ", {" a ", " b "}},
      {"a,", {"a", ""}},
      {",,", {"", "", ""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"ab\"c,d\"e,f", {"abc,de", "f"}},
      {"\"unterminated,quote", {"unterminated,quote"}},
      {"NVIDIA GeForce RTX 4090, 550.54.14", {"NVIDIA GeForce RTX 4090", " 550.54.14"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitCsv(c.line), c.fields);
  }
}

// The whole text must be a number: leading spaces, trailing characters and a second sign are
// refused, while a single leading plus is accepted.
TEST(NumberText, IntegersAndFloats) {
  EXPECT_EQ(parseIntText("42"), 42);
  EXPECT_EQ(parseIntText("+7"), 7);
  EXPECT_EQ(parseIntText("-3"), -3);
  // The lowest int64 has a magnitude one above the highest, so it cannot be read as a positive
  // number and then negated. The same digits without the minus are out of range and refused below.
  EXPECT_EQ(parseIntText("-9223372036854775808"), INT64_MIN);
  for (const char* bad :
       {"", "+", "-", "12a", " 1", "1.0", "[N/A]", "9223372036854775808", "0x10", "+-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseIntText(bad), std::nullopt);
  }

  EXPECT_EQ(parseFloatText("0.42"), 0.42);
  EXPECT_EQ(parseFloatText("+1.5"), 1.5);
  EXPECT_EQ(parseFloatText("-2"), -2.0);
  EXPECT_EQ(parseFloatText("1e3"), 1000.0);
  EXPECT_EQ(parseFloatText(".5"), 0.5);
  // Non-finite values could not be encoded in the heartbeat's JSON.
  for (const char* bad :
       {"", "+", "abc", "1.5x", " 1", "[N/A]", "NaN", "+Inf", "-Inf", "inf", "1e400", "+-1"}) {
    SCOPED_TRACE(bad);
    // 1e400 is well formed but beyond the range of a double, so it is refused instead of becoming
    // infinity.
    EXPECT_EQ(parseFloatText(bad), std::nullopt);
  }
}

TEST(GPUStaticQuery, NamesAndDriverFromEveryLine) {
  auto q = parseGPUStaticQuery(
      "NVIDIA GeForce RTX 4090, 550.54.14\r\n"
      "\n"
      "   NVIDIA A100 80GB PCIe ,  535.1 \r\n");
  // The blank line names no GPU, and the carriage returns and padding are trimmed away. The first
  // driver stays: 535.1 does not replace it.
  EXPECT_THAT(q.names, ElementsAre("NVIDIA GeForce RTX 4090", "NVIDIA A100 80GB PCIe"));
  EXPECT_EQ(q.driver, "550.54.14");

  // A line without a driver field still names a GPU; the driver comes from the first line
  // that has one.
  q = parseGPUStaticQuery("Lonely GPU\n\"Quoted, Name\", 470.2\nThird, 999\n");
  // The quoted comma stays inside the name, and 470.2 wins over the later 999.
  EXPECT_THAT(q.names, ElementsAre("Lonely GPU", "Quoted, Name", "Third"));
  EXPECT_EQ(q.driver, "470.2");

  q = parseGPUStaticQuery("  \n\n");
  EXPECT_TRUE(q.names.empty());
  EXPECT_EQ(q.driver, "");
}

TEST(CUDAVersion, TakenFromTheCudaVersionField) {
  struct Case {
    std::string name;
    std::string output;
    std::string version;
  };
  // The standard header shows 550.54.14 twice before 12.4, so the version has to be taken from
  // after the CUDA label and not from the first number found. The label matches in either case,
  // with or without a space before the colon.
  const std::vector<Case> cases = {
      {"standard header",
       "Tue Mar  4 10:15:02 2025\n"
       "+------------------------------------------------+\n"
       "| NVIDIA-SMI 550.54.14    Driver Version: 550.54.14    CUDA Version: 12.4     |\n"
       "|------------------------------------------------+\n",
       "12.4"},
      {"colon as its own field", "| CUDA Version : 12.2 |\n", "12.2"},
      {"lower case", "cuda version: 11.8\n", "11.8"},
      {"driver only", "| NVIDIA-SMI 470.1   Driver Version: 470.1 |\n", ""},
      {"no version after the label", "CUDA Version:\n", ""},
      {"empty output", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseCUDAVersion(c.output), c.version);
  }
}

TEST(GPUDynamicQuery, MeansAndSumsOverGPUs) {
  // Utilization and temperature are averaged, (30 + 50) / 2 = 40 and (45 + 55) / 2 = 50, while
  // memory is summed: 1024 + 2048 = 3072 and 24564 + 12282 = 36846.
  auto load = parseGPUDynamicQuery("30, 1024, 24564, 45\n 50 ,2048 , 12282, 55 \n");
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->gpus, 2);
  EXPECT_DOUBLE_EQ(load->utilization, 40);
  EXPECT_EQ(load->memory_used_mb, 3072);
  EXPECT_EQ(load->memory_total_mb, 36846);
  EXPECT_DOUBLE_EQ(load->temperature_c, 50);
}

TEST(GPUDynamicQuery, UnparsableFieldsCountAsZeroButTheLineCounts) {
  // The divisor stays 2 even though the first GPU reports no utilization or temperature: (0 + 60)
  // / 2 = 30 and (0 + 70) / 2 = 35. The two-field line is too short to count as a GPU.
  auto load = parseGPUDynamicQuery(
      "[N/A], [N/A], 8192, [N/A]\n"
      "60, 512, [N/A], 70\n"
      "short, line\n"
      "\n");
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->gpus, 2);
  EXPECT_DOUBLE_EQ(load->utilization, 30);
  EXPECT_EQ(load->memory_used_mb, 512);
  EXPECT_EQ(load->memory_total_mb, 8192);
  EXPECT_DOUBLE_EQ(load->temperature_c, 35);

  // No GPU line gives no value at all, which keeps "no GPUs" distinct from GPUs that are idle at
  // zero.
  EXPECT_EQ(parseGPUDynamicQuery("No devices were found\n"), std::nullopt);
  EXPECT_EQ(parseGPUDynamicQuery(""), std::nullopt);
}

// Figures nvidia-smi would never print, but a broken or replaced tool may: sums stop at the
// int64 maximum instead of overflowing, means stay finite, negative figures add nothing.
TEST(GPUFigures, HugeOrNegativeFiguresNeitherOverflowNorTurnInfinite) {
  const std::string max = std::to_string(INT64_MAX);
  // Adding up the three figures of 1e308 before dividing would pass the double maximum of about
  // 1.8e308 and give infinity. Used memory reaches the int64 maximum on the first line, so the
  // second must not wrap it.
  auto load = parseGPUDynamicQuery("1e308, " + max + ", " + max + ", 1e308\n" +  //
                                   "1e308, " + max + ", -5, -1e308\n" +          //
                                   "1e308, -7, 1, 1e308\n");
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->gpus, 3);
  EXPECT_TRUE(std::isfinite(load->utilization));
  EXPECT_GT(load->utilization, 1e307);
  EXPECT_TRUE(std::isfinite(load->temperature_c));
  EXPECT_EQ(load->memory_used_mb, INT64_MAX);
  EXPECT_EQ(load->memory_total_mb, INT64_MAX);

  // Only the second line adds memory, 5 and 6; had the negative figures been added, the sums would
  // be 2 and 2.
  auto negative = parseGPUDynamicQuery("-1e308, -3, -4, -1e308\n-1e308, 5, 6, -1e308\n");
  ASSERT_TRUE(negative.has_value());
  EXPECT_TRUE(std::isfinite(negative->utilization));
  EXPECT_TRUE(std::isfinite(negative->temperature_c));
  EXPECT_EQ(negative->memory_used_mb, 5);
  EXPECT_EQ(negative->memory_total_mb, 6);

  const PidSet pids = makePidSet(std::vector{1, 2, 3});
  EXPECT_EQ(parseComputeAppsMemory("1, " + max + "\n2, " + max + "\n3, 1\n", pids), INT64_MAX);
  EXPECT_EQ(parseComputeAppsMemory("1, -100\n2, 40\n", pids), 40);
  EXPECT_DOUBLE_EQ(parsePmonSmUtil("0 1 C -1e308 0\n0 2 C -50 0\n", pids), 0);
  EXPECT_DOUBLE_EQ(parsePmonSmUtil("0 1 C 1e308 0\n0 2 C 1e308 0\n0 3 C -1e308 0\n", pids), 100);
}

// The sm column, fourth in each row, is the one summed. One row has a placeholder there, and the
// last row ends before reaching it.
constexpr const char* kPmon =
    "# gpu         pid   type     sm    mem    enc    dec    jpg    ofa    command\n"
    "# Idx           #    C/G      %      %      %      %      %      %    name\n"
    "    0       4242     C     35     10      -      -      -      -    python3\n"
    "    0       4243     C      -      -      -      -      -      -    python3\n"
    "    0          -     -      -      -      -      -      -      -    -\n"
    "    1       5151     C     20      5      -      -      -      -    vllm\n"
    "    1       9999     G     70     12      -      -      -      -    Xorg\n"
    "    1       7777     C\n";

TEST(PmonSmUtil, SumsTheTenantsProcesses) {
  struct Case {
    std::string name;
    std::vector<int> pids;
    double util;
  };
  // The IDs may span GPUs: 35 on GPU 0 and 20 on GPU 1 make 55. With process 9999 the sum would be
  // 35 + 20 + 70 = 125, which is capped at 100.
  const std::vector<Case> cases = {
      {"every process of one container", {4242, 4243, 5151}, 55},
      {"placeholder sm adds nothing", {4243}, 0},
      {"processes not in the set are not counted", {1, 2, 3}, 0},
      {"short line is skipped", {7777}, 0},
      {"sum capped at 100", {4242, 5151, 9999}, 100},
      {"non-positive IDs ignored", {0, -1, 5151}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(parsePmonSmUtil(kPmon, makePidSet(c.pids)), c.util);
  }
  EXPECT_DOUBLE_EQ(
      parsePmonSmUtil("# gpu pid type sm\n# Idx # C/G %\n", makePidSet(std::vector{1})), 0);
}

TEST(ComputeAppsMemory, SumsTheTenantsProcesses) {
  const std::string apps =
      "4242, 3000\n"
      " 5151 , 1500 \n"
      "9999, [N/A]\n"
      "abc, 100\n"
      "6000\n"
      "\n"
      "6001, 12.5\n";
  EXPECT_EQ(parseComputeAppsMemory(apps, makePidSet(std::vector{4242, 5151})), 4500);
  // All three IDs are in the set, yet none has a usable figure: "[N/A]" is no number, 6000 has no
  // memory field, and 12.5 is not an integer.
  EXPECT_EQ(parseComputeAppsMemory(apps, makePidSet(std::vector{9999, 6000, 6001})), 0);
  // An ID that is missing from the output, here 31337, adds nothing and is no error.
  EXPECT_EQ(parseComputeAppsMemory(apps, makePidSet(std::vector{5151, 31337})), 1500);
  EXPECT_EQ(parseComputeAppsMemory("", makePidSet(std::vector{4242})), 0);
}

TEST(PidSet, KeepsOnlyPositiveIds) {
  // The repeated 3 collapses into one entry, and 0 and -5 are dropped.
  auto set = makePidSet(std::vector<int>{3, 0, -5, 3, 8});
  EXPECT_EQ(set, (PidSet{3, 8}));
}

}  // namespace
}  // namespace agent::telemetry
