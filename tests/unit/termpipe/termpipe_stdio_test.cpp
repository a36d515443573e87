// termpipe in stdio mode (the way the agent runs it inside containers), its command line, and
// the executable the agent embeds. Every case runs the built program against real loopback
// sockets.

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "termpipe/embedded.hpp"

namespace agent::termpipe::test {
namespace {

// Runs the built termpipe as a child process and checks how it treats its standard streams and its
// arguments, then inspects the executable's own bytes. The stdio tests put a target thread on a
// loopback listener, feed the child's input and compare its output; the thread is joined before
// its results are judged. The flag tests share a fixture whose ports are bound without listening,
// so the dial error reveals which address was chosen. The last test starts no process: it compares
// the embedded bytes with the file and walks their ELF headers.
const std::string kTermpipe = AGENT_TERMPIPE_BINARY;

// Repeatable pseudo-random bytes: the same size and seed give the same string, so sender and
// checker need not share a copy. The multiplication wraps, which is well defined for unsigned.
// Each byte is bits 16 to 23 of the state; with seed 3 the first state is 3310558080 and the first
// byte 0x53.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A target that reads its connection to the end, then answers: what it received, followed by
// a long tail sent only after the end of the request.
struct ReadThenAnswerTarget {
  // The thread uses the members above it, so it is started in the constructor body, when they all
  // exist.
  Fd listener = bindLoopback(0, true);
  std::string received;
  // 2 MiB, far more than a default Linux pipe buffer holds, so termpipe must go on copying after
  // its own input has ended.
  std::string tail = pattern(2 << 20, 7);
  std::thread thread;

  ReadThenAnswerTarget() {
    thread = std::thread([this] {
      auto deadline = Clock::now() + kWait;
      Fd conn = acceptOne(listener.get(), deadline);
      if (!conn.valid()) return;
      // Returns only once the request's end has arrived. If termpipe did not pass on the end of
      // its input, this would run into the deadline and no answer would be sent.
      auto all = readToEnd(conn.get(), deadline);
      if (!all) return;
      received = *all;
      writeAll(conn.get(), "received " + std::to_string(received.size()) + "\n", deadline);
      writeAll(conn.get(), received, deadline);
      writeAll(conn.get(), tail, deadline);
    });
  }
  ~ReadThenAnswerTarget() {
    // The test normally joins the thread itself to read the result; joining a second time would
    // throw. After an early ASSERT return this join is the one that counts, and it must come
    // before the members are destroyed.
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return localPort(listener.get()); }
};

TEST(TermpipeStdio, EndOfInputHalfClosesAndTheAnswerStillArrives) {
  struct Case {
    const char* name;
    Stdin stdin_mode;
    std::size_t request_size;
  };
  const Case cases[] = {
      {"request on a pipe, then the pipe closed", Stdin::kPipe, 512 * 1024},
      {"empty request", Stdin::kPipe, 0},
      {"standard input not open at all", Stdin::kClosed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadThenAnswerTarget target;
    Child child({kTermpipe, "-target", addr(target.port())}, c.stdin_mode);
    ASSERT_TRUE(child.started());
    auto deadline = Clock::now() + kWait;
    std::string request = pattern(c.request_size, 3);
    if (c.stdin_mode == Stdin::kPipe) {
      // The whole request can be written before any output is read, because the target stays
      // silent until the request ends and so no answer can pile up meanwhile.
      ASSERT_TRUE(writeAll(child.in(), request, deadline));
      child.closeIn();
    }
    Outcome o = finish(child, deadline);
    // The join makes it safe to read what the thread stored in received.
    target.thread.join();
    EXPECT_EQ(target.received.size(), request.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints the message instead of up to 512 KiB
    // of binary data.
    EXPECT_TRUE(target.received == request) << "the request was altered on its way";
    // For the 524288-byte request this is 16 bytes of header line, the request and the
    // 2097152-byte tail: 2621456 bytes. For an empty request the header is "received 0".
    const std::string expected =
        "received " + std::to_string(request.size()) + "\n" + request + target.tail;
    EXPECT_EQ(o.out.size(), expected.size());
    EXPECT_TRUE(o.out == expected) << "the answer was altered or cut";
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_code, std::optional<int>(0));
  }
}

TEST(TermpipeStdio, EndOfTargetStreamEndsStandardOutputWhileInputStaysOpen) {
  // The target greets and closes at once; termpipe's input stays open. Whoever reads termpipe's
  // output sees the end without first closing the input; the input's end then ends termpipe.
  Fd listener = bindLoopback(0, true);
  std::thread target([&] {
    Fd conn = acceptOne(listener.get(), Clock::now() + kWait);
    if (conn.valid()) writeAll(conn.get(), "hello and goodbye\n");
  });
  Child child({kTermpipe, "-target", addr(localPort(listener.get()))});
  auto deadline = Clock::now() + kWait;
  auto out = readToEnd(child.out(), deadline);
  // Joined before the ASSERT below, since returning from the test with a joinable thread would
  // terminate the whole program. The accept deadline keeps the wait bounded.
  target.join();
  ASSERT_TRUE(out.has_value()) << "standard output stayed open after the target ended";
  EXPECT_EQ(*out, "hello and goodbye\n");
  child.closeIn();
  EXPECT_EQ(child.wait(deadline), std::optional<int>(0));
}

TEST(TermpipeStdio, UnreachableTargetPrintsTheDialErrorAndExitsOne) {
  Fd refusing = bindLoopback(0, false);  // bound, not listening: connections are refused
  const std::string target = addr(localPort(refusing.get()));
  Child child({kTermpipe, "--target", target});
  ASSERT_TRUE(child.started());
  Outcome o = finish(child, Clock::now() + kWait);
  EXPECT_EQ(o.exit_code, std::optional<int>(1));
  EXPECT_EQ(o.out, "") << "standard output carries only the target's data";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(o.err.rfind("termpipe dial: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(target), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("refused"), std::string::npos) << o.err;
  // Together with the next check, this means the output is a single complete line: one newline, in
  // last place.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
  EXPECT_EQ(o.err.back(), '\n');
}

// ---- command line ----

// What a command line must make termpipe do: dial `dial` (seen through the dial error, since
// every target here refuses), or listen and announce `announce`.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;  // "{A}", "{B}": refusing targets, "{L}": a free port
  std::string dial;               // expected dial target, or empty
  // When this is set, check() takes the listening branch and does not look at dial.
  std::string announce;           // expected ready line without the newline, or empty
};

// Holds two ports for the length of each test. While they stay bound without listening, a dial to
// either is refused, and the two differ, so the error shows which one was picked.
class TermpipeFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = bindLoopback(0, false);
    b_ = bindLoopback(0, false);
    ASSERT_TRUE(a_.valid() && b_.valid());
  }

  // Replaces placeholders anywhere in the string, so "--target={B}" and "{L} -> {A}" are filled
  // too. The loop ends because an address contains no placeholder.
  std::string fill(std::string s, uint16_t listen_port) const {
    const std::pair<std::string, std::string> subst[] = {{"{A}", addr(localPort(a_.get()))},
                                                         {"{B}", addr(localPort(b_.get()))},
                                                         {"{L}", addr(listen_port)}};
    for (const auto& [from, to] : subst) {
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  }

  void check(const FlagCase& c) {
    SCOPED_TRACE(c.name);
    // Picked once per case, so the arguments and the expected text name the same port.
    const uint16_t listen_port = freePort();
    std::vector<std::string> argv = {kTermpipe};
    for (const auto& a : c.args) argv.push_back(fill(a, listen_port));
    Child child(argv);
    ASSERT_TRUE(child.started());
    auto deadline = Clock::now() + kWait;
    if (!c.announce.empty()) {
      std::string err;
      ASSERT_TRUE(readUntil(child.err(), err, hasLine, deadline)) << err;
      EXPECT_EQ(err, "termpipe listening on " + fill(c.announce, listen_port) + "\n");
      // Tried only after the ready line has been read; connecting earlier would race with the
      // child's start.
      Fd probe = connectTo(listen_port);
      EXPECT_TRUE(probe.valid()) << "the announced listener does not accept";
      // A listener does not end by itself, so it is stopped here and the dial checks below are
      // skipped.
      child.kill();
      return;
    }
    child.closeIn();
    Outcome o = finish(child, deadline);
    EXPECT_EQ(o.exit_code, std::optional<int>(1));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("termpipe dial: ", 0), 0u) << o.err;
    // The leading space and the trailing colon delimit the address, so a dial of port 7681 cannot
    // be mistaken for one of port 76810.
    EXPECT_NE(o.err.find(" " + fill(c.dial, listen_port) + ":"), std::string::npos)
        << "expected a dial of " << fill(c.dial, listen_port) << ", got: " << o.err;
  }

  Fd a_, b_;
};

TEST_F(TermpipeFlags, ChooseModeAndAddressesFromLeftToRight) {
  // Where "-target" is followed by "-listen", the second word is consumed as the target; the
  // address after it is then a stray argument, the mode stays stdio, and the dial error names
  // "-listen".
  const FlagCase cases[] = {
      {"-target", {"-target", "{A}"}, "{A}", ""},
      {"--target", {"--target", "{A}"}, "{A}", ""},
      {"later target wins", {"-target", "{A}", "--target", "{B}"}, "{B}", ""},
      {"trailing flag ignored", {"-target", "{A}", "-target"}, "{A}", ""},
      {"unknown arguments ignored", {"x", "-x", "--x", "-target", "{A}", "y"}, "{A}", ""},
      {"flag=value is not a flag", {"-target", "{A}", "--target={B}"}, "{A}", ""},
      {"flags are case-sensitive", {"-target", "{A}", "-Target", "{B}"}, "{A}", ""},
      {"a flag takes the next argument even if it looks like a flag",
       {"-target", "-listen", "{L}"},
       "-listen",
       ""},
      {"empty listen address means stdio mode", {"-listen", "", "-target", "{A}"}, "{A}", ""},
      {"a later empty listen address switches back to stdio",
       {"--listen", "{L}", "-listen", "", "-target", "{A}"},
       "{A}",
       ""},
      {"-listen", {"-listen", "{L}", "-target", "{A}"}, "", "{L} -> {A}"},
      {"--listen, targets in any order",
       {"--target", "{B}", "--listen", "{L}", "-target", "{A}"},
       "",
       "{L} -> {A}"},
      {"--listen with the default target", {"--listen", "{L}"}, "", "{L} -> 127.0.0.1:7681"},
      {"trailing -listen ignored", {"-listen", "{L}", "-listen"}, "", "{L} -> 127.0.0.1:7681"},
  };
  // A failed ASSERT inside check() returns from check() alone, so the remaining cases still run.
  for (const auto& c : cases) check(c);
}

TEST_F(TermpipeFlags, DefaultTargetIsLocalPort7681) {
  // Hold 127.0.0.1:7681 without listening so that the default target refuses for certain.
  Fd hold = bindLoopback(7681, false);
  // Another program may already own this fixed port and might answer the dial, so the refusal
  // these cases rely on could not be counted on.
  if (!hold.valid()) {
    GTEST_SKIP() << "127.0.0.1:7681 is in use on this machine";
  }
  const FlagCase cases[] = {
      {"no arguments", {}, "127.0.0.1:7681", ""},
      {"--target alone is ignored", {"--target"}, "127.0.0.1:7681", ""},
      {"-listen alone is ignored", {"-listen"}, "127.0.0.1:7681", ""},
      {"unknown arguments only", {"hello", "-target=x"}, "127.0.0.1:7681", ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(TermpipeListen, ListenerThatCannotOpenPrintsTheListenErrorAndExitsOne) {
  // Stays open through the loop, so the first case tries to bind an address that already has a
  // listener.
  Fd taken = bindLoopback(0, true);
  const std::string where = addr(localPort(taken.get()));
  const std::pair<const char*, std::string> cases[] = {
      {"address in use", where},
      {"no port", "127.0.0.1"},
  };
  for (const auto& [name, listen] : cases) {
    SCOPED_TRACE(name);
    Child child({kTermpipe, "-listen", listen});
    Outcome o = finish(child, Clock::now() + kWait);
    EXPECT_EQ(o.exit_code, std::optional<int>(1));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("termpipe listen: ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

// ---- the executable the agent carries ----

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, which the caller's size check rejects.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TermpipeBuild, EmbeddedBytesAreTheStaticStrippedExecutable) {
  const std::string file = readFile(kTermpipe);
  ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
  const std::string_view embedded = embeddedTermpipe();
  EXPECT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(embedded == file) << "the agent carries other bytes than the built termpipe";

  Elf64_Ehdr eh;
  // Copied out rather than cast, because the embedded bytes carry no alignment promise; the header
  // tables below are read the same way.
  std::memcpy(&eh, embedded.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0) << "not an ELF file";
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(eh.e_machine, EM_X86_64);
  // A position-independent executable would have type ET_DYN instead.
  EXPECT_EQ(eh.e_type, ET_EXEC) << "expected a static, non-PIE executable";
  // Makes sure the whole table lies inside the data before the loop reads it. With a table at
  // offset 64 and six entries of 56 bytes, it must hold at least 400 bytes.
  ASSERT_LE(eh.e_phoff + std::size_t{eh.e_phnum} * sizeof(Elf64_Phdr), embedded.size());
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, embedded.data() + eh.e_phoff + std::size_t(i) * sizeof ph, sizeof ph);
    EXPECT_NE(ph.p_type, PT_INTERP) << "needs a program interpreter: not static";
    EXPECT_NE(ph.p_type, PT_DYNAMIC) << "has dynamic linking information";
  }
  ASSERT_LE(eh.e_shoff + std::size_t{eh.e_shnum} * sizeof(Elf64_Shdr), embedded.size());
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, embedded.data() + eh.e_shoff + std::size_t(i) * sizeof sh, sizeof sh);
    // SHT_SYMTAB is the full symbol table that stripping removes. With no section headers at all
    // the loop does not run, and the check passes.
    EXPECT_NE(sh.sh_type, SHT_SYMTAB) << "symbols were not stripped";
  }
}

}  // namespace
}  // namespace agent::termpipe::test
