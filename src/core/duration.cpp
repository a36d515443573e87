#include "core/duration.hpp"
// Implementation pending (core utilities).
namespace agent::core {
Result<std::chrono::nanoseconds> parseDuration(std::string_view) { return fail(Errc::kUnknown, "not implemented"); }
std::string formatDuration(std::chrono::nanoseconds d) { return std::to_string(d.count()) + "ns"; }
}
