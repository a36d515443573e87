/*
 * Turns cumulative readings into rates by comparing each with the stored one, holding one lock
 * over the comparison and the replacement so that concurrent callers cannot interleave.
 */
#include "platform/rate.hpp"

namespace agent::platform {

namespace {

double rate(std::uint64_t now, std::uint64_t before, double elapsed_sec) {
  // The unsigned subtraction below would wrap to a huge rate.
  if (now < before) return 0;
  return static_cast<double>(now - before) / elapsed_sec * kBytesPerSecondToMbps;
}

}  // namespace

RateMeter::Rates RateMeter::update(std::uint64_t first, std::uint64_t second,
                                   Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!has_sample_) {
    has_sample_ = true;
    first_ = first;
    second_ = second;
    time_ = now;
    return {};
  }
  double elapsed = std::chrono::duration<double>(now - time_).count();
  // Guards the division in rate(); keeping the old baseline lets the next sample cover the whole
  // gap.
  if (elapsed <= 0) return {};
  Rates out{rate(first, first_, elapsed), rate(second, second_, elapsed)};
  first_ = first;
  second_ = second;
  time_ = now;
  return out;
}

double CpuSampler::update(const parse::CpuTimes& now) {
  std::lock_guard lock(mu_);
  double pct = previous_ ? parse::cpuBusyPct(*previous_, now) : 0.0;
  previous_ = now;
  return pct;
}

}  // namespace agent::platform
