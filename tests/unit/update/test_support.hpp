/*
 * Gives the update tests scratch directories, plain file helpers and a view of the log. TempDir
 * and LogCapture work by scope: the directory is removed and the log sink reset when the object
 * goes away. The file helpers report no errors themselves, so a file that cannot be opened reads
 * as empty text.
 */
#pragma once

// Shared pieces of the self-update tests: a temporary directory, a log capture and a
// loopback HTTP server on its own io thread.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/http_server.hpp"
#include "core/log.hpp"
#include "unit/local_server.hpp"

namespace agent::update::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "update-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// File names in a directory, sorted.
inline std::vector<std::string> listDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogCapture {
 public:
  LogCapture() {
    core::log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it must be replaced before lines_ is destroyed.
  ~LogCapture() { core::log::setSink({}); }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool has(std::string_view msg) {
    // The quotes make it match a whole message, not a part. all() takes the lock, so it must not
    // be held here.
    return all().find("msg=\"" + std::string(msg) + "\"") != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using agent::testing::LocalServer;

}  // namespace agent::update::testing
