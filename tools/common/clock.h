#pragma once
#include <cstdint>

namespace vantrel::tools {

// Steady-clock microseconds: the clock of RecorderFrame::nCaptureTimeUs.
std::uint64_t NowUs();

}  // namespace vantrel::tools
