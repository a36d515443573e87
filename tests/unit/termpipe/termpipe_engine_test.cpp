// termpipe and the stand-in terminal server inside a container of the bare test image (a static
// bash and nothing else), used the way the agent uses them: the server runs as the container's
// command on the container's loopback, and each connection is a `docker exec` of termpipe whose
// standard input and output carry the bytes. Needs the Docker engine and the test images
// (scripts/test-services.sh, scripts/test-images.sh); holds the docker-engine test lock.

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "ws_client.hpp"

namespace agent::termpipe::test {
namespace {

const std::string kTermpipe = AGENT_TERMPIPE_BINARY;
const std::string kTtyd = AGENT_TEST_TTYD_BINARY;
constexpr const char* kRunLabel = "orvane.test.termpipe-run";
constexpr std::chrono::seconds kEngineWait{20};

Outcome run(const std::vector<std::string>& argv, std::chrono::seconds limit = kEngineWait) {
  Child child(argv);
  child.closeIn();
  return finish(child, Clock::now() + limit);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class TermpipeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    Outcome ping = run({"docker", "version", "--format", "{{.Server.APIVersion}}"}, kWait);
    if (ping.exit_code != 0) {
      reason = "no Docker engine answers (start it with scripts/test-services.sh): " + ping.err;
    } else {
      for (const char* image : {"tb-bare:1", "tb-term:1"}) {
        if (run({"docker", "image", "inspect", image}, kWait).exit_code != 0) {
          reason = std::string("test image ") + image +
                   " is missing (build it with scripts/test-images.sh)";
        }
      }
    }
    if (!reason.empty()) {
      if (underCi()) {
        FAIL() << reason;
      } else {
        GTEST_SKIP() << reason;
      }
    }
    unsigned char raw[5];
    RAND_bytes(raw, sizeof raw);
    for (unsigned char b : raw)
      run_id_ += "0123456789abcdef"[b >> 4], run_id_ += "0123456789abcdef"[b & 15];
    ready_ = true;
  }

  void TearDown() override {
    if (!ready_) return;
    Outcome listed =
        run({"docker", "ps", "-aq", "--filter", std::string("label=") + kRunLabel + "=" + run_id_});
    std::vector<std::string> rm = {"docker", "rm", "-f"};
    std::size_t start = 0;
    const std::string& ids = listed.out;
    while (start < ids.size()) {
      std::size_t nl = ids.find('\n', start);
      if (nl == std::string::npos) nl = ids.size();
      if (nl > start) rm.push_back(ids.substr(start, nl - start));
      start = nl + 1;
    }
    if (rm.size() > 3) {
      EXPECT_EQ(run(rm).exit_code, 0);
    }
  }

  std::vector<std::string> dockerRun(const std::string& image) const {
    return {"docker", "run", "--label", std::string(kRunLabel) + "=" + run_id_, "--rm", image};
  }

  std::string run_id_;
  bool ready_ = false;
};

TEST_F(TermpipeEngine, TestImagesHoldWhatTheyPromise) {
  struct Case {
    const char* image;
    const char* script;
  };
  // Each script prints "ok" only when the image matches its description.
  const Case cases[] = {
      {"tb-bare:1",
       "for t in nc socat python3 curl wget busybox termpipe; do "
       "  command -v $t >/dev/null && { echo has $t; exit 1; }; done; "
       "[ -n \"$BASH_VERSION\" ] && [ -d /usr/local/bin ] && [ -d /tmp ] && echo ok"},
      {"tb-term:1",
       "for t in nc wget; do command -v $t >/dev/null || { echo lacks $t; exit 1; }; done; "
       "for t in python3 curl socat termpipe; do "
       "  command -v $t >/dev/null && { echo has $t; exit 1; }; done; "
       "[ -n \"$BASH_VERSION\" ] && echo ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto argv = dockerRun(c.image);
    argv.insert(argv.end(), {"/bin/bash", "-c", c.script});
    Outcome o = run(argv);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_EQ(trimmed(o.out), "ok") << o.err;
  }
  // bash's /dev/tcp is there: a closed port is refused (a missing feature would say
  // "No such file or directory").
  auto argv = dockerRun("tb-bare:1");
  argv.insert(argv.end(), {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/1"});
  Outcome o = run(argv);
  EXPECT_NE(o.exit_code, 0);
  EXPECT_NE(o.err.find("Connection refused"), std::string::npos) << o.err;
}

TEST_F(TermpipeEngine, ExecOfTermpipeCarriesHttpAndTheTerminalIntoABareContainer) {
  // The server listens on the container's loopback only, as the agent starts it.
  Outcome started =
      run({"docker", "run", "-d", "--label", std::string(kRunLabel) + "=" + run_id_, "-v",
           kTermpipe + ":/usr/local/bin/termpipe:ro", "-v", kTtyd + ":/usr/local/bin/ttyd:ro",
           "tb-bare:1", "/usr/local/bin/ttyd", "-W", "-p", "7681", "-i", "lo", "/bin/bash"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::string id = trimmed(started.out);

  // HTTP through one exec; retried while the server is still starting (termpipe then fails to
  // dial and exits 1).
  Outcome http;
  const auto ready_by = Clock::now() + kEngineWait;
  do {
    Child exec({"docker", "exec", "-i", id, "/usr/local/bin/termpipe"});
    ASSERT_TRUE(writeAll(exec.in(), "GET / HTTP/1.0\r\n\r\n"));
    exec.closeIn();
    http = finish(exec, Clock::now() + kEngineWait);
  } while (http.exit_code == 1 && http.err.rfind("termpipe dial: ", 0) == 0 &&
           Clock::now() < ready_by);
  EXPECT_EQ(http.exit_code, 0) << http.err;
  EXPECT_EQ(http.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << http.out;

  // The terminal through another exec, started as the agent's pipe script does (bash -lc).
  Child exec({"docker", "exec", "-i", id, "/bin/bash", "-lc",
              "[ -x /usr/local/bin/termpipe ] && exec /usr/local/bin/termpipe; exit 127"});
  auto deadline = Clock::now() + kEngineWait;
  WsClient ws(exec.out(), exec.in());
  auto head = ws.handshake("/ws", "tty", deadline);
  ASSERT_TRUE(head.has_value());
  EXPECT_NE(head->find("Sec-WebSocket-Accept: " + expectedAccept(ws.key()) + "\r\n"),
            std::string::npos)
      << *head;
  ASSERT_TRUE(ws.send(0x2, "0echo hello-$((6*7)) $BASH_VERSION\n"));
  std::string output;
  EXPECT_TRUE(readOutputUntil(ws, output, {"hello-42 5."}, deadline)) << output;
  ASSERT_TRUE(ws.send(0x2, "0exit\n"));
  bool closed = false;
  while (auto f = ws.next(deadline)) {
    if (f->opcode == 0x8) {
      closed = true;
      ws.send(0x8, f->payload);
      break;
    }
  }
  EXPECT_TRUE(closed);
  // The server ends the connection; once the exec's input ends too, termpipe exits 0.
  exec.closeIn();
  Outcome o = finish(exec, deadline);
  EXPECT_EQ(o.exit_code, 0) << o.err;
}

}  // namespace
}  // namespace agent::termpipe::test
