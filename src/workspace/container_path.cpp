/*
 * Turns a path named by a client into an absolute path under the workspace root, or refuses it.
 * safeContainerPath normalizes the text and checks the result of cleanSlashPath, which resolves
 * "." and ".." purely on the string, without looking at a file system.
 */
#include "workspace/container_path.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace agent::workspace {

// For example "a/./b//../c" becomes "a/c", "../x" stays as it is, and "/../x" becomes "/x".
std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be removed by the next one, or "../.." would shrink to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// For example " /src\main.c" becomes "/workspace/src/main.c".
core::Result<std::string> safeContainerPath(std::string_view client_path) {
  std::string path(core::trimSpace(client_path));
  if (path.find('\0') != std::string::npos) {
    return core::fail(core::Errc::kInvalidArgument, "invalid path");
  }
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Must come before the clean, so that "a\..\..\b" is resolved to "../b" and refused below.
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string cleaned = cleanSlashPath(path);
  // A path that still began with "/" ("//x") is rooted after the clean; inside the workspace
  // it names the same file as without the slash.
  const auto first = cleaned.find_first_not_of('/');
  cleaned.erase(0, first == std::string::npos ? cleaned.size() : first);
  if (cleaned.empty() || cleaned == ".") {
    return core::fail(core::Errc::kInvalidArgument, "invalid path");
  }
  if (cleaned.starts_with("..") || cleaned.find("/../") != std::string::npos) {
    return core::fail(core::Errc::kInvalidArgument, "path escapes workspace");
  }
  return std::string(kWorkspaceRoot) + "/" + cleaned;
}

}  // namespace agent::workspace
