// The configuration file (agent.yaml): any text, nested as deep as it likes, is either decoded
// or refused with an error naming the problem; nothing throws, nothing overflows the stack.

#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "config/yaml_decode.hpp"
#include "fuzz_check.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config cfg;
  auto decoded = config::detail::decodeYaml(text, cfg);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().code() == core::Errc::kInvalidArgument, decoded.error().message());
    FUZZ_CHECK(!decoded.error().message().empty());
  }
  return 0;
}
