/*
 * Scans each row character by character up to its first closing quote and ignores the columns
 * after it.
 */
#include "platform/parse/tasklist.hpp"

#include "platform/parse/text_util.hpp"

namespace agent::platform::parse {

std::vector<std::string> parseTasklistCsv(std::string_view text) {
  std::vector<std::string> names;
  for (auto line : detail::lines(text)) {
    line = detail::trim(line);
    if (line.empty() || line.front() != '"') continue;
    std::string name;
    bool closed = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '"') {
        // The row "a""b","7" yields a"b, as the extra ++i steps over the second quote of the pair.
        if (i + 1 < line.size() && line[i + 1] == '"') {
          name.push_back('"');
          ++i;
          continue;
        }
        closed = true;
        break;
      }
      name.push_back(line[i]);
    }
    // A row cut off before its closing quote is dropped.
    if (closed && !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace agent::platform::parse
