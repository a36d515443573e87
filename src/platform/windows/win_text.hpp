#pragma once

// UTF-8 <-> UTF-16 conversion for the Windows collectors.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace agent::platform::windows_impl {

// UTF-16 to UTF-8; invalid sequences become U+FFFD.
inline std::string toUtf8(std::wstring_view w) {
  if (w.empty()) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr,
                      nullptr);
  return out;
}

// UTF-8 to UTF-16; nullopt for text that is not valid UTF-8 or contains NUL.
inline std::optional<std::wstring> toWide(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos) return std::nullopt;
  int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                nullptr, 0);
  if (len <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                          out.data(), len) != len) {
    return std::nullopt;
  }
  return out;
}

}  // namespace agent::platform::windows_impl
