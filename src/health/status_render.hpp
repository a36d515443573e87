#pragma once

// Renders the status board for the owner: the JSON document of "/status.json", the
// self-contained HTML page of "/" (rendered here so it reads without JavaScript, refreshed by
// a small inline script that builds nodes with textContent only), and the metrics lines
// appended after the fixed ones of "/metrics". Pure functions of their inputs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "health/status_board.hpp"

namespace agent::health {

// Everything one rendering shows.
struct StatusView {
  const StatusSnapshot* snapshot = nullptr;
  std::vector<StatusEvent> events;  // newest first
  std::int64_t last_heartbeat_unix = 0;
  std::int64_t now_unix = 0;
  std::string version;
};

// The platform counts as reachable while the last successful heartbeat is at most this old:
// three heartbeat intervals, at least 90 s.
std::int64_t reachableWindowSec(std::int64_t heartbeat_interval_sec);

// The JSON document: one object, keys sorted, '<', '>' and '&' escaped as \u00XX, then "\n".
std::string statusJson(const StatusView& view);

// The whole page. Every text from the board is HTML-escaped.
std::string statusPageHtml(const StatusView& view);

// The Content-Security-Policy sent with the page: nothing may load; the one inline script and
// the one inline style are allowed by their SHA-256; fetches only to the page's own origin.
const std::string& statusPageCsp();

// &, <, >, " and ' as character references.
std::string htmlEscape(std::string_view text);

// A label value of the text exposition format: backslash, double quote and line feed escaped.
std::string metricLabelValue(std::string_view text);

// The metrics appended after the fixed lines of "/metrics": per-job CPU, memory and GPU
// memory gauges labelled job_id (measured jobs only), the governance state as a labelled
// gauge, relay requests in flight, job starts and failures as counters. HELP and TYPE for
// each family; every line ends in "\n".
std::string extendedMetrics(const StatusSnapshot& snapshot, std::uint64_t job_starts,
                            std::uint64_t job_failures, std::int64_t dialer_streams,
                            std::int64_t long_poll_requests);

// "42s", "5m 3s", "2h 5m", "3d 4h".
std::string formatDuration(std::int64_t seconds);

}  // namespace agent::health
