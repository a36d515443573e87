/*
 * Checks that a protected entry matches when it occurs anywhere inside a running process's name,
 * whatever the case of either, and that one match among several entries is enough.
 */
#include "governance/protected_processes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::governance {
namespace {

TEST(ProtectedProcessTest, SubstringAnyCase) {
  struct Case {
    std::string name;
    std::vector<std::string> wanted;
    std::vector<std::string> running;
    bool match;
  };
  // The match runs one way: an entry longer than the process name fails. An empty entry, which as
  // a plain substring would occur in every name, has to match nothing.
  const std::vector<Case> cases = {
      {"substring of a longer name", {"steam"}, {"System", "steamwebhelper.exe"}, true},
      {"case-insensitive both ways", {"STEAM"}, {"SteamWebHelper.exe"}, true},
      {"full name with extension", {"WINWORD.EXE"}, {"winword.exe"}, true},
      {"no match", {"steam"}, {"explorer.exe", "chrome.exe"}, false},
      {"longer than the process name", {"steamwebhelper.exe.old"}, {"steamwebhelper.exe"}, false},
      {"any of several", {"photoshop", "valorant"}, {"VALORANT-Win64-Shipping.exe"}, true},
      {"an empty entry matches nothing", {""}, {"explorer.exe"}, false},
      {"nothing protected", {}, {"steam.exe"}, false},
      {"nothing running", {"steam"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anyProtectedProcessRunning(c.wanted, c.running), c.match);
  }
}

}  // namespace
}  // namespace agent::governance
