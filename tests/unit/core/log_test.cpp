/*
 * Checks how a log line is laid out and how calls reach the sink. formatLine() is given its time,
 * so its layout test compares whole lines; lines that come through the sink carry the time of the
 * call, so body() cuts the stamp off before comparing. The sink and the minimum level are shared
 * by the loggers of the process, so the fixture installs its own sink before each test and resets
 * both afterwards.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::core::log {
namespace {

using namespace std::chrono_literals;

// 2024-01-02T03:04:05.678Z
const std::chrono::system_clock::time_point kWhen{std::chrono::milliseconds(1704164645678)};
const std::string kPrefix = "time=2024-01-02T03:04:05.678Z ";

// Captures every line of the process logger; restores standard output and Info afterwards.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The line is copied into a string because the view need not outlive the call, and the lock is
    // needed because loggers on several threads end up here.
    setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to the fixture, so it must be replaced before the fixture is
    // destroyed.
    setSink({});
    setMinLevel(Level::kInfo);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The line without its time stamp.
  static std::string body(const std::string& line) {
    const auto space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, FormatLineLayout) {
  EXPECT_EQ(formatLine(kWhen, Level::kInfo, "job started",
                       {{"job_id", "abc"}, {"count", 3}, {"ok", true}, {"ratio", 0.5}}),
            kPrefix + R"(level=INFO msg="job started" job_id=abc count=3 ok=true ratio=0.5)");
  EXPECT_EQ(formatLine(kWhen, Level::kDebug, "", {}), kPrefix + R"(level=DEBUG msg="")");
  EXPECT_EQ(formatLine(kWhen, Level::kWarn, "w", {}), kPrefix + R"(level=WARN msg="w")");
  EXPECT_EQ(formatLine(kWhen, Level::kError, "e", {}), kPrefix + R"(level=ERROR msg="e")");
  // Whole seconds still show three digits of milliseconds.
  const std::chrono::system_clock::time_point whole{std::chrono::seconds(1704164645)};
  EXPECT_EQ(formatLine(whole, Level::kInfo, "m", {}),
            R"(time=2024-01-02T03:04:05.000Z level=INFO msg="m")");
}

TEST_F(LogTest, QuotesValuesOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  };
  // A space, =, a quote, a control character or an empty value calls for quotes. A backslash alone
  // does not, but inside quotes it is doubled. A broken byte becomes U+FFFD, which needs no
  // quotes.
  const std::vector<Case> cases = {
      {"plain", "k=plain"},
      {"", R"(k="")"},
      {"two words", R"(k="two words")"},
      {R"(say "hi")", R"(k="say \"hi\"")"},
      {"a=b", R"(k="a=b")"},
      {"line\nnext", R"(k="line\nnext")"},
      {"tab\there", R"(k="tab\there")"},
      {"cr\r", R"(k="cr\r")"},
      {std::string("nul\0", 4), R"(k="nul\x00")"},
      {"\x7f", R"(k="\x7f")"},
      {R"(back\slash)", R"(k=back\slash)"},
      {R"(quoted \ "x")", R"(k="quoted \\ \"x\"")"},
      {"h\xC3\xA9llo", "k=h\xC3\xA9llo"},
      {"bad\xFF", "k=bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(body(formatLine(kWhen, Level::kInfo, "m", {{"k", c.value}})),
              R"(level=INFO msg="m" )" + c.want);
  }
}

TEST_F(LogTest, RendersDurationsAndErrors) {
  // An Error shows only its message, without the code; 90 s is broken into 1m30s and 1500 ms gives
  // 1.5s.
  const Error err(Errc::kIo, "dial 127.0.0.1:9: connection refused");
  EXPECT_EQ(
      body(formatLine(kWhen, Level::kWarn, "retry",
                      {{"backoff", std::chrono::seconds(90)},
                       {"interval", std::chrono::milliseconds(1500)},
                       {"error", err}})),
      R"(level=WARN msg="retry" backoff=1m30s interval=1.5s error="dial 127.0.0.1:9: connection refused")");
}

TEST_F(LogTest, MessagesAreEscapedOnOneLine) {
  // A message is quoted even where a value would not be, so its backslash is doubled. The escaped
  // newline keeps one record on one line.
  EXPECT_EQ(body(formatLine(kWhen, Level::kInfo, "a \"b\" \\ c\nd\re\tf", {})),
            R"(level=INFO msg="a \"b\" \\ c\nd\re\tf")");
  EXPECT_EQ(body(formatLine(kWhen, Level::kInfo, "bad\xFF", {})),
            "level=INFO msg=\"bad\xEF\xBF\xBD\"");
}

TEST_F(LogTest, SinkReceivesLinesAtOrAboveTheMinimumLevel) {
  debug("hidden by default");
  info("shown", {{"port", 8080}});
  setMinLevel(Level::kWarn);
  info("hidden now");
  warn("warned");
  error("failed", {{keys::kReason, "disk full"}});
  setMinLevel(Level::kDebug);
  debug("debug shown");

  // Six calls were made; the first debug and the second info fell below the level in force at that
  // moment.
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(body(got[0]), R"(level=INFO msg="shown" port=8080)");
  EXPECT_EQ(body(got[1]), R"(level=WARN msg="warned")");
  EXPECT_EQ(body(got[2]), R"(level=ERROR msg="failed" reason="disk full")");
  EXPECT_EQ(body(got[3]), R"(level=DEBUG msg="debug shown")");
  for (const auto& line : got) {
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

TEST_F(LogTest, WithAddsFixedAttributesInOrder) {
  const Logger base;
  const Logger docker = base.with(keys::kComponent, "docker");
  // with() returns a new logger and leaves its source as it was: docker logs after job was made
  // from it, yet its line has no job_id.
  const Logger job = docker.with(keys::kJobId, "job 1");
  job.info("started", {{keys::kContainerId, "c1"}});
  docker.warn("engine slow");
  base.info("plain");

  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(body(got[0]),
            R"(level=INFO msg="started" component=docker job_id="job 1" container_id=c1)");
  EXPECT_EQ(body(got[1]), R"(level=WARN msg="engine slow" component=docker)");
  EXPECT_EQ(body(got[2]), R"(level=INFO msg="plain")");
}

TEST_F(LogTest, ConcurrentLinesArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const Logger l = defaultLogger().with("thread", std::to_string(t));
      for (int i = 0; i < kLines; ++i) l.info("tick", {{"count", i}});
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  // Lines of different threads may mix in any order, so each thread has its own counter of the
  // next count expected.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : got) {
    int t = -1;
    int i = -1;
    // sscanf gives 2 only when the fixed text matched and both numbers were read, so a line broken
    // before its count stops the test here.
    ASSERT_EQ(std::sscanf(body(line).c_str(), "level=INFO msg=\"tick\" thread=%d count=%d", &t, &i),
              2)
        << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);  // each thread's lines in order
  }
}

}  // namespace
}  // namespace agent::core::log
