/*
 * termpipe: joins a byte stream to a TCP service.
 *
 *   termpipe [-target HOST:PORT]                      stdio mode
 *   termpipe -listen HOST:PORT [-target HOST:PORT]    listen mode
 *
 * Flags may also be written with two dashes. Arguments are read from left to right: a flag
 * takes the next argument as its value, a flag with nothing after it is ignored, a later flag
 * replaces an earlier one and every other argument is ignored. The target defaults to
 * 127.0.0.1:7681 (the terminal server inside a terminal container); a non-empty listen
 * address selects listen mode.
 *
 * Stdio mode connects to the target and copies standard input to the connection and the
 * connection to standard output at the same time, one thread per direction. The end of
 * standard input half-closes the connection so that the target sees the end of the request
 * while its answer keeps flowing; the end of the target's stream closes standard output. The
 * program exits 0 once both directions have ended; an error ends only its own direction.
 *
 * Listen mode accepts connections on the listen address and carries each to the target in a
 * thread of its own (plus one more for the second direction). The end of one side's stream
 * half-closes the other side's connection in the same direction.
 *
 * Messages go to standard error, one line each; standard output carries only the target's
 * data. Exit codes: 0 when stdio mode ends normally; 1 when the target cannot be reached in
 * stdio mode, when the listener cannot be opened, or when accepting fails.
 *
 * The agent carries this program inside itself and runs it in arbitrary tenant containers, so
 * it is linked statically against musl and uses nothing but system calls.
 */

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define DEFAULT_TARGET "127.0.0.1:7681"
#define COPY_BUFFER_SIZE (64 * 1024)
#define ERROR_TEXT_SIZE 512
#define HOST_SIZE 256
#define PORT_SIZE 64

/* ---- addresses ---- */

/* Splits "host:port", "[v6host]:port" or ":port" into its parts. An empty host is allowed
 * (all interfaces when listening, the local machine when connecting). */
static int splitHostPort(const char* addr, char* host, char* port, char* err) {
  const char* colon;
  size_t host_len;
  if (addr[0] == '[') {
    const char* close = strchr(addr, ']');
    if (close == NULL) {
      snprintf(err, ERROR_TEXT_SIZE, "address %s: missing ']' in address", addr);
      return -1;
    }
    if (close[1] != ':') {
      snprintf(err, ERROR_TEXT_SIZE, "address %s: missing port in address", addr);
      return -1;
    }
    host_len = (size_t)(close - addr - 1);
    if (host_len >= HOST_SIZE) goto too_long;
    memcpy(host, addr + 1, host_len);
    host[host_len] = '\0';
    colon = close + 1;
  } else {
    colon = strrchr(addr, ':');
    if (colon == NULL) {
      snprintf(err, ERROR_TEXT_SIZE, "address %s: missing port in address", addr);
      return -1;
    }
    host_len = (size_t)(colon - addr);
    if (memchr(addr, ':', host_len) != NULL) {
      snprintf(err, ERROR_TEXT_SIZE, "address %s: too many colons in address", addr);
      return -1;
    }
    if (host_len >= HOST_SIZE) goto too_long;
    memcpy(host, addr, host_len);
    host[host_len] = '\0';
  }
  if (colon[1] == '\0') {
    snprintf(err, ERROR_TEXT_SIZE, "address %s: missing port in address", addr);
    return -1;
  }
  if (strlen(colon + 1) >= PORT_SIZE) goto too_long;
  strcpy(port, colon + 1);
  return 0;
too_long:
  snprintf(err, ERROR_TEXT_SIZE, "address %.64s...: address too long", addr);
  return -1;
}

static int resolve(const char* addr, int passive, struct addrinfo** out, char* err) {
  char host[HOST_SIZE];
  char port[PORT_SIZE];
  struct addrinfo hints;
  int rc;
  if (splitHostPort(addr, host, port, err) != 0) return -1;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  rc = getaddrinfo(host[0] != '\0' ? host : NULL, port, &hints, out);
  if (rc != 0) {
    snprintf(err, ERROR_TEXT_SIZE, "lookup %s: %s", addr,
             rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    return -1;
  }
  return 0;
}

static void setNoDelay(int fd) {
  int one = 1;
  /* Terminal keystrokes are small writes; do not hold them back. Failure is harmless. */
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* connect() that survives a signal: the attempt goes on in the kernel, so wait for it. */
static int connectFully(int fd, const struct sockaddr* sa, socklen_t len) {
  struct sockaddr_storage unused;
  socklen_t unused_len = sizeof unused;
  int soerr = 0;
  socklen_t soerr_len = sizeof soerr;
  struct pollfd pfd;
  if (connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR) return -1;
  pfd.fd = fd;
  pfd.events = POLLOUT;
  while (poll(&pfd, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0) return -1;
  if (soerr != 0) {
    errno = soerr;
    return -1;
  }
  return getpeername(fd, (struct sockaddr*)&unused, &unused_len);
}

/* Opens a TCP connection to addr, trying each resolved address in turn. */
static int dialTcp(const char* addr, char* err) {
  struct addrinfo* list;
  struct addrinfo* ai;
  int saved = ECONNREFUSED;
  if (resolve(addr, 0, &list, err) != 0) return -1;
  for (ai = list; ai != NULL; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      saved = errno;
      continue;
    }
    if (connectFully(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(list);
      setNoDelay(fd);
      return fd;
    }
    saved = errno;
    close(fd);
  }
  freeaddrinfo(list);
  snprintf(err, ERROR_TEXT_SIZE, "connect %s: %s", addr, strerror(saved));
  return -1;
}

static int bindAndListen(const struct addrinfo* ai) {
  int one = 1;
  int v6only = 0;
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai->ai_family == AF_INET6) {
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

/* Opens the listener. An empty host listens on every interface, IPv6 and IPv4 alike when the
 * system has IPv6, otherwise on every IPv4 interface; IPv6 wildcards are dual-stack. */
static int listenTcp(const char* addr, char* err) {
  struct addrinfo* list;
  struct addrinfo* ai;
  char host[HOST_SIZE];
  char port[PORT_SIZE];
  int saved = EADDRNOTAVAIL;
  int pass;
  if (splitHostPort(addr, host, port, err) != 0) return -1;
  if (resolve(addr, 1, &list, err) != 0) return -1;
  /* For the wildcard, a dual-stack IPv6 socket first, then plain IPv4. */
  for (pass = 0; pass < 2; ++pass) {
    for (ai = list; ai != NULL; ai = ai->ai_next) {
      int fd;
      if (host[0] == '\0' && (pass == 0) != (ai->ai_family == AF_INET6)) continue;
      if (host[0] != '\0' && pass == 1) continue;
      fd = bindAndListen(ai);
      if (fd >= 0) {
        freeaddrinfo(list);
        return fd;
      }
      saved = errno;
    }
  }
  freeaddrinfo(list);
  snprintf(err, ERROR_TEXT_SIZE, "bind %s: %s", addr, strerror(saved));
  return -1;
}

/* ---- copying ---- */

static int writeAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

/* Copies from one descriptor to another until the end of the input or the first error on
 * either side. */
static void copyStream(int from, int to, char* buf) {
  for (;;) {
    ssize_t n = read(from, buf, COPY_BUFFER_SIZE);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    if (writeAll(to, buf, (size_t)n) != 0) return;
  }
}

/* One direction of a pipe: copy, then tell the receiving socket that no more data follows.
 * shut_fd is -1 when the receiver is not a socket. */
struct Direction {
  int from;
  int to;
  int shut_fd;
  char* buf;
};

static void runDirection(struct Direction* d) {
  copyStream(d->from, d->to, d->buf);
  if (d->shut_fd >= 0) (void)shutdown(d->shut_fd, SHUT_WR);
}

static void* directionThread(void* arg) {
  runDirection((struct Direction*)arg);
  return NULL;
}

/* Gives a closed standard descriptor a harmless stand-in, so that no socket can take its
 * number and be mistaken for standard input or output. */
static void ensureStandardDescriptors(void) {
  int fd;
  for (fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) < 0) (void)open("/", O_RDONLY | O_DIRECTORY);
  }
}

/* Ends writes to standard output while keeping the descriptor number taken. */
static void closeStandardOutput(void) {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    (void)dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  } else {
    (void)close(STDOUT_FILENO);
  }
}

/* ---- modes ---- */

static int runStdio(const char* target) {
  char err[ERROR_TEXT_SIZE];
  static char in_buf[COPY_BUFFER_SIZE];
  static char out_buf[COPY_BUFFER_SIZE];
  struct Direction up;
  pthread_t up_thread;
  int rc;
  int conn = dialTcp(target, err);
  if (conn < 0) {
    fprintf(stderr, "termpipe dial: %s\n", err);
    return 1;
  }
  up.from = STDIN_FILENO;
  up.to = conn;
  up.shut_fd = conn;
  up.buf = in_buf;
  rc = pthread_create(&up_thread, NULL, directionThread, &up);
  if (rc != 0) {
    fprintf(stderr, "termpipe: start copy: %s\n", strerror(rc));
    close(conn);
    return 1;
  }
  copyStream(conn, STDOUT_FILENO, out_buf);
  closeStandardOutput();
  pthread_join(up_thread, NULL);
  close(conn);
  return 0;
}

struct Session {
  int client;
  const char* target;
};

/* Serves one accepted connection; owns and closes it. */
static void* sessionThread(void* arg) {
  struct Session* s = (struct Session*)arg;
  char err[ERROR_TEXT_SIZE];
  char* bufs = NULL;
  struct Direction up;
  struct Direction down;
  pthread_t up_thread;
  int target = dialTcp(s->target, err);
  if (target < 0) goto done;
  bufs = malloc(2 * (size_t)COPY_BUFFER_SIZE);
  if (bufs == NULL) goto done;
  up.from = s->client;
  up.to = target;
  up.shut_fd = target;
  up.buf = bufs;
  down.from = target;
  down.to = s->client;
  down.shut_fd = s->client;
  down.buf = bufs + COPY_BUFFER_SIZE;
  if (pthread_create(&up_thread, NULL, directionThread, &up) != 0) goto done;
  runDirection(&down);
  pthread_join(up_thread, NULL);
done:
  if (target >= 0) close(target);
  close(s->client);
  free(bufs);
  free(s);
  return NULL;
}

static int runListen(const char* listen_addr, const char* target) {
  char err[ERROR_TEXT_SIZE];
  pthread_attr_t attr;
  int ln = listenTcp(listen_addr, err);
  if (ln < 0) {
    fprintf(stderr, "termpipe listen: %s\n", err);
    return 1;
  }
  fprintf(stderr, "termpipe listening on %s -> %s\n", listen_addr, target);
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    struct Session* s;
    pthread_t thread;
    int client = accept4(ln, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) {
      /* A signal or a peer that gave up before we took its connection is not a failure of
       * the listener. */
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fprintf(stderr, "termpipe accept: %s\n", strerror(errno));
      return 1;
    }
    setNoDelay(client);
    s = malloc(sizeof *s);
    if (s == NULL) {
      close(client);
      continue;
    }
    s->client = client;
    s->target = target;
    if (pthread_create(&thread, &attr, sessionThread, s) != 0) {
      close(client);
      free(s);
    }
  }
}

int main(int argc, char** argv) {
  const char* listen_addr = "";
  const char* target = DEFAULT_TARGET;
  struct sigaction ignore;
  int i;

  for (i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-listen") == 0 || strcmp(arg, "--listen") == 0) {
      if (i + 1 < argc) listen_addr = argv[++i];
    } else if (strcmp(arg, "-target") == 0 || strcmp(arg, "--target") == 0) {
      if (i + 1 < argc) target = argv[++i];
    }
  }

  /* A peer that went away must end a copy through EPIPE, not end the process. */
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, NULL);
  ensureStandardDescriptors();

  if (listen_addr[0] != '\0') return runListen(listen_addr, target);
  return runStdio(target);
}
