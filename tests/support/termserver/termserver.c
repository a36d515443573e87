/*
 * A stand-in web terminal server for tests. It takes the command line of the real one,
 *
 *   ttyd [-W] -p PORT [-i IFACE] [other options, ignored] COMMAND [ARGS...]
 *
 * and serves a shell running COMMAND on a pseudo-terminal over a WebSocket. It is a static
 * program so that it runs in any test image, including ones that hold only a shell.
 *
 * Command line
 *   -p N, --port N        TCP port; 0 picks a free one. The port is printed to standard error
 *                         as "Listening on port: N" once the listener is open.
 *   -i X, --interface X   "lo" or "127.0.0.1" listens on 127.0.0.1 only; an IPv4 literal
 *                         listens on that address; another name listens on that interface's
 *                         first IPv4 address. Without it: 0.0.0.0.
 *   -W, --writable        pass client input to the shell (without it input is dropped).
 *   Other options are skipped (with their value when the real server's option takes one);
 *   "--" or the first argument not starting with '-' begins COMMAND.
 *
 * HTTP (1.0/1.1, keep-alive for 1.1, no request bodies)
 *   GET/HEAD /ws with "Upgrade: websocket" and Sec-WebSocket-Key: the WebSocket below.
 *   GET/HEAD /ws without an upgrade: 400.
 *   GET/HEAD /token: 200 application/json {"token": ""}.
 *   GET/HEAD of any other path: 200 and a small HTML page.
 *   Other methods: 405 and the connection is closed.
 *
 * WebSocket (RFC 6455 subset)
 *   Handshake: 101 with Sec-WebSocket-Accept = base64(SHA-1(key + GUID)); the subprotocol
 *   "tty" is selected when the client offers it, else the first one offered.
 *   Client frames may be masked or not (browsers mask). Text and binary messages may be
 *   fragmented (continuation frames; control frames may come between the fragments).
 *   Ping is answered with a pong carrying the same payload; pong is ignored; close is answered
 *   with a close frame carrying the same status code, then the connection ends. Messages
 *   above 1 MiB end the session with status 1009; protocol errors with 1002.
 *   Messages from the client, by their first byte:
 *     '0' + bytes     input for the shell (with -W)
 *     '1' + JSON      resize, {"columns":N,"rows":M}: applied to the terminal (TIOCSWINSZ)
 *     '{' ...         the real client's first message (JSON with columns/rows): resize
 *     anything else   ignored
 *   Messages to the client: binary frames '0' + the shell's output, nothing else.
 *   The shell is started (TERM=xterm-256color) when the WebSocket opens, one per connection;
 *   when it exits (and its output is drained; or 200 ms after its exit when something it
 *   started keeps the terminal open) the server sends close 1000 and waits up to 2 s for
 *   the client's close. A client that goes away ends the shell with SIGHUP.
 *
 * Processes: the accepting process forks one process per connection and reaps it; that
 * process forks the shell on the pseudo-terminal and reaps it.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define MAX_HEADER_BYTES 16384
#define MAX_MESSAGE_BYTES (1024 * 1024)
#define PTY_PENDING_LIMIT (256 * 1024)
#define READ_CHUNK 16384

static int g_writable = 0;
static char** g_command = NULL;

/* ---------------------------------------------------------------- SHA-1 and base64 ---- */

struct Sha1 {
  uint32_t h[5];
  uint64_t length;
  unsigned char block[64];
  size_t used;
};

static uint32_t rol32(uint32_t x, unsigned n) { return (x << n) | (x >> (32U - n)); }

static void sha1Block(struct Sha1* s, const unsigned char* p) {
  uint32_t w[80];
  uint32_t a, b, c, d, e;
  unsigned i;
  for (i = 0; i < 16; ++i) {
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           (uint32_t)p[4 * i + 3];
  }
  for (i = 16; i < 80; ++i) w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  a = s->h[0];
  b = s->h[1];
  c = s->h[2];
  d = s->h[3];
  e = s->h[4];
  for (i = 0; i < 80; ++i) {
    uint32_t f, k, t;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999U;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1U;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCU;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6U;
    }
    t = rol32(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = t;
  }
  s->h[0] += a;
  s->h[1] += b;
  s->h[2] += c;
  s->h[3] += d;
  s->h[4] += e;
}

static void sha1Init(struct Sha1* s) {
  s->h[0] = 0x67452301U;
  s->h[1] = 0xEFCDAB89U;
  s->h[2] = 0x98BADCFEU;
  s->h[3] = 0x10325476U;
  s->h[4] = 0xC3D2E1F0U;
  s->length = 0;
  s->used = 0;
}

static void sha1Update(struct Sha1* s, const void* data, size_t len) {
  const unsigned char* p = (const unsigned char*)data;
  s->length += (uint64_t)len;
  while (len > 0) {
    size_t take = 64 - s->used;
    if (take > len) take = len;
    memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    len -= take;
    if (s->used == 64) {
      sha1Block(s, s->block);
      s->used = 0;
    }
  }
}

static void sha1Final(struct Sha1* s, unsigned char out[20]) {
  uint64_t bits = s->length * 8U;
  unsigned char pad = 0x80;
  unsigned char zero = 0;
  unsigned char len_be[8];
  int i;
  sha1Update(s, &pad, 1);
  while (s->used != 56) sha1Update(s, &zero, 1);
  for (i = 0; i < 8; ++i) len_be[i] = (unsigned char)(bits >> (56 - 8 * i));
  sha1Update(s, len_be, 8);
  for (i = 0; i < 20; ++i) out[i] = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

/* Writes the base64 form of in (with padding) and a terminating NUL to out. */
static void base64Encode(const unsigned char* in, size_t len, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i;
  for (i = 0; i + 2 < len; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    *out++ = alphabet[(v >> 6) & 63];
    *out++ = alphabet[v & 63];
  }
  if (i < len) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < len) v |= (uint32_t)in[i + 1] << 8;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    *out++ = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = '\0';
}

/* ------------------------------------------------------------------------- I/O ---- */

static int writeAll(int fd, const void* data, size_t len) {
  const char* p = (const char*)data;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Sends one unmasked frame with FIN set. */
static int sendFrame(int fd, unsigned opcode, const void* prefix, size_t prefix_len,
                     const void* payload, size_t len) {
  unsigned char head[10];
  size_t head_len;
  size_t total = prefix_len + len;
  head[0] = (unsigned char)(0x80U | opcode);
  if (total < 126) {
    head[1] = (unsigned char)total;
    head_len = 2;
  } else if (total <= 0xFFFF) {
    head[1] = 126;
    head[2] = (unsigned char)(total >> 8);
    head[3] = (unsigned char)total;
    head_len = 4;
  } else {
    int i;
    head[1] = 127;
    for (i = 0; i < 8; ++i) head[2 + i] = (unsigned char)((uint64_t)total >> (56 - 8 * i));
    head_len = 10;
  }
  if (writeAll(fd, head, head_len) != 0) return -1;
  if (prefix_len > 0 && writeAll(fd, prefix, prefix_len) != 0) return -1;
  if (len > 0 && writeAll(fd, payload, len) != 0) return -1;
  return 0;
}

static int sendClose(int fd, unsigned code) {
  unsigned char body[2];
  body[0] = (unsigned char)(code >> 8);
  body[1] = (unsigned char)code;
  return sendFrame(fd, 0x8, NULL, 0, body, 2);
}

/* A growable byte buffer. */
struct Buf {
  char* data;
  size_t len;
  size_t cap;
};

static int bufAppend(struct Buf* b, const void* data, size_t len) {
  if (b->len + len > b->cap) {
    size_t cap = b->cap == 0 ? 4096 : b->cap;
    char* grown;
    while (cap < b->len + len) cap *= 2;
    grown = realloc(b->data, cap);
    if (grown == NULL) return -1;
    b->data = grown;
    b->cap = cap;
  }
  memcpy(b->data + b->len, data, len);
  b->len += len;
  return 0;
}

static void bufConsume(struct Buf* b, size_t n) {
  memmove(b->data, b->data + n, b->len - n);
  b->len -= n;
}

/* ---------------------------------------------------------------- the terminal ---- */

static int g_child_pipe[2] = {-1, -1};

static void onChild(int sig) {
  int saved = errno;
  char one = 1;
  (void)sig;
  (void)!write(g_child_pipe[1], &one, 1);
  errno = saved;
}

/* Reads "key": N from a small JSON text; 0 when missing. */
static unsigned short jsonNumber(const char* text, size_t len, const char* key) {
  char pattern[32];
  size_t plen;
  size_t i;
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  plen = strlen(pattern);
  for (i = 0; i + plen <= len; ++i) {
    if (memcmp(text + i, pattern, plen) == 0) {
      long v = 0;
      i += plen;
      while (i < len && (text[i] == ' ' || text[i] == ':')) ++i;
      while (i < len && text[i] >= '0' && text[i] <= '9' && v < 65535)
        v = v * 10 + (text[i++] - '0');
      return (unsigned short)(v > 65535 ? 65535 : v);
    }
  }
  return 0;
}

static void applyResize(int master, const char* json, size_t len) {
  struct winsize ws;
  memset(&ws, 0, sizeof ws);
  ws.ws_col = jsonNumber(json, len, "columns");
  ws.ws_row = jsonNumber(json, len, "rows");
  if (ws.ws_col > 0 && ws.ws_row > 0) (void)ioctl(master, TIOCSWINSZ, &ws);
}

struct Session {
  int conn;
  int master;
  pid_t shell;
  int shell_done;
  struct Buf in;      /* bytes from the client not yet parsed */
  struct Buf message; /* the message being assembled from fragments */
  int in_message;
  struct Buf to_pty; /* input for the shell not yet written */
};

static void dispatchMessage(struct Session* s) {
  const char* m = s->message.data;
  size_t len = s->message.len;
  if (len == 0) return;
  if (m[0] == '0') {
    if (g_writable) (void)bufAppend(&s->to_pty, m + 1, len - 1);
  } else if (m[0] == '1') {
    applyResize(s->master, m + 1, len - 1);
  } else if (m[0] == '{') {
    applyResize(s->master, m, len);
  }
}

enum { kKeepGoing = 0, kEnd = 1 };

/* Parses every complete frame in s->in. Returns kEnd when the session must end (after any
 * close frame it had to send). */
static int parseFrames(struct Session* s) {
  for (;;) {
    unsigned char* p = (unsigned char*)s->in.data;
    size_t avail = s->in.len;
    size_t head = 2;
    uint64_t len;
    unsigned fin, opcode, masked;
    unsigned char mask[4] = {0, 0, 0, 0};
    size_t i;
    if (avail < 2) return kKeepGoing;
    fin = p[0] >> 7;
    opcode = p[0] & 0x0FU;
    masked = p[1] >> 7;
    len = p[1] & 0x7FU;
    if ((p[0] & 0x70U) != 0) {
      sendClose(s->conn, 1002);
      return kEnd;
    }
    if (len == 126) {
      if (avail < 4) return kKeepGoing;
      len = (uint64_t)p[2] << 8 | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) return kKeepGoing;
      len = 0;
      for (i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      head = 10;
    }
    if (len > MAX_MESSAGE_BYTES) {
      sendClose(s->conn, 1009);
      return kEnd;
    }
    if (masked) {
      if (avail < head + 4) return kKeepGoing;
      memcpy(mask, p + head, 4);
      head += 4;
    }
    if (avail < head + len) return kKeepGoing;
    for (i = 0; i < (size_t)len; ++i) p[head + i] ^= mask[i & 3];

    if (opcode >= 0x8) {
      if (!fin || len > 125) {
        sendClose(s->conn, 1002);
        return kEnd;
      }
      if (opcode == 0x8) {
        unsigned code = len >= 2 ? (unsigned)p[head] << 8 | p[head + 1] : 1000;
        sendClose(s->conn, code);
        return kEnd;
      }
      if (opcode == 0x9) sendFrame(s->conn, 0xA, NULL, 0, p + head, (size_t)len);
      /* pong and reserved control opcodes: nothing to do */
    } else if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
      if ((opcode == 0x0) != (s->in_message != 0)) {
        sendClose(s->conn, 1002); /* a continuation out of turn, or a new message inside one */
        return kEnd;
      }
      if (opcode == 0x0 && s->message.len + len > MAX_MESSAGE_BYTES) {
        sendClose(s->conn, 1009);
        return kEnd;
      }
      if (opcode != 0x0) s->message.len = 0;
      if (bufAppend(&s->message, p + head, (size_t)len) != 0) {
        sendClose(s->conn, 1011);
        return kEnd;
      }
      s->in_message = !fin;
      if (fin) dispatchMessage(s);
    } else {
      sendClose(s->conn, 1002);
      return kEnd;
    }
    bufConsume(&s->in, head + (size_t)len);
  }
}

/* Sends what the terminal has to say. Returns -1 when the terminal has no writer left (the
 * shell and everything it started have closed it) or the client is gone. */
static int pumpOutput(struct Session* s) {
  char buf[READ_CHUNK];
  ssize_t n = read(s->master, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return 0;
    return -1; /* EIO: no slave left */
  }
  if (n == 0) return -1;
  return sendFrame(s->conn, 0x2, "0", 1, buf, (size_t)n);
}

static void reapShell(struct Session* s) {
  int status;
  if (s->shell_done) return;
  for (;;) {
    pid_t r = waitpid(s->shell, &status, WNOHANG);
    if (r == s->shell) {
      s->shell_done = 1;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

/* Waits (up to 2 s) for the client to answer our close frame, then returns. */
static void awaitClientClose(int conn) {
  struct timeval tv = {2, 0};
  char buf[4096];
  (void)setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)shutdown(conn, SHUT_WR);
  for (;;) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

static void runWebSocket(int conn, const char* early, size_t early_len) {
  struct Session s;
  struct winsize ws;
  struct sigaction sa;
  memset(&s, 0, sizeof s);
  memset(&ws, 0, sizeof ws);
  ws.ws_col = 80;
  ws.ws_row = 24;
  s.conn = conn;

  if (pipe2(g_child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onChild;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, NULL);

  s.shell = forkpty(&s.master, NULL, NULL, &ws);
  if (s.shell < 0) {
    sendClose(conn, 1011);
    return;
  }
  if (s.shell == 0) {
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    setenv("TERM", "xterm-256color", 1);
    execvp(g_command[0], g_command);
    fprintf(stderr, "ttyd stand-in: exec %s: %s\r\n", g_command[0], strerror(errno));
    _exit(127);
  }
  fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);
  if (early_len > 0) (void)bufAppend(&s.in, early, early_len);

  for (;;) {
    struct pollfd pfd[3];
    char buf[READ_CHUNK];
    int rc;
    if (s.in.len > 0 && parseFrames(&s) == kEnd) break;
    pfd[0].fd = conn;
    pfd[0].events = s.to_pty.len < PTY_PENDING_LIMIT ? POLLIN : 0;
    pfd[1].fd = s.master;
    pfd[1].events = (short)(POLLIN | (s.to_pty.len > 0 ? POLLOUT : 0));
    pfd[2].fd = g_child_pipe[0];
    pfd[2].events = POLLIN;
    pfd[0].revents = pfd[1].revents = pfd[2].revents = 0;
    /* After the shell has exited, the terminal normally reports its end at once; if it stays
     * quiet for a moment, something the shell started still holds it. */
    rc = poll(pfd, 3, s.shell_done ? 200 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) {
      sendClose(conn, 1000);
      awaitClientClose(conn);
      break;
    }
    if (pfd[2].revents) {
      while (read(g_child_pipe[0], buf, sizeof buf) > 0) {
      }
      reapShell(&s);
    }
    if (pfd[1].revents & POLLOUT) {
      ssize_t n = write(s.master, s.to_pty.data, s.to_pty.len);
      if (n > 0) bufConsume(&s.to_pty, (size_t)n);
    }
    if ((pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) && pumpOutput(&s) != 0) {
      /* The terminal has no writer left (its output is drained): the shell is gone. */
      sendClose(conn, 1000);
      awaitClientClose(conn);
      break;
    }
    if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (bufAppend(&s.in, buf, (size_t)n) != 0) break;
    }
  }
  if (!s.shell_done) {
    kill(-s.shell, SIGHUP);
    kill(s.shell, SIGHUP);
    while (waitpid(s.shell, NULL, 0) < 0 && errno == EINTR) {
    }
  }
  close(s.master);
  free(s.in.data);
  free(s.message.data);
  free(s.to_pty.data);
}

/* ------------------------------------------------------------------------ HTTP ---- */

/* Finds header name (case-insensitive) in the header block; copies its value to out. */
static int headerValue(const char* headers, const char* name, char* out, size_t cap) {
  size_t nlen = strlen(name);
  const char* line = strstr(headers, "\r\n");
  while (line != NULL) {
    const char* next;
    line += 2;
    next = strstr(line, "\r\n");
    if (next == NULL || next == line) return 0;
    if ((size_t)(next - line) > nlen && strncasecmp(line, name, nlen) == 0 && line[nlen] == ':') {
      const char* v = line + nlen + 1;
      size_t vlen;
      while (*v == ' ' || *v == '\t') ++v;
      vlen = (size_t)(next - v);
      while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t')) --vlen;
      if (vlen >= cap) vlen = cap - 1;
      memcpy(out, v, vlen);
      out[vlen] = '\0';
      return 1;
    }
    line = next;
  }
  return 0;
}

/* Whether a comma-separated header value holds token (case-insensitive). */
static int hasToken(const char* value, const char* token) {
  size_t tlen = strlen(token);
  const char* p = value;
  while (*p != '\0') {
    while (*p == ' ' || *p == ',') ++p;
    if (strncasecmp(p, token, tlen) == 0 && (p[tlen] == '\0' || p[tlen] == ',' || p[tlen] == ' '))
      return 1;
    while (*p != '\0' && *p != ',') ++p;
  }
  return 0;
}

static int respond(int conn, const char* status, const char* type, const char* body, int head_only,
                   int keep_alive) {
  char head[512];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %s\r\nServer: ttyd-stand-in\r\nContent-Type: %s\r\n"
                   "Content-Length: %zu\r\nConnection: %s\r\n\r\n",
                   status, type, strlen(body), keep_alive ? "keep-alive" : "close");
  if (writeAll(conn, head, (size_t)n) != 0) return -1;
  if (!head_only && writeAll(conn, body, strlen(body)) != 0) return -1;
  return 0;
}

static const char kPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ttyd stand-in</title></head>\n"
    "<body><p>Terminal stand-in: open a WebSocket to /ws.</p></body></html>\n";

static void serveConnection(int conn) {
  char buf[MAX_HEADER_BYTES + 1];
  size_t have = 0;
  struct timeval idle = {120, 0};
  (void)setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  for (;;) {
    char* end;
    char method[16], target[1024], version[16], value[256], path[1024];
    size_t head_len;
    int keep_alive, head_only;
    char* query;
    while ((buf[have] = '\0', end = strstr(buf, "\r\n\r\n")) == NULL) {
      ssize_t n;
      if (have >= MAX_HEADER_BYTES) {
        respond(conn, "431 Request Header Fields Too Large", "text/plain", "", 0, 0);
        return;
      }
      n = read(conn, buf + have, MAX_HEADER_BYTES - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += (size_t)n;
    }
    head_len = (size_t)(end - buf) + 4;
    end[2] = '\0'; /* keep the last header's CRLF for headerValue */
    if (sscanf(buf, "%15s %1023s %15s", method, target, version) != 3) {
      respond(conn, "400 Bad Request", "text/plain", "bad request\n", 0, 0);
      return;
    }
    snprintf(path, sizeof path, "%s", target);
    query = strchr(path, '?');
    if (query != NULL) *query = '\0';
    keep_alive = strcmp(version, "HTTP/1.1") == 0;
    if (headerValue(buf, "Connection", value, sizeof value) && hasToken(value, "close"))
      keep_alive = 0;
    if (headerValue(buf, "Content-Length", value, sizeof value) && strcmp(value, "0") != 0)
      keep_alive = 0; /* no request bodies: do not try to find the next request after one */
    if (headerValue(buf, "Transfer-Encoding", value, sizeof value)) keep_alive = 0;
    head_only = strcmp(method, "HEAD") == 0;

    if (strcmp(method, "GET") != 0 && !head_only) {
      respond(conn, "405 Method Not Allowed", "text/plain", "method not allowed\n", 0, 0);
      return;
    }
    if (strcmp(path, "/ws") == 0) {
      char key[128], protocols[256], accept[32];
      unsigned char digest[20];
      struct Sha1 sha;
      char reply[512];
      const char* chosen = NULL;
      int n;
      if (head_only || !headerValue(buf, "Upgrade", value, sizeof value) ||
          !hasToken(value, "websocket") ||
          !headerValue(buf, "Sec-WebSocket-Key", key, sizeof key)) {
        respond(conn, "400 Bad Request", "text/plain", "WebSocket upgrade expected\n", head_only,
                0);
        return;
      }
      sha1Init(&sha);
      sha1Update(&sha, key, strlen(key));
      sha1Update(&sha, "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", 36);
      sha1Final(&sha, digest);
      base64Encode(digest, 20, accept);
      if (headerValue(buf, "Sec-WebSocket-Protocol", protocols, sizeof protocols)) {
        char* comma;
        if (hasToken(protocols, "tty")) {
          chosen = "tty";
        } else {
          comma = strchr(protocols, ',');
          if (comma != NULL) *comma = '\0';
          chosen = protocols;
        }
      }
      n = snprintf(reply, sizeof reply,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s%s%s\r\n",
                   accept, chosen ? "Sec-WebSocket-Protocol: " : "", chosen ? chosen : "",
                   chosen ? "\r\n" : "");
      if (writeAll(conn, reply, (size_t)n) != 0) return;
      idle.tv_sec = 0;
      (void)setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      runWebSocket(conn, buf + head_len, have - head_len);
      return;
    }
    if (strcmp(path, "/token") == 0) {
      if (respond(conn, "200 OK", "application/json;charset=utf-8", "{\"token\": \"\"}", head_only,
                  keep_alive) != 0)
        return;
    } else if (respond(conn, "200 OK", "text/html;charset=utf-8", kPage, head_only, keep_alive) !=
               0) {
      return;
    }
    if (!keep_alive) return;
    memmove(buf, buf + head_len, have - head_len);
    have -= head_len;
  }
}

/* ---------------------------------------------------------------------- main ---- */

static int interfaceAddress(const char* iface, struct in_addr* out) {
  struct ifaddrs* list;
  struct ifaddrs* it;
  if (strcmp(iface, "lo") == 0 || strcmp(iface, "localhost") == 0) {
    out->s_addr = htonl(INADDR_LOOPBACK);
    return 0;
  }
  if (inet_pton(AF_INET, iface, out) == 1) return 0;
  if (getifaddrs(&list) != 0) return -1;
  for (it = list; it != NULL; it = it->ifa_next) {
    if (it->ifa_addr != NULL && it->ifa_addr->sa_family == AF_INET &&
        strcmp(it->ifa_name, iface) == 0) {
      *out = ((struct sockaddr_in*)(void*)it->ifa_addr)->sin_addr;
      freeifaddrs(list);
      return 0;
    }
  }
  freeifaddrs(list);
  return -1;
}

/* Options of the real server that take a value; all but -p and -i are skipped. */
static int takesValue(const char* opt) {
  static const char* const with_value[] = {
      "-p", "--port",          "-i", "--interface",   "-U", "--socket-owner",
      "-c", "--credential",    "-H", "--auth-header", "-u", "--uid",
      "-g", "--gid",           "-s", "--signal",      "-w", "--cwd",
      "-I", "--index",         "-b", "--base-path",   "-P", "--ping-interval",
      "-f", "--srv-buf-size",  "-C", "--ssl-cert",    "-K", "--ssl-key",
      "-A", "--ssl-ca",        "-d", "--debug",       "-t", "--client-option",
      "-T", "--terminal-type", "-m", "--max-clients", NULL};
  int i;
  for (i = 0; with_value[i] != NULL; ++i) {
    if (strcmp(opt, with_value[i]) == 0) return 1;
  }
  return 0;
}

static void usage(void) {
  fprintf(stderr, "usage: ttyd [-W] -p PORT [-i IFACE] [options] COMMAND [ARGS...]\n");
}

int main(int argc, char** argv) {
  long port = 7681;
  const char* iface = NULL;
  struct sockaddr_in addr;
  socklen_t addr_len = sizeof addr;
  struct sigaction sa;
  int ln, one = 1, i;

  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* value = NULL;
    const char* eq;
    char name[64];
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-' || a[1] == '\0') break;
    eq = a[1] == '-' ? strchr(a, '=') : NULL;
    if (eq != NULL) {
      snprintf(name, sizeof name, "%.*s", (int)(eq - a), a);
      value = eq + 1;
    } else if (a[1] != '-' && a[2] != '\0' && (a[1] == 'p' || a[1] == 'i')) {
      snprintf(name, sizeof name, "-%c", a[1]); /* -p7681 */
      value = a + 2;
    } else {
      snprintf(name, sizeof name, "%s", a);
      if (takesValue(a)) {
        if (i + 1 >= argc) {
          fprintf(stderr, "ttyd stand-in: option %s needs a value\n", a);
          return 1;
        }
        value = argv[++i];
      }
    }
    if (strcmp(name, "-p") == 0 || strcmp(name, "--port") == 0) {
      char* rest;
      port = strtol(value, &rest, 10);
      if (*rest != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "ttyd stand-in: invalid port: %s\n", value);
        return 1;
      }
    } else if (strcmp(name, "-i") == 0 || strcmp(name, "--interface") == 0) {
      iface = value;
    } else if (strcmp(name, "-W") == 0 || strcmp(name, "--writable") == 0) {
      g_writable = 1;
    } else if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) {
      usage();
      return 0;
    }
  }
  if (i >= argc) {
    usage();
    return 1;
  }
  g_command = argv + i;

  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (iface != NULL && interfaceAddress(iface, &addr.sin_addr) != 0) {
    fprintf(stderr, "ttyd stand-in: no IPv4 address for interface %s\n", iface);
    return 1;
  }
  ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ln < 0) {
    perror("ttyd stand-in: socket");
    return 1;
  }
  (void)setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ln, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(ln, SOMAXCONN) != 0) {
    fprintf(stderr, "ttyd stand-in: listen on port %ld: %s\n", port, strerror(errno));
    return 1;
  }
  getsockname(ln, (struct sockaddr*)&addr, &addr_len);
  fprintf(stderr, "Listening on port: %u\n", (unsigned)ntohs(addr.sin_port));

  /* Connection processes are reaped by the kernel; each one reaps its own shell. */
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, NULL);
  sa.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &sa, NULL);

  for (;;) {
    pid_t pid;
    int conn = accept4(ln, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("ttyd stand-in: accept");
      return 1;
    }
    pid = fork();
    if (pid == 0) {
      close(ln);
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = SIG_DFL;
      sigaction(SIGCHLD, &sa, NULL);
      (void)setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serveConnection(conn);
      close(conn);
      _exit(0);
    }
    close(conn);
  }
}
