#pragma once

// Property checks of the fuzz targets: a failed check prints what broke and aborts, which
// libFuzzer reports as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      ::agent::fuzz::note(__VA_ARGS__);                                                \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace agent::fuzz {

// Prints the texts that explain a failed check, each on its own line and escaped.
inline void noteOne(std::string_view text) {
  std::fputs("  | ", stderr);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
}

inline void note() {}
template <typename... Rest>
void note(std::string_view first, const Rest&... rest) {
  noteOne(first);
  note(rest...);
}

}  // namespace agent::fuzz
