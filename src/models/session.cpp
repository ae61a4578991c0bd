#include "models/session.hpp"

namespace vantrel::models {

std::int64_t session_time_millis(std::int64_t stored) noexcept {
  constexpr std::int64_t kSecondsLimit = 100'000'000'000;  // 1973 in milliseconds, year 5138 in seconds
  if (stored > -kSecondsLimit && stored < kSecondsLimit) return stored * 1000;
  return stored;
}

}  // namespace vantrel::models
