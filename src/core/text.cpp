#include "core/text.hpp"
// Implementation pending (core utilities).
namespace agent::core {
std::string toValidUtf8(std::string_view t) { return std::string(t); }
}
