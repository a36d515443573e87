// The stand-in web terminal server that other tests put into containers in place of the real
// one: its HTTP answers, a shell over its WebSocket, and the address it listens on.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "ws_client.hpp"

namespace agent::termpipe::test {
namespace {

const std::string kTtyd = AGENT_TEST_TTYD_BINARY;

// Starts the stand-in with "-p 0" and the given options and command; reads the port it took.
class Server {
 public:
  explicit Server(std::vector<std::string> options, std::vector<std::string> command = {"/bin/sh"})
      : child_(argv(std::move(options), std::move(command))) {
    std::string err;
    readUntil(child_.err(), err, hasLine, Clock::now() + kWait);
    const std::string prefix = "Listening on port: ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    if (err.rfind(prefix, 0) == 0)
      port_ = static_cast<uint16_t>(std::stoi(err.substr(prefix.size())));
  }
  uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> argv(std::vector<std::string> options,
                                       std::vector<std::string> command) {
    std::vector<std::string> a = {kTtyd};
    a.insert(a.end(), options.begin(), options.end());
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }
  Child child_;
  uint16_t port_ = 0;
};

std::string request(uint16_t port, const std::string& text) {
  Fd conn = connectTo(port);
  EXPECT_TRUE(conn.valid());
  EXPECT_TRUE(writeAll(conn.get(), text));
  return readToEnd(conn.get(), Clock::now() + kWait).value_or("<timeout>");
}

TEST(TermServer, IsLargeEnoughForTheSizeRules) {
  struct stat st {};
  ASSERT_EQ(::stat(kTtyd.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 500000);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST(TermServer, AnswersPagesWithOkAndKeepsTheConnection) {
  Server server({"-W", "-p", "0", "-i", "lo"});
  ASSERT_NE(server.port(), 0);
  // Two requests on one connection; the second asks to close it.
  const std::string answer =
      request(server.port(),
              "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /some/page?x=1 HTTP/1.1\r\nHost: x\r\n"
              "Connection: close\r\n\r\n");
  std::size_t first = answer.find("HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(first, 0u) << answer;
  std::size_t second = answer.find("HTTP/1.1 200 OK\r\n", 1);
  EXPECT_NE(second, std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos) << answer;
  EXPECT_NE(answer.find("</html>"), std::string::npos) << answer;

  EXPECT_EQ(request(server.port(), "GET /ws HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u)
      << "/ws without an upgrade";
  EXPECT_EQ(request(server.port(), "POST / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
}

TEST(TermServer, WebSocketCarriesAShellOnATerminal) {
  Server server({"-W", "-p", "0", "-i", "lo", "-t", "fontSize=14", "--ping-interval", "5"});
  ASSERT_NE(server.port(), 0);
  Fd conn = connectTo(server.port());
  ASSERT_TRUE(conn.valid());
  auto deadline = Clock::now() + kWait;
  WsClient ws(conn.get(), conn.get());

  auto head = ws.handshake("/ws", "tty", deadline);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->rfind("HTTP/1.1 101 ", 0), 0u) << *head;
  EXPECT_NE(head->find("Sec-WebSocket-Accept: " + expectedAccept(ws.key()) + "\r\n"),
            std::string::npos)
      << *head;
  EXPECT_NE(head->find("Sec-WebSocket-Protocol: tty\r\n"), std::string::npos) << *head;

  // A resize, then one input line in three fragments with a ping between them (each fragment
  // alone, or the line given twice, is not a valid command), then a second message.
  ASSERT_TRUE(ws.send(0x2, R"(1{"columns":100,"rows":30})"));
  ASSERT_TRUE(ws.send(0x1, "0echo hel", false));
  ASSERT_TRUE(ws.send(0x9, "ping-1"));
  ASSERT_TRUE(ws.send(0x0, "lo-$((6*", false));
  ASSERT_TRUE(ws.send(0x0, "7))\n", true));
  ASSERT_TRUE(ws.send(0x2, "0stty size\n"));
  std::string output;
  std::vector<std::string> pongs;
  // The typed line is echoed as typed; only the shell's evaluation prints "hello-42".
  EXPECT_TRUE(readOutputUntil(ws, output, {"hello-42\r\n", "30 100\r\n"}, deadline, &pongs))
      << output;
  EXPECT_EQ(pongs, std::vector<std::string>{"ping-1"});

  // The shell exits: the server closes with 1000 and then ends the connection.
  ASSERT_TRUE(ws.send(0x2, "0exit\n"));
  std::optional<Frame> close;
  while (auto f = ws.next(deadline)) {
    if (f->opcode == 0x8) {
      close = f;
      break;
    }
  }
  ASSERT_TRUE(close.has_value()) << "no close frame after the shell exited";
  ASSERT_EQ(close->payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(close->payload[0]) << 8) |
                static_cast<unsigned char>(close->payload[1]),
            1000);
  ASSERT_TRUE(ws.send(0x8, close->payload));
  EXPECT_TRUE(readToEnd(conn.get(), deadline).has_value()) << "connection left open";
}

TEST(TermServer, ListensOnLoopbackOnlyWithInterfaceLo) {
  // 127.0.0.2 is a loopback address too, but not the one "-i lo" binds.
  struct Case {
    std::vector<std::string> options;
    bool reachable_on_other_address;
  };
  const Case cases[] = {
      {{"-W", "-p", "0", "-i", "lo"}, false},
      {{"-W", "-p", "0", "--interface", "127.0.0.1"}, false},
      {{"-W", "-p", "0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.size() > 3 ? c.options[3] : "no -i");
    Server server(c.options);
    ASSERT_NE(server.port(), 0);
    EXPECT_TRUE(connectTo(server.port(), "127.0.0.1").valid());
    EXPECT_EQ(connectTo(server.port(), "127.0.0.2").valid(), c.reachable_on_other_address);
  }
}

}  // namespace
}  // namespace agent::termpipe::test
