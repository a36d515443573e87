#pragma once

// A throw-away directory tree standing in for the host's / (proc/, sys/) in reader tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace agent::platform::testing {

inline std::string readFixture(std::string_view name) {
  std::filesystem::path path =
      std::filesystem::path(AGENT_SOURCE_DIR) / "tests/unit/platform/fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FixtureTree {
 public:
  FixtureTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "agent-host-fixture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    root_ = pattern;
  }
  ~FixtureTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes (or replaces) root/rel with content, creating parent folders.
  void write(const std::string& rel, std::string_view content) const {
    auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "write " << path;
  }

  void mkdir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }

  // Creates root/rel as a symbolic link to target (which need not exist).
  void symlink(const std::string& rel, const std::string& target) const {
    auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace agent::platform::testing
