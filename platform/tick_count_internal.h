#pragma once
#include <cstdint>

// Test hook for the tick count: GetTickCount() returns the monotonic clock's
// milliseconds plus this offset (mod 2^32), so a test can place the count just
// before its wrap. Process-wide; 0 until set. Not part of the library's API.
namespace vantrel::platform {

void SetTickCountOffset(std::uint32_t offset);

}  // namespace vantrel::platform
