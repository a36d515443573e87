#pragma once

// Pure parser of `tasklist /fo csv /nh` output.

#include <string>
#include <string_view>
#include <vector>

namespace agent::platform::parse {

// The image names (first CSV column) of each row, in order; lines that are not rows (the
// "INFO: No tasks..." note, blank lines) are skipped. Doubled quotes inside a field are
// unescaped.
std::vector<std::string> parseTasklistCsv(std::string_view text);

}  // namespace agent::platform::parse
