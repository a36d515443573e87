#pragma once

// Sets or unsets one environment variable for the lifetime of the object and restores the
// previous state afterwards. Tests only, and only while no other thread reads the
// environment.

#include <cstdlib>
#include <optional>
#include <string>

namespace agent::testing {

class ScopedEnv {
 public:
  // Sets name to value (nullopt unsets it).
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace agent::testing
