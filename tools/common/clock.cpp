/*
 * Gives the time in microseconds from steady_clock, which never runs backwards, so differences
 * between two readings stay valid.
 */
#include "tools/common/clock.h"

#include <chrono>

namespace vantrel::tools {

std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace vantrel::tools
