#pragma once

// Arithmetic of the Windows activity probes, kept apart so it is tested on every OS.

#include <cstdint>

namespace agent::platform::parse {

// Whole seconds since the last input, from the 32-bit millisecond tick counter and the tick
// of the last input. A tick below the last input (the counter wrapped after ~49.7 days)
// counts as just now: 0.
std::int64_t idleSecondsFromTicks(std::uint32_t tick_now, std::uint32_t last_input_tick);

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// A window covers the primary screen when it is at least as wide and as high as it.
bool coversScreen(const WindowRect& rect, std::int32_t screen_width, std::int32_t screen_height);

}  // namespace agent::platform::parse
