/*
 * Builds the bash scripts as plain strings; nothing here runs them. The probe, kill and set-up
 * scripts are fixed literals, while the download and relay scripts go through fmt, so a brace
 * meant for the shell must be doubled there. Text put into those two passes through shellQuote
 * first. The port 7681 is written out in the Python program, the probe and the relay's socat and
 * nc lines, so it has to change together with kTtydPort.
 */
#include "terminal/scripts.hpp"

#include <fmt/format.h>

#include "terminal/settings.hpp"

namespace agent::terminal {

namespace {

// Copies standard input to the socket in a thread (then half-closes it) and the socket to
// standard output in the main thread; both read up to 64 KiB at a time and end quietly on
// any error or end of input. Double quotes only: the program travels in single quotes.
constexpr std::string_view kPythonPipe = R"SH(import os, socket, sys, threading
s = socket.create_connection(("127.0.0.1", 7681))
def up():
    try:
        while True:
            d = os.read(0, 65536)
            if not d:
                break
            s.sendall(d)
    except Exception:
        pass
    try:
        s.shutdown(socket.SHUT_WR)
    except Exception:
        pass
threading.Thread(target=up, daemon=True).start()
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        sys.stdout.buffer.write(d)
        sys.stdout.buffer.flush()
except Exception:
    pass
)SH";

}  // namespace

// Inside single quotes the shell takes every character literally, so only the quote itself needs
// work. An empty value gives '' and so still counts as a word.
std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new quoted part.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// set +e lets a failed curl fall through to the next URL. Each word carries its own leading space,
// so two URLs give "for url in 'a' 'b'; do", and none gives "for url in; do", which is valid bash
// and loops zero times.
std::string ttydDownloadScript(const std::vector<std::string>& urls, std::string_view sha256) {
  std::string words;
  for (const auto& url : urls) {
    if (url.empty()) continue;
    words += " " + shellQuote(url);
  }
  // clang-format off
  return fmt::format(R"SH(set +e
bin={bin}
want={digest}
mkdir -p /usr/local/bin
usable() {{ [ -x "$bin" ] && [ "$(wc -c < "$bin" 2>/dev/null || echo 0)" -ge {min} ]; }}
if usable; then exit 0; fi
if [ -n "$want" ] && command -v curl >/dev/null 2>&1; then
  for url in{urls}; do
    if curl -fsSL --connect-timeout 10 --max-time 60 -o "$bin" "$url"; then
      got=$(sha256sum "$bin" 2>/dev/null | cut -d " " -f 1)
      if [ "$got" = "$want" ]; then break; fi
    fi
    rm -f "$bin"
  done
fi
chmod +x "$bin" 2>/dev/null
if usable; then exit 0; fi
echo "ttyd download failed" >&2
exit 1
)SH",
      fmt::arg("bin", shellQuote(kTtydPath)), fmt::arg("digest", shellQuote(sha256)),
      fmt::arg("min", kMinTtydBytes), fmt::arg("urls", words));
  // clang-format on
}

// set -e is what makes a failed curl or wget count: without it the "exit 0" on the same line would
// report success. The read ends in "|| true" because a timeout or a short answer would otherwise
// stop the script before the case can judge what arrived.
std::string ttydProbeScript() {
  return R"SH(set -e
url=http://127.0.0.1:7681/
if command -v curl >/dev/null 2>&1; then curl -fsS --max-time 2 "$url" >/dev/null; exit 0; fi
if command -v wget >/dev/null 2>&1; then
  if command -v timeout >/dev/null 2>&1; then timeout 2 wget -q -O /dev/null "$url"; exit 0; fi
  wget -q -O /dev/null --timeout=2 "$url"; exit 0
fi
exec 3<>/dev/tcp/127.0.0.1/7681
printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
head=
IFS= read -r -n 16 -t 2 head <&3 || true
case "$head" in *HTTP/[0-9]*) exit 0 ;; esac
echo "no HTTP answer on 127.0.0.1:7681" >&2
exit 1
)SH";
}

// The name is cleared on every turn, so a process that vanishes before its comm file is read
// cannot be taken for the ttyd seen before it.
std::string ttydKillScript() {
  return R"SH(for d in /proc/[0-9]*; do
  p=${d#/proc/}
  [ "$p" = 1 ] && continue
  c=
  read -r c < "$d/comm" 2>/dev/null || true
  [ "$c" = ttyd ] && kill "$p" 2>/dev/null
done
sleep 0.2 2>/dev/null
exit 0
)SH";
}

// exec replaces the shell with the tool, which then owns the exec's input and output directly, and
// its exit status becomes the script's.
std::string relayPipeScript() {
  return fmt::format(R"SH(set -e
if [ -x {termpipe} ]; then exec {termpipe}; fi
if command -v python3 >/dev/null 2>&1; then exec python3 -c {python}; fi
if command -v socat >/dev/null 2>&1; then exec socat STDIO TCP:127.0.0.1:7681,forever; fi
if command -v nc >/dev/null 2>&1; then exec nc 127.0.0.1 7681; fi
echo "no termpipe/python3/socat/nc" >&2
exit 127
)SH",
                     fmt::arg("termpipe", shellQuote(kTermpipePath)),
                     fmt::arg("python", shellQuote(kPythonPipe)));
}

// The apt step comes first because it can supply the pip3 that the next test looks for. An image
// without apt-get skips it and still tries pip3.
std::string devboxSetupScript() {
  return R"SH(export DEBIAN_FRONTEND=noninteractive
mkdir -p /workspace/scripts /workspace/models /workspace/output /usr/local/bin 2>/dev/null || true
if command -v apt-get >/dev/null 2>&1; then
  apt-get update -qq || true
  apt-get install -y -qq git curl wget ca-certificates python3 python3-pip || true
fi
if command -v pip3 >/dev/null 2>&1; then
  pip3 install --no-cache-dir huggingface_hub || true
fi
exit 0
)SH";
}

}  // namespace agent::terminal
