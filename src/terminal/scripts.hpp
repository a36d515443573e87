#pragma once

// The shell scripts the web terminal runs inside tenant containers (with /bin/bash -lc). Every
// value from outside the script (URLs, digest) is written as one single-quoted shell word.

#include <string>
#include <string_view>
#include <vector>

namespace agent::terminal {

// `value` as one single-quoted shell word: 'it'\''s'.
std::string shellQuote(std::string_view value);

// Downloads ttyd to /usr/local/bin/ttyd unless an executable copy of at least 500,000 bytes is
// there: each URL in order with curl (when present), kept only when its SHA-256 (sha256sum)
// equals `sha256`, otherwise removed. Exits 0 with a usable copy, else prints "ttyd download
// failed" to standard error and exits 1. An empty digest accepts no download.
std::string ttydDownloadScript(const std::vector<std::string>& urls, std::string_view sha256);

// Exits 0 when ttyd answers on 127.0.0.1:7681: curl, else wget (under `timeout` when present,
// since busybox wget refuses --timeout), else bash's /dev/tcp with an HTTP/1.0 GET whose first
// 16 bytes must hold "HTTP/" and a digit. Stops at the first failing command.
std::string ttydProbeScript();

// Kills every process named ttyd except process 1 (the container's own command), waits 0.2 s,
// exits 0. Needs nothing but bash and /proc.
std::string ttydKillScript();

// Joins the exec's standard input and output to 127.0.0.1:7681 with the first tool present:
// /usr/local/bin/termpipe, python3, socat, nc; otherwise prints "no termpipe/python3/socat/nc"
// to standard error and exits 127.
std::string relayPipeScript();

// The one-off development set-up; never fails.
std::string devboxSetupScript();

}  // namespace agent::terminal
