#pragma once

// Installs tests/fakes/nvidia-smi for one test: a private directory holding the script as
// "nvidia-smi" is put first on PATH, and the script's switches (FAKE_NVIDIA_SMI_*) are set
// in this process's environment, which child processes inherit. Everything is restored and
// removed on destruction. Needs AGENT_SOURCE_DIR (set by the unit-test build).

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"

namespace agent::testing {

// A fresh directory under the system temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("write " + path.string() + " failed");
}

class FakeNvidiaSmi {
 public:
  FakeNvidiaSmi() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(fixtures());
    auto script = bin() / "nvidia-smi";
    std::filesystem::copy_file(std::filesystem::path(AGENT_SOURCE_DIR) / "tests/fakes/nvidia-smi",
                               script);
    ::chmod(script.c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    path_ = std::make_unique<ScopedEnv>(
        "PATH", bin().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    mode_ = std::make_unique<ScopedEnv>("FAKE_NVIDIA_SMI_MODE", std::nullopt);
    fail_ = std::make_unique<ScopedEnv>("FAKE_NVIDIA_SMI_FAIL", std::nullopt);
    fixtures_env_ = std::make_unique<ScopedEnv>("FAKE_NVIDIA_SMI_FIXTURES", fixtures().string());
    log_ = std::make_unique<ScopedEnv>("FAKE_NVIDIA_SMI_LOG", logFile().string());
  }

  // "gpus" (default), "fail", "empty" or "hang".
  void setMode(const std::string& mode) const { mode_->set(mode); }
  // Query kinds that exit 9: "static", "banner", "dynamic", "pmon", "apps" (comma-separated).
  void setFailing(const std::string& kinds) const { fail_->set(kinds); }
  // Replaces the built-in answer of one query kind.
  void setAnswer(const std::string& kind, const std::string& text) const {
    writeTextFile(fixtures() / (kind + ".txt"), text);
  }
  // The argument lines of every call so far, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(logFile());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path program() const { return bin() / "nvidia-smi"; }

 private:
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path fixtures() const { return dir_.path() / "fixtures"; }
  std::filesystem::path logFile() const { return dir_.path() / "calls.log"; }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_, mode_, fail_, fixtures_env_, log_;
};

}  // namespace agent::testing
