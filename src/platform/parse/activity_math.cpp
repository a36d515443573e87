/*
 * Turns raw tick counts and window edges into idle time and a full-screen verdict, without calling
 * the OS.
 */
#include "platform/parse/activity_math.hpp"

namespace agent::platform::parse {

std::int64_t idleSecondsFromTicks(std::uint32_t tick_now, std::uint32_t last_input_tick) {
  if (tick_now < last_input_tick) return 0;
  // Ticks 10,000 and 7,500 differ by 2,500 ms, reported as 2 whole seconds.
  std::uint32_t elapsed_ms = tick_now - last_input_tick;
  return static_cast<std::int64_t>(elapsed_ms / 1000u);
}

bool coversScreen(const WindowRect& rect, std::int32_t screen_width, std::int32_t screen_height) {
  // 64-bit so extreme coordinates cannot overflow the subtraction.
  std::int64_t width = static_cast<std::int64_t>(rect.right) - rect.left;
  std::int64_t height = static_cast<std::int64_t>(rect.bottom) - rect.top;
  // Position is not compared: edges -8 and 1928 give width 1936, enough for a 1920 screen.
  return width >= screen_width && height >= screen_height;
}

}  // namespace agent::platform::parse
