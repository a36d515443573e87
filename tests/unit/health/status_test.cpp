// The owner's status page, its JSON and the extended metrics: rendered content, escaping of
// hostile texts, the security headers, the Host and method rules of the new routes over real
// loopback HTTP, and the metrics read back by a strict parser of the text exposition format.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "health/health.hpp"
#include "health/status_board.hpp"
#include "health/status_render.hpp"

namespace agent::health {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- a strict metrics parser

// One sample of a parsed page.
struct Sample {
  std::string name;
  // A sorted map, so two label sets compare equal whatever order they were written in.
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct ParsedMetrics {
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, std::string> help;   // family -> text
  std::vector<Sample> samples;

  // The label sets must be equal, not merely overlap: asking without labels does not find a
  // labelled sample. An empty result means the series is absent, which is different from a value
  // of 0.
  std::optional<double> value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
};

bool isMetricName(const std::string& n) {
  static const std::regex re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  // `regex_match` must cover the whole text, so a name with one bad character anywhere is refused.
  // The pattern is static and compiled once.
  return std::regex_match(n, re);
}

bool isLabelName(const std::string& n) {
  // Like a metric name, but without the colon.
  static const std::regex re("[a-zA-Z_][a-zA-Z0-9_]*");
  return std::regex_match(n, re);
}

std::optional<double> parseValue(const std::string& t) {
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "+Inf" || t == "Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  // The pattern is checked before `std::stod`, which would read `1x` as 1 and ignore the rest.
  // Forms such as `1.`, `.5` and `1e-3` pass.
  static const std::regex re(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  if (!std::regex_match(t, re)) return std::nullopt;
  return std::stod(t);
}

// The family a sample belongs to: counters' and summaries' suffixes map to their base name.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The full name wins: `orvane_job_starts_total` has a TYPE under that very name and is its own
  // family. Only when there is none is a suffix removed.
  if (types.count(name)) return name;
  for (const char* suffix : {"_total", "_sum", "_count", "_bucket", "_created"}) {
    const std::string s(suffix);
    // The name must be longer than the suffix, so a metric called just `_total` is not cut down to
    // nothing. With a TYPE for `x`, the sample `x_sum` belongs to `x`.
    if (name.size() > s.size() && name.ends_with(s)) {
      const std::string base = name.substr(0, name.size() - s.size());
      if (types.count(base)) return base;
    }
  }
  return name;
}

// Parses a text exposition page (version 0.0.4) and refuses anything outside its grammar:
// a missing final newline, bad names or values, bad label escapes, a TYPE after its family's
// samples or twice, families split apart, repeated series. The error names the line.
std::variant<ParsedMetrics, std::string> parseMetrics(const std::string& page) {
  ParsedMetrics out;
  // An empty page passes and gives no samples.
  if (!page.empty() && page.back() != '\n') return std::string("no newline at the end");
  std::set<std::string> seen_series;
  std::set<std::string> closed_families;  // families whose block ended
  std::set<std::string> sampled_families;
  std::string current_family;
  std::size_t pos = 0;
  int line_no = 0;
  // Moves to `family` and closes the one before it. For samples of a, b, a, the step to b closes
  // a, so the return to a gives false and the page is refused as split apart.
  const auto enter = [&](const std::string& family) -> bool {
    if (family == current_family) return true;
    if (closed_families.count(family)) return false;
    if (!current_family.empty()) closed_families.insert(current_family);
    current_family = family;
    return true;
  };
  while (pos < page.size()) {
    // The newline check at the top guarantees a match here, so `nl + 1` moves forward and the loop
    // ends.
    const std::size_t nl = page.find('\n', pos);
    const std::string line = page.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // Lines are counted from 1, blank ones included, so the number fits what an editor shows for
    // the page.
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Needs `# ` followed by HELP or TYPE and a name; the text after the name may be empty. A
      // line that does not match, such as `#TYPE a gauge`, is skipped as an ordinary comment.
      static const std::regex meta(R"(# (HELP|TYPE) (\S+) ?(.*))");
      std::smatch m;
      if (!std::regex_match(line, m, meta)) continue;  // a plain comment
      const std::string kind = m[1], name = m[2], rest = m[3];
      if (!isMetricName(name)) return where + "bad metric name";
      // HELP and TYPE lines count as part of the family's block, so they too may not appear after
      // another family has begun.
      if (!enter(name)) return where + "family split apart";
      if (kind == "TYPE") {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
        if (!kTypes.count(rest)) return where + "bad type";
        if (out.types.count(name)) return where + "second TYPE";
        // Samples enter their family into this set further down, so a TYPE that follows them is
        // noticed here.
        if (sampled_families.count(name)) return where + "TYPE after samples";
        out.types[name] = rest;
      } else {
        if (out.help.count(name)) return where + "second HELP";
        out.help[name] = rest;
      }
      continue;
    }
    // name{labels} value [timestamp]
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    // At this point `i` rests on the `{`, on the space before the value, or at the end of the
    // line; the text before it is the name.
    Sample s;
    s.name = line.substr(0, i);
    if (!isMetricName(s.name)) return where + "bad metric name";
    if (i < line.size() && line[i] == '{') {
      ++i;
      // Each turn starts at a label name and reads one `name="value"` pair. An empty set and a
      // comma before the closing brace are both accepted.
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos) return where + "label without value";
        const std::string label = line.substr(i, eq - i);
        if (!isLabelName(label)) return where + "bad label name";
        if (eq + 1 >= line.size() || line[eq + 1] != '"') return where + "unquoted label value";
        std::string value;
        // Two past the equals sign: the first character after the opening quote.
        std::size_t j = eq + 2;
        bool closed = false;
        for (; j < line.size(); ++j) {
          const char c = line[j];
          if (c == '"') {
            closed = true;
            break;
          }
          // An escape takes two characters, so `\"` adds a quote to the value and does not end it.
          // Only backslash, quote and `n` may follow the backslash.
          if (c == '\\') {
            if (j + 1 >= line.size()) return where + "dangling escape";
            const char e = line[++j];
            if (e == '\\')
              value += '\\';
            else if (e == '"')
              value += '"';
            else if (e == 'n')
              value += '\n';
            else
              return where + "bad escape";
          } else {
            value += c;
          }
        }
        if (!closed) return where + "unterminated label value";
        if (s.labels.count(label)) return where + "repeated label";
        s.labels[label] = value;
        // Just past the closing quote, where only a comma or the brace may stand. In `a{x="a"b"}`
        // the value ends at the second quote, and the `b` found here is refused.
        i = j + 1;
        if (i < line.size() && line[i] == ',')
          ++i;
        else if (i < line.size() && line[i] != '}')
          return where + "junk after label";
      }
      if (i >= line.size()) return where + "unterminated label set";
      ++i;  // '}'
    }
    // One space has to separate the name or label set from the value, so a line that holds only
    // `a` fails here.
    if (i >= line.size() || line[i] != ' ') return where + "no value";
    std::string rest = line.substr(i + 1);
    std::string value_text = rest, ts;
    // Text after a second space is a timestamp and must be a whole number: `a 1 soon` gives the
    // value text `1` and then fails on `soon`.
    if (auto sp = rest.find(' '); sp != std::string::npos) {
      value_text = rest.substr(0, sp);
      ts = rest.substr(sp + 1);
      static const std::regex ts_re("-?\\d+");
      if (!std::regex_match(ts, ts_re)) return where + "bad timestamp";
    }
    auto v = parseValue(value_text);
    if (!v) return where + "bad value";
    s.value = *v;
    const std::string family = familyOf(s.name, out.types);
    if (!enter(family)) return where + "family split apart";
    sampled_families.insert(family);
    // The key leaves the value out, so `a{x="1"} 1` and `a{x="1"} 2` collide as `a{x=1,`. Labels
    // come from the sorted map, so changing their order does not make a new series.
    std::string key = s.name + "{";
    for (const auto& [k, val] : s.labels) key += k + "=" + val + ",";
    if (!seen_series.insert(key).second) return where + "repeated series";
    out.samples.push_back(std::move(s));
  }
  return out;
}

// A refused page is reported along with its full text, and an empty result is returned, so the
// caller's later lookups find no values.
ParsedMetrics parseOk(const std::string& page) {
  auto r = parseMetrics(page);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *err << "\n" << page;
    return {};
  }
  return std::get<ParsedMetrics>(r);
}

// ---------------------------------------------------------------- fixtures

// A host with two jobs, one paused for the owner's activity; texts as hostile as they come.
StatusSnapshot twoJobHost() {
  StatusSnapshot s;
  s.decided = true;
  s.accepting_jobs = false;
  s.action = "pause";
  s.reason = "您正在使用电脑，已自动暂停";
  s.decided_unix = 1704164645;
  s.limits.available_hours = {"09:00-18:00"};
  s.limits.idle_threshold_sec = 180;
  s.limits.idle_resume_after_sec = 300;
  s.limits.max_concurrent_jobs = 2;
  s.limits.policy_known = true;
  s.limits.reserved_gpu_util_pct = 20;
  s.limits.reserved_ram_mb = 8192;
  s.limits.reserved_cpu_cores = 1.5;
  JobRow a;
  a.job_id = "job-a";
  a.state = "running";
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the page test expects `1h 2m`, with the
  // seconds dropped.
  a.uptime_sec = 3725;
  a.cpu_pct = 12.5;
  a.memory_mb = 64;
  // A measured zero. The second job leaves its GPU memory unset, and the metrics test requires the
  // two to be treated differently.
  a.gpu_memory_mb = 0;
  // CPU and memory are left unset on purpose, to give null in the JSON and `not measured` on the
  // page.
  JobRow b;
  b.job_id = "job-b";
  b.state = "paused";
  b.reason = s.reason;
  b.uptime_sec = 42;
  s.jobs = {a, b};
  s.gpus.measured = true;
  s.gpus.measured_unix = 1704164640;
  s.gpus.available = true;
  s.gpus.names = {"Card X"};
  s.gpus.utilization_pct = 33.3;
  s.gpus.temperature_c = 61;
  s.gpus.memory_used_mb = 1024;
  s.gpus.memory_total_mb = 8192;
  s.updated_unix = 1704164650;
  return s;
}

StatusView viewOf(const StatusSnapshot& s, std::vector<StatusEvent> events = {}) {
  StatusView v;
  // The view keeps only a pointer, so the snapshot has to outlive it; do not pass a temporary and
  // hold on to the view.
  v.snapshot = &s;
  v.events = std::move(events);
  v.last_heartbeat_unix = 1704164600;
  // 50 seconds after the heartbeat above, the age the JSON test expects.
  v.now_unix = 1704164650;
  v.version = "1.2.3";
  return v;
}

// ---------------------------------------------------------------- rendering

TEST(StatusJson, TwoJobsOnePausedForTheOwner) {
  const StatusSnapshot s = twoJobHost();
  // Listed newest first, the order in which the board hands events out; the JSON must keep it.
  const std::vector<StatusEvent> events = {
      {1704164644, EventKind::kPaused, "job-b", s.reason},
      {1704160000, EventKind::kStarted, "job-b", ""},
  };
  const std::string doc = statusJson(viewOf(s, events));
  ASSERT_EQ(doc.back(), '\n');
  const json::object o = json::parse(doc).as_object();

  const auto& gov = o.at("governance").as_object();
  EXPECT_EQ(gov.at("decided"), true);
  EXPECT_EQ(gov.at("lending"), false);
  EXPECT_EQ(gov.at("action"), "pause");
  EXPECT_EQ(gov.at("reason"), "您正在使用电脑，已自动暂停");

  const auto& jobs = o.at("jobs").as_array();
  // A hard stop, because the next lines index both jobs.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].at("job_id"), "job-a");
  EXPECT_EQ(jobs[0].at("state"), "running");
  EXPECT_EQ(jobs[0].at("cpu_pct"), 12.5);
  EXPECT_EQ(jobs[0].at("memory_mb"), 64);
  EXPECT_EQ(jobs[0].at("uptime_sec"), 3725);
  EXPECT_EQ(jobs[1].at("state"), "paused");
  EXPECT_EQ(jobs[1].at("reason"), "您正在使用电脑，已自动暂停");
  EXPECT_TRUE(jobs[1].at("cpu_pct").is_null());  // not measured is null, not 0
  EXPECT_TRUE(jobs[1].at("memory_mb").is_null());

  const auto& limits = o.at("limits").as_object();
  EXPECT_EQ(limits.at("available_hours").as_array().size(), 1u);
  EXPECT_EQ(limits.at("reserved_ram_mb"), 8192);
  EXPECT_EQ(limits.at("reserved_cpu_cores"), 1.5);
  EXPECT_EQ(o.at("gpus").at("names").as_array()[0], "Card X");
  // `to_number` accepts the figure whether the document writes it as an integer or with a
  // fraction.
  EXPECT_EQ(o.at("gpus").at("temperature_c").to_number<double>(), 61.0);

  // Heartbeat 50 s ago, 30 s interval: the 90 s floor says reachable.
  const auto& platform = o.at("platform").as_object();
  EXPECT_EQ(platform.at("heartbeat_age_sec"), 50);
  EXPECT_EQ(platform.at("reachable_window_sec"), 90);
  EXPECT_EQ(platform.at("reachable"), true);

  const auto& ev = o.at("events").as_array();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].at("kind"), "paused");
  EXPECT_EQ(json::value_to<std::string>(ev[0].at("reason")), s.reason);
  EXPECT_EQ(ev[1].at("kind"), "started");
}

TEST(StatusJson, PlatformReachability) {
  struct Case {
    std::int64_t interval;
    std::int64_t last;  // seconds before now; -1: never
    bool reachable;
    std::int64_t window;
  };
  // The windows match three intervals with a floor of 90: interval 60 gives 180, while 5 would
  // give 15 and is raised to 90. The limit itself still counts, so an age of 90 is reachable and
  // 91 is not.
  const std::vector<Case> cases = {
      {30, 0, true, 90},     {30, 90, true, 90},  {30, 91, false, 90}, {60, 179, true, 180},
      {60, 181, false, 180}, {30, -1, false, 90}, {5, 80, true, 90},  // short intervals keep the 90
                                                                      // s floor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.last));
    StatusSnapshot s;
    s.heartbeat_interval_sec = c.interval;
    StatusView v = viewOf(s);
    // A last heartbeat of 0 stands for none at all, and such a platform is never reachable in
    // these cases.
    v.last_heartbeat_unix = c.last < 0 ? 0 : v.now_unix - c.last;
    const json::object o = json::parse(statusJson(v)).as_object();
    EXPECT_EQ(o.at("platform").at("reachable"), c.reachable);
    EXPECT_EQ(o.at("platform").at("reachable_window_sec"), c.window);
  }
}

TEST(StatusPage, ShowsStateJobsAndLimitsWithoutScript) {
  const StatusSnapshot s = twoJobHost();
  const std::string page = statusPageHtml(viewOf(s));
  // The texts cover both jobs: the measured one shows its figures with units, and the paused one
  // shows its reason next to its state.
  for (const char* text :
       {"<p class=\"headline\">Paused</p>", "Reason: 您正在使用电脑，已自动暂停",
        "<th scope=\"row\">job-a</th>", "<td>running</td>", "<td>1h 2m</td>", "<td>12.5 %</td>",
        "<td>64 MiB</td>", "<td>paused (您正在使用电脑，已自动暂停)</td>", "<td>not measured</td>",
        "<dd>09:00-18:00</dd>", "<dd>8192 MiB</dd>", "<dd>Card X</dd>", "<dd>33.3 %</dd>",
        "<dd>61 °C</dd>", "Platform reachable</dt><dd>yes</dd>", "No events yet."}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Self-contained: nothing is loaded from anywhere.
  for (const char* outside : {"src=", "href=", "@import", "url(", "http://", "https://"}) {
    // The search covers the whole page, data included, so the sample texts must not contain a link
    // themselves.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // The script writes text only.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  // These calls would parse a job's text as markup when the page updates itself, undoing the
  // escaping done on the server.
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);
}

TEST(StatusPage, HostileTextsAreEscapedEverywhere) {
  // Mixes an element, single and double quotes, an ampersand and an event attribute, so that
  // escaping is tested for both element content and attribute values.
  const std::string evil = "<script>alert('x')</script>&\"<img src=x onerror=y>";
  StatusSnapshot s = twoJobHost();
  // The same text goes into each free-text field the page shows, so one field written without
  // escaping is enough to fail the test.
  s.reason = evil;
  s.jobs[0].job_id = evil;
  s.jobs[1].reason = evil;
  s.gpus.names = {evil};
  s.limits.available_hours = {evil};
  const std::vector<StatusEvent> events = {{1704164644, EventKind::kPaused, evil, evil}};
  StatusView v = viewOf(s, events);
  v.version = evil;

  const std::string page = statusPageHtml(v);
  // Safe to search for, because the page's own script does not begin with `alert`; a match could
  // only come from the data.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("'x'"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;&lt;img"),
            std::string::npos);
  // Exactly the page's own script element.
  std::size_t scripts = 0;
  // Matches the opening of a script element with or without attributes. The search resumes one
  // character further on, so each opening is counted once.
  for (auto p = page.find("<script"); p != std::string::npos; p = page.find("<script", p + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 1u);

  const std::string doc = statusJson(v);
  // The JSON must contain none of these characters in raw form, while the parsed values below
  // still equal the original text.
  EXPECT_EQ(doc.find_first_of("<>&"), std::string::npos) << doc;
  const json::object o = json::parse(doc).as_object();
  EXPECT_EQ(json::value_to<std::string>(o.at("jobs").at(0).at("job_id")),
            evil);  // the text itself survives
  EXPECT_EQ(json::value_to<std::string>(o.at("version")), evil);

  EXPECT_EQ(htmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
}

// Returns what lies between the first `open` and the next `close`, or an empty string if either is
// missing. The test below asserts that it is not empty, so it cannot go on to hash nothing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  auto a = text.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  auto b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

TEST(StatusPage, CspAllowsExactlyTheInlineScriptAndStyle) {
  const StatusSnapshot s = twoJobHost();
  const std::string page = statusPageHtml(viewOf(s));
  const std::string& csp = statusPageCsp();
  // A policy names an inline block by the Base64 of its SHA-256 digest. The digest covers the
  // exact text between the tags, so changing even one space in the script or style needs a new
  // hash in the header.
  const auto hash = [](const std::string& text) {
    return "'sha256-" + core::base64Encode(core::sha256(text)) + "'";
  };
  const std::string script = between(page, "<script>", "</script>");
  const std::string style = between(page, "<style>", "</style>");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  EXPECT_NE(csp.find("script-src " + hash(script) + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src " + hash(style) + ";"), std::string::npos) << csp;
  // Whatever has no directive of its own is refused by default, which is why the script, the style
  // and the page's own requests are each allowed separately.
  EXPECT_TRUE(csp.starts_with("default-src 'none';"));
  EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos);
  // Rules out both `'unsafe-inline'` and `'unsafe-eval'`; the first would let in scripts that the
  // hashes do not cover.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

// ---------------------------------------------------------------- board

TEST(StatusBoard, EventRingCountersAndViewWindow) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // The board reads the time through this lambda, which refers to the local `now`. Moving that
  // variable forward tests the window without sleeping.
  StatusBoard board(3, [&now] { return now; });
  // Even numbers start and odd ones fail: 0, 2 and 4 give three starts, 1 and 3 give two failures.
  // With room for three, j0 and j1 drop out.
  for (int i = 0; i < 5; ++i) {
    board.addEvent(
        {i, i % 2 ? EventKind::kFailed : EventKind::kStarted, "j" + std::to_string(i), ""});
  }
  const auto events = board.events();
  ASSERT_EQ(events.size(), 3u);  // the newest three, newest first
  EXPECT_EQ(events[0].job_id, "j4");
  EXPECT_EQ(events[2].job_id, "j2");
  EXPECT_EQ(board.jobStarts(), 3u);  // counters count every event, not only those kept
  EXPECT_EQ(board.jobFailures(), 2u);

  EXPECT_FALSE(board.viewedRecently());
  board.markViewed();
  EXPECT_TRUE(board.viewedRecently());
  // Exactly at the end of the window the view still counts; one second later it does not.
  now += StatusBoard::kViewWindow;
  EXPECT_TRUE(board.viewedRecently());
  now += 1s;
  EXPECT_FALSE(board.viewedRecently());
}

// ---------------------------------------------------------------- metrics

TEST(ExtendedMetrics, ParseBackStrictly) {
  StatusSnapshot s = twoJobHost();
  // Contains a quote, a backslash and a newline, the three characters that need escaping in a
  // label value. The lookups below find the series only if writing and parsing undo each other
  // exactly.
  s.jobs[1].job_id = "we\"ird\\job\nid";
  s.jobs[1].cpu_pct = 0.25;
  s.jobs[1].memory_mb = 3;
  Stats stats;
  stats.setJobsRunning(2);
  // The four counts are starts, failures, dialer streams and long-poll streams, as the checks
  // below show. All differ, so a swapped pair would be noticed. Parsing the joined page also
  // proves that the two parts share no family.
  const std::string page = metricsPage(stats) + extendedMetrics(s, 7, 2, 3, 1);
  ASSERT_TRUE(page.starts_with(metricsPage(stats)));
  const ParsedMetrics m = parseOk(page);

  EXPECT_EQ(m.value("orvane_jobs_running"), 2);
  EXPECT_EQ(m.value("orvane_job_cpu_percent", {{"job_id", "job-a"}}), 12.5);
  EXPECT_EQ(m.value("orvane_job_cpu_percent", {{"job_id", "we\"ird\\job\nid"}}), 0.25);
  // The snapshot holds MiB and the metric bytes: 64 * 1024 * 1024 = 67108864.
  EXPECT_EQ(m.value("orvane_job_memory_bytes", {{"job_id", "job-a"}}), 64.0 * 1024 * 1024);
  EXPECT_EQ(m.value("orvane_job_memory_bytes", {{"job_id", "we\"ird\\job\nid"}}),
            3.0 * 1024 * 1024);
  EXPECT_EQ(m.value("orvane_job_gpu_memory_bytes", {{"job_id", "job-a"}}), 0);
  // Unmeasured figures are left out, not written as 0.
  EXPECT_FALSE(m.value("orvane_job_gpu_memory_bytes", {{"job_id", "we\"ird\\job\nid"}}));
  // Each state has its own series even when it is not in force, so the six others must be present
  // with 0 and not be missing.
  for (const char* state : {"accept", "reject", "resume", "drain", "migrate", "none"}) {
    EXPECT_EQ(m.value("orvane_governance_state", {{"state", state}}), 0) << state;
  }
  EXPECT_EQ(m.value("orvane_governance_state", {{"state", "pause"}}), 1);
  EXPECT_EQ(m.value("orvane_relay_streams_in_flight", {{"path", "dialer"}}), 3);
  EXPECT_EQ(m.value("orvane_relay_streams_in_flight", {{"path", "long_poll"}}), 1);
  EXPECT_EQ(m.value("orvane_job_starts_total"), 7);
  EXPECT_EQ(m.value("orvane_job_failures_total"), 2);
  EXPECT_EQ(m.types.at("orvane_job_starts_total"), "counter");
  EXPECT_EQ(m.types.at("orvane_governance_state"), "gauge");
  // The parser does not insist on HELP lines, so this checks separately that every typed family
  // has one.
  for (const auto& [family, type] : m.types) EXPECT_TRUE(m.help.count(family)) << family;

  // Before the first decision no state is 1; an empty action reads "none".
  StatusSnapshot fresh;
  const ParsedMetrics f = parseOk(extendedMetrics(fresh, 0, 0, 0, 0));
  EXPECT_EQ(f.value("orvane_governance_state", {{"state", "none"}}), 0);
  // Only the flag changes; the action is still empty. The `none` series going from 0 to 1
  // therefore depends on a decision having been made.
  fresh.decided = true;
  const ParsedMetrics g = parseOk(extendedMetrics(fresh, 0, 0, 0, 0));
  EXPECT_EQ(g.value("orvane_governance_state", {{"state", "none"}}), 1);
}

TEST(ExtendedMetrics, TheParserRefusesBrokenPages) {
  const std::string ok = "# HELP a_b A\n# TYPE a_b gauge\na_b{x=\"1\"} 2\n";
  // A correct page has to pass first; otherwise a parser that refuses everything would satisfy the
  // table below.
  ASSERT_TRUE(std::holds_alternative<ParsedMetrics>(parseMetrics(ok)));
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"no final newline", "a 1"},
      {"bad name", "1a 1\n"},
      {"bad value", "a 1x\n"},
      {"no value", "a\n"},
      {"bad type", "# TYPE a gauges\na 1\n"},
      {"second TYPE", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
      {"TYPE after samples", "a 1\n# TYPE a gauge\n"},
      {"split family", "a 1\nb 1\na{x=\"2\"} 1\n"},
      {"repeated series", "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"unquoted label", "a{x=1} 1\n"},
      {"bad escape", "a{x=\"\\t\"} 1\n"},
      {"raw quote", "a{x=\"a\"b\"} 1\n"},
      {"unterminated", "a{x=\"1} 1\n"},
      {"bad label name", "a{1x=\"1\"} 1\n"},
      {"bad timestamp", "a 1 soon\n"},
  };
  for (const auto& [what, page] : broken) {
    SCOPED_TRACE(what);
    // Checks that some error comes back, not which one, so the wording of the messages can change
    // freely.
    EXPECT_TRUE(std::holds_alternative<std::string>(parseMetrics(page))) << page;
  }
  // Each special character becomes two: the newline turns into a backslash and an `n`, which keeps
  // a sample on a single line.
  EXPECT_EQ(metricLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// ---------------------------------------------------------------- over loopback HTTP

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

RawAnswer rawExchange(unsigned short port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(sock, boost::asio::buffer(request));
  std::string data;
  char chunk[4096];
  boost::system::error_code ec;
  // Ends when a read reports an error, which includes the server closing the connection. Requests
  // sent through here therefore need `Connection: close`.
  for (;;) {
    const std::size_t n = sock.read_some(boost::asio::buffer(chunk), ec);
    if (ec) break;
    data.append(chunk, n);
  }
  RawAnswer out;
  if (data.starts_with("HTTP/1.1 ") && data.size() >= 12) out.status = std::stoi(data.substr(9, 3));
  auto blank = data.find("\r\n\r\n");
  if (blank != std::string::npos) {
    // Keeps the line ending of the last header, so a search for a header followed by CRLF works
    // for that one too.
    out.head = data.substr(0, blank + 2);
    out.body = data.substr(blank + 4);
  }
  return out;
}

class StatusEndpointTest : public ::testing::Test {
 protected:
  StatusEndpointTest() : work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StatusEndpointTest() override {
    // The endpoint goes while the io thread is still running and before the board and stats it was
    // given are destroyed.
    endpoint_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  unsigned short start(StatusBoard* board) {
    endpoint_ = std::make_unique<Endpoint>(boost::asio::make_strand(io_), "hk", "1.2.3",
                                           std::function<void()>{}, stats_);
    // Attached before listening starts, so the very first request already finds the status routes.
    // With a null board the step is skipped and the endpoint has none.
    if (board) endpoint_->attachStatus(board);
    auto port = endpoint_->listen("127.0.0.1:0");
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
  RawAnswer ask(unsigned short port, const std::string& method, const std::string& path,
                const std::string& host) {
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    // An empty `host` leaves the header out altogether, which is how the tests produce a request
    // without a Host.
    if (!host.empty()) req += "Host: " + host + "\r\n";
    // States that no body follows, so the server does not have to wait for one.
    if (method == "POST" || method == "PUT") req += "Content-Length: 0\r\n";
    return rawExchange(port, req + "Connection: close\r\n\r\n");
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  Stats stats_;
  // Declared before `endpoint_` and so destroyed after it; the endpoint is given this board's
  // address.
  StatusBoard board_;
  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(StatusEndpointTest, HostAndMethodRulesOfTheNewRoutes) {
  board_.publish(twoJobHost());
  const unsigned short port = start(&board_);
  const std::string local = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string method, path, host;
    int status;
  };
  // The order of checks shows in the rows: a foreign Host gets 403 even with a method that would
  // earn 405. A query string does not affect routing, while a trailing slash makes a different
  // path.
  const std::vector<Case> cases = {
      {"GET", "/", local, 200},
      {"HEAD", "/", "localhost", 200},
      {"GET", "/status.json", "[::1]:" + std::to_string(port), 200},
      {"HEAD", "/status.json", local, 200},
      {"GET", "/?refresh=1", local, 200},
      {"POST", "/", local, 405},
      {"PUT", "/status.json", local, 405},
      {"DELETE", "/", local, 405},
      {"OPTIONS", "/status.json", local, 405},
      {"GET", "/", "evil.example", 403},
      {"GET", "/status.json", "evil.example:" + std::to_string(port), 403},
      {"POST", "/", "evil.example", 403},  // the Host check comes first
      {"GET", "/", "", 400},
      {"GET", "/status.json", "", 400},
      {"GET", "/index.html", local, 404},
      {"GET", "/status.json/", local, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host);
    EXPECT_EQ(ask(port, c.method, c.path, c.host).status, c.status);
  }

  const RawAnswer page = ask(port, "GET", "/", local);
  // Compared as exact text with the line ending, so a changed spelling or an extra parameter
  // fails. The policy must be the same one whose hashes were checked against the page.
  const std::vector<std::string> page_headers = {
      "Content-Type: text/html; charset=utf-8", "X-Content-Type-Options: nosniff",
      "Cache-Control: no-store", "Content-Security-Policy: " + statusPageCsp()};
  for (const std::string& header : page_headers) {
    EXPECT_NE(page.head.find(header + "\r\n"), std::string::npos) << header << "\n" << page.head;
  }
  EXPECT_NE(page.body.find("job-b"), std::string::npos);
  const RawAnswer doc = ask(port, "GET", "/status.json", local);
  for (const char* header : {"Content-Type: application/json", "X-Content-Type-Options: nosniff",
                             "Cache-Control: no-store"}) {
    EXPECT_NE(doc.head.find(std::string(header) + "\r\n"), std::string::npos) << header;
  }
  EXPECT_EQ(json::parse(doc.body).at("jobs").as_array().size(), 2u);
}

TEST_F(StatusEndpointTest, ReadsMarkTheBoardViewedAndMetricsGrow) {
  for (const char* path : {"/", "/status.json", "/metrics"}) {
    SCOPED_TRACE(path);
    // A new board for each path, because a view counts for a whole window and would carry over to
    // the next path.
    StatusBoard board;
    const unsigned short port = start(&board);
    // Refused requests and the health document do not count as views.
    EXPECT_EQ(ask(port, "GET", path, "evil.example").status, 403);
    EXPECT_EQ(ask(port, "GET", "/health", "127.0.0.1").status, 200);
    // The refused request used the same path as the accepted one below, so only its Host kept it
    // from counting as a view.
    EXPECT_FALSE(board.viewedRecently());
    EXPECT_EQ(ask(port, "GET", path, "127.0.0.1").status, 200);
    EXPECT_TRUE(board.viewedRecently());
    // This turn's board is about to go out of scope while the endpoint still knows its address, so
    // the endpoint has to go first.
    endpoint_.reset();
  }

  stats_.setJobsRunning(1);
  board_.publish(twoJobHost());
  const unsigned short port = start(&board_);
  const RawAnswer metrics = ask(port, "GET", "/metrics", "127.0.0.1");
  // The basic page comes first and unchanged, with the extra families after it, so a reader of the
  // old metrics finds them where they were.
  EXPECT_TRUE(metrics.body.starts_with(metricsPage(stats_))) << metrics.body;
  const ParsedMetrics m = parseOk(metrics.body);
  EXPECT_EQ(m.value("orvane_jobs_running"), 1);
  EXPECT_EQ(m.value("orvane_governance_state", {{"state", "pause"}}), 1);
  EXPECT_EQ(m.value("orvane_job_cpu_percent", {{"job_id", "job-a"}}), 12.5);
}

TEST_F(StatusEndpointTest, WithoutABoardNothingChanges) {
  stats_.setJobsRunning(2);
  const unsigned short port = start(nullptr);
  EXPECT_EQ(ask(port, "GET", "/", "127.0.0.1").status, 404);
  EXPECT_EQ(ask(port, "GET", "/status.json", "127.0.0.1").status, 404);
  // Full equality: without a board not one extra metric line may appear.
  EXPECT_EQ(ask(port, "GET", "/metrics", "127.0.0.1").body, metricsPage(stats_));
}

}  // namespace
}  // namespace agent::health
