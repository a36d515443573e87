/*
 * Turns one status snapshot, the recent events and the heartbeat times into three texts: a JSON
 * document, an HTML page and metrics lines. The page is built from small body helpers that escape
 * their text and that statusPageHtml wraps in sections. Its inline script then fetches the JSON
 * every five seconds and rebuilds the same sections in the browser, so labels, JSON keys and
 * element ids exist twice and have to change together. The style and script constants are both
 * written into the page and hashed for its Content-Security-Policy. Nothing is kept between calls
 * except that policy string, built once.
 */
#include "health/status_render.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace agent::health {

namespace json = boost::json;

namespace {

// Floor for reachableWindowSec: with a heartbeat interval below 30 s, three intervals would be a
// shorter window than this.
constexpr std::int64_t kMinReachableWindowSec = 90;

// "2024-01-02 03:04:05 UTC"; the script writes the same form.
std::string utcTime(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  // gmtime_r fills this local struct, whereas plain gmtime returns a pointer to shared static
  // storage that another thread could overwrite.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The form above takes 23 characters plus the terminator for a four-digit year, so 32 leaves
  // room to spare.
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf.data();
}

// Maps a governance action name to the owner's wording. The ACTIONS table in kScript holds the
// same texts and the same fallback; if they differ, the line changes at the first refresh. An
// empty or unknown action falls through to "not lending".
std::string actionText(std::string_view action) {
  if (action == "accept") return "accepting new jobs";
  if (action == "reject") return "at capacity, taking no new jobs";
  if (action == "resume") return "resuming paused jobs";
  if (action == "pause") return "tenant jobs paused";
  if (action == "drain") return "reclaiming: jobs asked to finish";
  if (action == "migrate") return "reclaiming: jobs moved to another host";
  return "not lending";
}

// Tests decided first, so that a default snapshot reads "Starting" and not as a lending state
// nobody has chosen yet. The script makes the same choice from the "decided" and "lending" keys.
std::string headline(const StatusSnapshot& s) {
  if (!s.decided) return "Starting";
  return isLending(s) ? "Lending" : "Paused";
}

// One decimal, so 12.34 becomes "12.3 %"; the script's pct uses toFixed(1) for the same look.
std::string pct(double v) { return fmt::format("{:.1f} %", v); }
// The fields named _mb are treated as units of 1024 * 1024 bytes, here by the label and in
// extendedMetrics by the multiplication.
std::string mib(std::int64_t v) { return fmt::format("{} MiB", v); }

// The keys are the ones the script's limits function reads, so renaming one here breaks the
// refresh. Raw values are sent, including zero reserves while policy_known is false; turning them
// into "not set" or "not known yet" is left to the reader.
json::object limitsJson(const OwnerLimits& l) {
  json::object o;
  // Stays an empty array when no hours are set, never null, because the script reads its length to
  // choose "always".
  json::array hours;
  for (const auto& h : l.available_hours) hours.emplace_back(h);
  o["available_hours"] = std::move(hours);
  o["idle_auto_pause"] = l.idle_auto_pause;
  o["idle_threshold_sec"] = l.idle_threshold_sec;
  o["idle_resume_after_sec"] = l.idle_resume_after_sec;
  o["max_concurrent_jobs"] = l.max_concurrent_jobs;
  o["pause_when_gpu_usage_above_pct"] = l.pause_when_gpu_usage_above_pct;
  o["policy_known"] = l.policy_known;
  o["reserved_gpu_util_pct"] = l.reserved_gpu_util_pct;
  o["reserved_vram_mb"] = l.reserved_vram_mb;
  o["reserved_cpu_cores"] = l.reserved_cpu_cores;
  o["reserved_ram_mb"] = l.reserved_ram_mb;
  return o;
}

// An absent figure becomes an explicit JSON null and its key stays in the object. The script
// compares with === null, so a missing key would arrive as undefined, pass that test and fail in
// toFixed.
template <typename T>
json::value nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::value(*v);
}

// --- HTML bodies of the sections; the inline script builds the same structure.

void dlItem(std::string& out, std::string_view term, std::string_view value) {
  // Term and value are both escaped here, so callers pass plain text. Text escaped beforehand
  // would be escaped twice and show its character references on the page.
  out += "<dt>";
  out += htmlEscape(term);
  out += "</dt><dd>";
  out += htmlEscape(value);
  out += "</dd>";
}

// Escapes text but writes cls as it stands, so cls has to be a fixed class name from the code,
// such as "headline", and not text from the board.
void para(std::string& out, std::string_view text, std::string_view cls = "") {
  out += cls.empty() ? "<p>" : fmt::format("<p class=\"{}\">", cls);
  out += htmlEscape(text);
  out += "</p>";
}

// Same structure as the script's state function: headline, then the reason if there is one, then
// the decision with its time.
std::string stateBody(const StatusSnapshot& s) {
  std::string out;
  para(out, headline(s), "headline");
  // Returns before the decision line, since decided_unix is still 0 in a default snapshot and
  // would be printed as a time in 1970.
  if (!s.decided) {
    para(out, "The agent has not decided yet; the first decision comes with the first heartbeat.");
    return out;
  }
  if (!s.reason.empty()) para(out, "Reason: " + s.reason);
  para(out, "Decision: " + actionText(s.action) + ", at " + utcTime(s.decided_unix));
  return out;
}

std::string limitsBody(const OwnerLimits& l) {
  std::string out = "<dl>";
  std::string hours = "always";
  if (!l.available_hours.empty()) {
    // Drops the "always" default before joining. The loop uses an empty string to recognise the
    // first entry, so without this the result would begin with "always, ".
    hours.clear();
    for (const auto& h : l.available_hours) hours += (hours.empty() ? "" : ", ") + h;
  }
  dlItem(out, "Available hours", hours);
  dlItem(out, "Pause while you use the computer", l.idle_auto_pause ? "on" : "off");
  dlItem(out, "Idle time before you count as away", formatDuration(l.idle_threshold_sec));
  dlItem(out, "Idle time before paused jobs resume", formatDuration(l.idle_resume_after_sec));
  dlItem(out, "Jobs at once, at most", std::to_string(l.max_concurrent_jobs));
  // Zero means no limit is set, so it is worded as such; "0.0 %" would read as pausing at the
  // slightest load.
  dlItem(out, "Pause when the host GPU is busier than",
         l.pause_when_gpu_usage_above_pct > 0 ? pct(l.pause_when_gpu_usage_above_pct) : "not set");
  // Until a decision has supplied the policy the reserves hold their zero defaults, which would
  // wrongly tell the owner that nothing is kept back.
  if (l.policy_known) {
    dlItem(out, "GPU kept for you", fmt::format("{} %", l.reserved_gpu_util_pct));
    dlItem(out, "GPU memory kept for you", mib(l.reserved_vram_mb));
    dlItem(out, "CPU cores kept for you", fmt::format("{}", l.reserved_cpu_cores));
    dlItem(out, "Memory kept for you", mib(l.reserved_ram_mb));
  } else {
    dlItem(out, "Reserves", "not known yet");
  }
  out += "</dl>";
  return out;
}

// Gives "paused (some reason)" or just the state when there is no reason. The result is plain
// text; jobsBody escapes it with the other cells.
std::string jobState(const JobRow& j) {
  return j.reason.empty() ? j.state : j.state + " (" + j.reason + ")";
}

std::string jobsBody(const std::vector<JobRow>& jobs) {
  std::string out;
  if (jobs.empty()) {
    para(out, "No tenant jobs are running.");
    return out;
  }
  // The order of the six headings has to match the order of the cells array below, and also the
  // heading and cell lists in the script's jobs function.
  out +=
      "<table><caption>Tenant jobs</caption><thead><tr><th scope=\"col\">Job</th>"
      "<th scope=\"col\">State</th><th scope=\"col\">Uptime</th><th scope=\"col\">CPU</th>"
      "<th scope=\"col\">Memory</th><th scope=\"col\">GPU memory</th></tr></thead><tbody>";
  for (const auto& j : jobs) {
    // Plain text for one row. The optionals are tested for presence, not for value, so a measured
    // 0 is shown as a figure and only an absent one as "not measured".
    const std::array<std::string, 6> cells = {
        j.job_id,
        jobState(j),
        formatDuration(j.uptime_sec),
        j.cpu_pct ? pct(*j.cpu_pct) : "not measured",
        j.memory_mb ? mib(*j.memory_mb) : "not measured",
        j.gpu_memory_mb ? mib(*j.gpu_memory_mb) : "not measured",
    };
    out += "<tr>";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The first cell, the job ID, is a row header, so that assistive technology can name the job
      // when it reads the other cells of the row.
      out += i == 0 ? "<th scope=\"row\">" : "<td>";
      out += htmlEscape(cells[i]);
      out += i == 0 ? "</th>" : "</td>";
    }
    out += "</tr>";
  }
  out += "</tbody></table>";
  return out;
}

// Tells three cases apart, in this order: not measured yet, measured with no GPU found, and
// measured with figures. The measured test has to come first, because available is also false by
// default and would otherwise report a missing GPU before anyone had looked.
std::string gpusBody(const GpuFacts& g) {
  std::string out;
  if (!g.measured) {
    para(out, "GPU figures are measured while this page is open; they appear within seconds.");
    return out;
  }
  if (!g.available) {
    para(out, "No GPU detected (measured at " + utcTime(g.measured_unix) + ").");
    return out;
  }
  std::string names;
  // Joins with a comma before each name but the first; names being empty marks the first.
  for (const auto& n : g.names) names += (names.empty() ? "" : ", ") + n;
  out += "<dl>";
  dlItem(out, "GPUs", names);
  dlItem(out, "Utilisation", pct(g.utilization_pct));
  dlItem(out, "Temperature", fmt::format("{:.0f} °C", g.temperature_c));
  dlItem(out, "Memory in use", mib(g.memory_used_mb) + " of " + mib(g.memory_total_mb));
  dlItem(out, "Measured at", utcTime(g.measured_unix));
  out += "</dl>";
  return out;
}

// Takes window and reachable from statusPageHtml instead of working them out, so the window named
// in the text is the one the verdict was based on.
std::string platformBody(std::int64_t last_heartbeat, std::int64_t now, std::int64_t window,
                         bool reachable) {
  std::string out = "<dl>";
  // A last heartbeat of 0 stands for none so far. The age is held at 0 or more, so a heartbeat
  // stamped slightly ahead of now reads "0s ago" and not as a negative time.
  dlItem(out, "Last heartbeat",
         last_heartbeat > 0
             ? utcTime(last_heartbeat) + " (" +
                   formatDuration(std::max<std::int64_t>(0, now - last_heartbeat)) + " ago)"
             : "none yet");
  dlItem(out, "Platform reachable",
         reachable ? "yes" : "no (no heartbeat within " + formatDuration(window) + ")");
  out += "</dl>";
  return out;
}

std::string eventText(const StatusEvent& e) {
  // The kind name is a string_view, which operator+ does not join to a std::string in the
  // standards before C++26, hence the conversion.
  std::string text = "Job " + e.job_id + " " + std::string(eventKindName(e.kind));
  if (!e.reason.empty()) text += ": " + e.reason;
  return text;
}

// Keeps the order it is given, which StatusView defines as newest first, so item 1 of the numbered
// list is the latest event.
std::string eventsBody(const std::vector<StatusEvent>& events) {
  std::string out;
  if (events.empty()) {
    para(out, "No events yet.");
    return out;
  }
  out += "<ol>";
  for (const auto& e : events) {
    out += "<li>";
    // Joins time and event text first and escapes the whole line once, so the job ID and the
    // reason are both covered.
    out += htmlEscape(utcTime(e.unix) + " — " + eventText(e));
    out += "</li>";
  }
  out += "</ol>";
  return out;
}

// Shows updated_unix, the time of the snapshot, not the time of rendering, so a stalled feed can
// be seen by its old timestamp. Needs a non-null snapshot.
std::string footerBody(const StatusView& v) {
  std::string out;
  para(out, "Agent version " + v.version + ". Figures as of " + utcTime(v.snapshot->updated_unix) +
                "; the page refreshes every 5 seconds.");
  return out;
}

// The raw string begins with the line break after its opening parenthesis, and that byte counts in
// the hash of the policy. Edits need no further step, because statusPageCsp hashes this same
// constant. The policy allows no style attributes, so styling has to go through classes here.
constexpr std::string_view kStyle = R"CSS(
body{font-family:system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1b1f24;line-height:1.45}
main{max-width:60rem;margin:0 auto;padding:1rem 1.25rem 2rem}
h1{font-size:1.5rem;margin:.5rem 0 1rem}
h2{font-size:1.1rem;margin:0 0 .5rem}
section{background:#fff;border:1px solid #d8dde3;border-radius:6px;padding:.75rem 1rem;margin:0 0 1rem}
.headline{font-size:1.4rem;font-weight:600;margin:.25rem 0}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.25rem 1rem;margin:0}
dt{color:#4a5561}dd{margin:0}
table{border-collapse:collapse;width:100%}
caption{text-align:left;color:#4a5561;padding-bottom:.25rem}
th,td{text-align:left;padding:.3rem .5rem;border-bottom:1px solid #e4e8ec}
ol{margin:0;padding-left:1.25rem}
footer{color:#4a5561;font-size:.9rem}
)CSS";

// Builds every section again from /status.json every 5 s. Nodes are made with createElement
// and filled with textContent only: no text from the agent is ever parsed as HTML.
constexpr std::string_view kScript = R"JS(
(function () {
  'use strict';
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function fill(id, nodes) {
    var p = document.getElementById(id);
    if (!p) return;
    while (p.firstChild) p.removeChild(p.firstChild);
    nodes.forEach(function (n) { p.appendChild(n); });
  }
  function dl(items) {
    var d = el('dl');
    items.forEach(function (it) { d.appendChild(el('dt', it[0])); d.appendChild(el('dd', it[1])); });
    return d;
  }
  function dur(s) {
    s = Math.max(0, Math.floor(s));
    var d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600);
    var m = Math.floor(s % 3600 / 60), r = s % 60;
    if (d > 0) return d + 'd ' + h + 'h';
    if (h > 0) return h + 'h ' + m + 'm';
    if (m > 0) return m + 'm ' + r + 's';
    return r + 's';
  }
  function utc(u) {
    var iso = new Date(u * 1000).toISOString();
    return iso.slice(0, 10) + ' ' + iso.slice(11, 19) + ' UTC';
  }
  function pct(v) { return v.toFixed(1) + ' %'; }
  function mib(v) { return v + ' MiB'; }
  var ACTIONS = {
    accept: 'accepting new jobs', reject: 'at capacity, taking no new jobs',
    resume: 'resuming paused jobs', pause: 'tenant jobs paused',
    drain: 'reclaiming: jobs asked to finish', migrate: 'reclaiming: jobs moved to another host'
  };
  function state(g) {
    if (!g.decided) {
      return [el('p', 'Starting', 'headline'),
        el('p', 'The agent has not decided yet; the first decision comes with the first heartbeat.')];
    }
    var out = [el('p', g.lending ? 'Lending' : 'Paused', 'headline')];
    if (g.reason) out.push(el('p', 'Reason: ' + g.reason));
    out.push(el('p', 'Decision: ' + (ACTIONS[g.action] || 'not lending') + ', at ' + utc(g.decided_unix)));
    return out;
  }
  function limits(l) {
    var items = [
      ['Available hours', l.available_hours.length ? l.available_hours.join(', ') : 'always'],
      ['Pause while you use the computer', l.idle_auto_pause ? 'on' : 'off'],
      ['Idle time before you count as away', dur(l.idle_threshold_sec)],
      ['Idle time before paused jobs resume', dur(l.idle_resume_after_sec)],
      ['Jobs at once, at most', String(l.max_concurrent_jobs)],
      ['Pause when the host GPU is busier than',
        l.pause_when_gpu_usage_above_pct > 0 ? pct(l.pause_when_gpu_usage_above_pct) : 'not set']];
    if (l.policy_known) {
      items.push(['GPU kept for you', l.reserved_gpu_util_pct + ' %'],
        ['GPU memory kept for you', mib(l.reserved_vram_mb)],
        ['CPU cores kept for you', String(l.reserved_cpu_cores)],
        ['Memory kept for you', mib(l.reserved_ram_mb)]);
    } else {
      items.push(['Reserves', 'not known yet']);
    }
    return [dl(items)];
  }
  function jobs(list) {
    if (!list.length) return [el('p', 'No tenant jobs are running.')];
    var t = el('table'), head = el('tr'), body = el('tbody'), th = el('thead');
    t.appendChild(el('caption', 'Tenant jobs'));
    ['Job', 'State', 'Uptime', 'CPU', 'Memory', 'GPU memory'].forEach(function (h) {
      var c = el('th', h); c.setAttribute('scope', 'col'); head.appendChild(c);
    });
    th.appendChild(head); t.appendChild(th);
    list.forEach(function (j) {
      var row = el('tr'), name = el('th', j.job_id);
      name.setAttribute('scope', 'row'); row.appendChild(name);
      [j.reason ? j.state + ' (' + j.reason + ')' : j.state, dur(j.uptime_sec),
        j.cpu_pct === null ? 'not measured' : pct(j.cpu_pct),
        j.memory_mb === null ? 'not measured' : mib(j.memory_mb),
        j.gpu_memory_mb === null ? 'not measured' : mib(j.gpu_memory_mb)
      ].forEach(function (v) { row.appendChild(el('td', v)); });
      body.appendChild(row);
    });
    t.appendChild(body);
    return [t];
  }
  function gpus(g) {
    if (!g.measured) return [el('p', 'GPU figures are measured while this page is open; they appear within seconds.')];
    if (!g.available) return [el('p', 'No GPU detected (measured at ' + utc(g.measured_unix) + ').')];
    return [dl([['GPUs', g.names.join(', ')], ['Utilisation', pct(g.utilization_pct)],
      ['Temperature', g.temperature_c.toFixed(0) + ' °C'],
      ['Memory in use', mib(g.memory_used_mb) + ' of ' + mib(g.memory_total_mb)],
      ['Measured at', utc(g.measured_unix)]])];
  }
  function platform(p) {
    return [dl([
      ['Last heartbeat', p.last_heartbeat_unix > 0 ?
        utc(p.last_heartbeat_unix) + ' (' + dur(p.heartbeat_age_sec) + ' ago)' : 'none yet'],
      ['Platform reachable', p.reachable ? 'yes' : 'no (no heartbeat within ' + dur(p.reachable_window_sec) + ')']])];
  }
  function events(list) {
    if (!list.length) return [el('p', 'No events yet.')];
    var o = el('ol');
    list.forEach(function (e) {
      o.appendChild(el('li', utc(e.unix) + ' \u2014 Job ' + e.job_id + ' ' + e.kind + (e.reason ? ': ' + e.reason : '')));
    });
    return [o];
  }
  function render(d) {
    fill('state-body', state(d.governance));
    fill('limits-body', limits(d.limits));
    fill('jobs-body', jobs(d.jobs));
    fill('gpus-body', gpus(d.gpus));
    fill('platform-body', platform(d.platform));
    fill('events-body', events(d.events));
    fill('footer-body', [el('p', 'Agent version ' + d.version + '. Figures as of ' + utc(d.updated_unix) +
      '; the page refreshes every 5 seconds.')]);
    document.body.setAttribute('data-updated', String(d.updated_unix));
  }
  function tick() {
    fetch('/status.json', { cache: 'no-store', credentials: 'omit' })
      .then(function (r) { if (!r.ok) throw new Error('HTTP ' + r.status); return r.json(); })
      .then(render)
      .catch(function () {
        fill('footer-body', [el('p', 'The agent is not answering; these are the last figures it gave.')]);
      });
  }
  setInterval(tick, 5000);
})();
)JS";

// Builds a policy source of the form 'sha256-...', where the single quotes are part of the syntax.
// A browser hashes exactly the text between the tags, so text has to be the element's content byte
// for byte, including leading and trailing line breaks.
std::string hashSource(std::string_view text) {
  return "'sha256-" + core::base64Encode(core::sha256(text)) + "'";
}

}  // namespace

// An interval of 10 s gives max(90, 30) = 90, one of 30 s gives exactly 90, and one of 60 s gives
// 180. The page and the JSON both call this, so they apply the same window.
std::int64_t reachableWindowSec(std::int64_t heartbeat_interval_sec) {
  return std::max(kMinReachableWindowSec, 3 * heartbeat_interval_sec);
}

// Shows the largest non-zero unit and the one below it, and cuts off the rest without rounding.
// For 183900 s the parts are d = 2, h = 11100 / 3600 = 3, m = 300 / 60 = 5 and r = 0, so the
// result is "2d 3h". The script's dur function repeats this arithmetic.
std::string formatDuration(std::int64_t s) {
  // A negative input is shown as "0s"; without this the remainders would come out negative.
  s = std::max<std::int64_t>(0, s);
  const std::int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, r = s % 60;
  if (d > 0) return fmt::format("{}d {}h", d, h);
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m {}s", m, r);
  return fmt::format("{}s", r);
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again.
// Escaping both kinds of quote makes the result fit for quoted attribute values as well as element
// text. Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A single pass again: replacing one character after another over the whole text could double the
// backslashes added for quotes and line feeds.
std::string metricLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The keys and nesting are what the script's render function reads. Figures go out as raw numbers
// and Unix times, and the script formats them the way the helpers above do. The snapshot pointer
// has to be non-null and stay valid during the call.
std::string statusJson(const StatusView& v) {
  const StatusSnapshot& s = *v.snapshot;
  json::object gov;
  gov["decided"] = s.decided;
  gov["lending"] = isLending(s);
  gov["accepting_jobs"] = s.accepting_jobs;
  gov["action"] = s.action;
  gov["reason"] = s.reason;
  gov["decided_unix"] = s.decided_unix;

  json::array jobs;
  for (const auto& j : s.jobs) {
    json::object o;
    o["job_id"] = j.job_id;
    o["state"] = j.state;
    o["reason"] = j.reason;
    o["uptime_sec"] = j.uptime_sec;
    // The three measured figures go through nullable, so a reader can tell "not measured" from a
    // real 0.
    o["cpu_pct"] = nullable(j.cpu_pct);
    o["memory_mb"] = nullable(j.memory_mb);
    o["gpu_memory_mb"] = nullable(j.gpu_memory_mb);
    jobs.emplace_back(std::move(o));
  }

  json::object gpus;
  gpus["measured"] = s.gpus.measured;
  gpus["measured_unix"] = s.gpus.measured_unix;
  gpus["available"] = s.gpus.available;
  json::array names;
  for (const auto& n : s.gpus.names) names.emplace_back(n);
  gpus["names"] = std::move(names);
  gpus["utilization_pct"] = s.gpus.utilization_pct;
  gpus["temperature_c"] = s.gpus.temperature_c;
  gpus["memory_used_mb"] = s.gpus.memory_used_mb;
  gpus["memory_total_mb"] = s.gpus.memory_total_mb;

  const std::int64_t window = reachableWindowSec(s.heartbeat_interval_sec);
  // Without a heartbeat the age is set to 0, because now minus 0 would report decades.
  const std::int64_t age = v.last_heartbeat_unix > 0 ? v.now_unix - v.last_heartbeat_unix : 0;
  json::object platform;
  platform["last_heartbeat_unix"] = v.last_heartbeat_unix;
  // Only the published age is held at 0 or more. With now at 1000 and a heartbeat at 1010 the raw
  // age is -10: this key says 0, and the test below still counts the platform as reachable.
  platform["heartbeat_age_sec"] = std::max<std::int64_t>(0, age);
  platform["reachable_window_sec"] = window;
  // The first test is needed because age is also 0 when there was no heartbeat, which would pass
  // the second. With a window of 90, an age of 90 is still reachable and 91 is not.
  platform["reachable"] = v.last_heartbeat_unix > 0 && age <= window;

  json::array events;
  for (const auto& e : v.events) {
    json::object o;
    o["unix"] = e.unix;
    o["kind"] = std::string(eventKindName(e.kind));
    o["job_id"] = e.job_id;
    o["reason"] = e.reason;
    events.emplace_back(std::move(o));
  }

  json::object doc;
  doc["version"] = v.version;
  doc["updated_unix"] = s.updated_unix;
  doc["governance"] = std::move(gov);
  doc["limits"] = limitsJson(s.limits);
  doc["jobs"] = std::move(jobs);
  doc["gpus"] = std::move(gpus);
  doc["platform"] = std::move(platform);
  doc["events"] = std::move(events);
  return core::json::canonical(doc) + "\n";
}

// Built on the first call and kept, which is enough because both hashed constants are fixed at
// compile time; initialising a static local is thread-safe. The reference stays valid for the rest
// of the program's normal run. The script's fetch of its own origin depends on connect-src 'self'.
const std::string& statusPageCsp() {
  static const std::string csp = "default-src 'none'; script-src " + hashSource(kScript) +
                                 "; style-src " + hashSource(kStyle) +
                                 "; connect-src 'self'; img-src 'none'; base-uri 'none'; "
                                 "form-action 'none'; frame-ancestors 'none'";
  return csp;
}

// Renders the complete page on the server, so it can be read before or without the script. Needs
// the same non-null snapshot as statusJson.
std::string statusPageHtml(const StatusView& v) {
  const StatusSnapshot& s = *v.snapshot;
  const std::int64_t window = reachableWindowSec(s.heartbeat_interval_sec);
  // The same rule as in statusJson, so the verdict does not flip when the script first refreshes
  // the page.
  const bool reachable = v.last_heartbeat_unix > 0 && v.now_unix - v.last_heartbeat_unix <= window;
  std::string out;
  // A starting capacity to save reallocations, not a limit; the string grows past it when there
  // are many jobs or events.
  out.reserve(16 * 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Host agent status</title><style>";
  out += kStyle;
  out += "</style></head><body><main><h1>Host agent status</h1>";
  // Wraps a finished body in a titled section. The body is added as HTML without escaping, so the
  // helpers must already have escaped their text; id and title have to be literals. An id of
  // "jobs" gives "jobs-title" and "jobs-body", and the script's fill looks up the latter and
  // silently does nothing if it is absent.
  const auto section = [&out](std::string_view id, std::string_view title, std::string body,
                              bool live) {
    out += fmt::format("<section aria-labelledby=\"{0}-title\"><h2 id=\"{0}-title\">{1}</h2>", id,
                       title);
    // A polite live region lets screen readers announce a change without interrupting. Only the
    // state section asks for it; the others hold figures such as uptimes that change at nearly
    // every refresh.
    out += fmt::format("<div id=\"{}-body\"{}>", id, live ? " aria-live=\"polite\"" : "");
    out += body;
    out += "</div></section>";
  };
  section("state", "Sharing this computer", stateBody(s), true);
  section("jobs", "Running jobs", jobsBody(s.jobs), false);
  section("limits", "Your limits", limitsBody(s.limits), false);
  section("gpus", "GPUs", gpusBody(s.gpus), false);
  section("platform", "Platform",
          platformBody(v.last_heartbeat_unix, v.now_unix, window, reachable), false);
  section("events", "Recent events", eventsBody(v.events), false);
  out += "<footer id=\"footer-body\">";
  out += footerBody(v);
  out += "</footer></main><script>";
  // Written straight between the tags, as the style is above: even one added space would change
  // the hash, and the browser would refuse to run the script. The script text must not contain a
  // closing script tag, which would end the element early.
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}

// Each family call writes the HELP and TYPE lines once, and the samples of that name follow
// directly, as the text format wants them grouped. The counts come in as arguments; only the job
// and governance figures are read from the snapshot.
std::string extendedMetrics(const StatusSnapshot& s, std::uint64_t job_starts,
                            std::uint64_t job_failures, std::int64_t dialer_streams,
                            std::int64_t long_poll_requests) {
  std::string out;
  const auto family = [&out](std::string_view name, std::string_view help, std::string_view type) {
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n", name, help, type);
  };
  // Writes one sample for each job for which value_of returns a value. The test is for presence,
  // so a measured 0 is written, while an unmeasured job gets no line instead of a false 0. The
  // family's HELP and TYPE lines appear even when no job has a figure.
  const auto perJob = [&](std::string_view name, auto value_of) {
    for (const auto& j : s.jobs) {
      if (auto v = value_of(j)) {
        out += fmt::format("{}{{job_id=\"{}\"}} {}\n", name, metricLabelValue(j.job_id), *v);
      }
    }
  };
  family("orvane_job_cpu_percent", "CPU use of a tenant job in percent of one core", "gauge");
  // Returns the number already formatted as text, unlike the integer gauges below, so that
  // formatFloat decides how the double is written.
  perJob("orvane_job_cpu_percent", [](const JobRow& j) -> std::optional<std::string> {
    if (!j.cpu_pct) return std::nullopt;
    return core::json::formatFloat(*j.cpu_pct);
  });
  family("orvane_job_memory_bytes", "Memory in use by a tenant job's container", "gauge");
  perJob("orvane_job_memory_bytes", [](const JobRow& j) -> std::optional<std::int64_t> {
    if (!j.memory_mb) return std::nullopt;
    // Converts to bytes in 64-bit arithmetic: 512 becomes 536870912.
    return *j.memory_mb * 1024 * 1024;
  });
  family("orvane_job_gpu_memory_bytes", "GPU memory in use by a tenant job's processes", "gauge");
  perJob("orvane_job_gpu_memory_bytes", [](const JobRow& j) -> std::optional<std::int64_t> {
    if (!j.gpu_memory_mb) return std::nullopt;
    return *j.gpu_memory_mb * 1024 * 1024;
  });

  family("orvane_governance_state", "Governance decision in force (1 for the current state)",
         "gauge");
  // The gauge has one line per state, with 1 on the state in force and 0 on the others, so a
  // series does not vanish when the state changes. An action added elsewhere needs an entry here,
  // or no line will show 1 for it.
  static constexpr std::array<std::string_view, 7> kStates = {
      "accept", "reject", "pause", "resume", "drain", "migrate", "none"};
  // Before the first decision this is empty and matches no entry, so all seven lines read 0. Once
  // decided, an empty action counts as "none".
  const std::string current = !s.decided ? "" : s.action.empty() ? "none" : s.action;
  for (auto state : kStates) {
    // Doubled braces are how fmt writes a literal brace, here the ones around the label.
    out += fmt::format("orvane_governance_state{{state=\"{}\"}} {}\n", state,
                       state == current ? 1 : 0);
  }

  family("orvane_relay_streams_in_flight", "Relay requests being served, by relay path", "gauge");
  // Both paths are samples of one family, told apart by the path label, so the second line gets no
  // HELP and TYPE of its own.
  out += fmt::format("orvane_relay_streams_in_flight{{path=\"dialer\"}} {}\n", dialer_streams);
  out +=
      fmt::format("orvane_relay_streams_in_flight{{path=\"long_poll\"}} {}\n", long_poll_requests);

  family("orvane_job_starts_total", "Tenant jobs started since the agent started", "counter");
  out += fmt::format("orvane_job_starts_total {}\n", job_starts);
  family("orvane_job_failures_total", "Tenant jobs failed since the agent started", "counter");
  out += fmt::format("orvane_job_failures_total {}\n", job_failures);
  return out;
}

}  // namespace agent::health
