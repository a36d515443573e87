/*
 * Exercises writeFileAtomic and readFile on real files in a temporary directory that each test
 * gets for itself. The write tests check content, permission bits and the directory listing
 * together, because a replacement by rename must leave neither old bytes nor a temporary file. One
 * test runs a reader thread against a writer to show that a swap is seen whole. The read tests
 * cover error codes and files whose size cannot be known beforehand.
 */
#include "core/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace agent::core {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent-file-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of tmpl, and
    // dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make the comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(FileTest, WritesAndReadsBackWithMode) {
  const fs::path path = dir_ / "state.json";
  // The explicit length of 13 keeps the bytes after the NUL; built from the bare literal, the
  // string would end after "binary", at 6 bytes.
  const std::string data("binary\0data\xFF\n", 13);
  ASSERT_TRUE(writeFileAtomic(path, data, 0600).has_value());
  auto back = readFile(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, data);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FileTest, ReplacesExistingFileAndItsMode) {
  const fs::path path = dir_ / "f";
  // The first content is far longer than the second, so a write in place without truncation would
  // leave a tail of x after "short".
  ASSERT_TRUE(writeFileAtomic(path, std::string(100000, 'x'), 0600).has_value());
  ASSERT_TRUE(writeFileAtomic(path, "short", 0644).has_value());
  EXPECT_EQ(readFile(path).value(), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_TRUE(writeFileAtomic(path, "", 0644).has_value());
  EXPECT_EQ(readFile(path).value(), "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});
}

TEST_F(FileTest, FailureLeavesNoTemporaryFile) {
  // The target is a directory: the final rename fails after the data was written.
  fs::create_directory(dir_ / "target");
  auto r = writeFileAtomic(dir_ / "target", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Errc::kIo);
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_empty(dir_ / "target"));

  // The directory does not exist: nothing can be created.
  auto missing = writeFileAtomic(dir_ / "no" / "such" / "f", "data");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Errc::kIo);
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(FileTest, WritesRelativeToCurrentDirectoryWhenNoParentIsGiven) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto r = writeFileAtomic("plain-name", "x");
  // The working directory belongs to the whole process and is restored before the assertion, which
  // returns from the test when it fails.
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(readFile(dir_ / "plain-name").value(), "x");
}

TEST_F(FileTest, ReadersNeverSeeAPartialFile) {
  const fs::path path = dir_ / "swap";
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = readFile(path);
      if (!got || (*got != a && *got != b)) bad.fetch_add(1);
    }
  });
  // The file starts as a, so i = 0 writes b and every write changes the whole content; a mixed or
  // short read then matches neither string.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(writeFileAtomic(path, i % 2 == 0 ? b : a).has_value());
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(FileTest, ReadFileDistinguishesMissingFromOtherFailures) {
  auto missing = readFile(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Errc::kNotFound);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "absent").string() + ": no such file or directory");

  auto is_dir = readFile(dir_);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().code(), Errc::kIo);

  auto empty_path = readFile("");
  ASSERT_FALSE(empty_path.has_value());
  EXPECT_EQ(empty_path.error().code(), Errc::kNotFound);
}

TEST_F(FileTest, ReadFileReadsLargeAndSpecialFiles) {
  const fs::path path = dir_ / "big";
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  {
    std::ofstream out(path, std::ios::binary);
    out << big;
  }
  EXPECT_EQ(readFile(path).value(), big);
  // Files whose size stat cannot tell are read to the end too.
  auto proc = readFile("/proc/self/status");
  // Files under /proc report a size of 0, so a reader that trusted stat would return nothing here.
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace agent::core
