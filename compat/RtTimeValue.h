/*
 * Carries a time span as a plain pair of signed 32-bit numbers, zero by default.
 */
#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// A span of time in seconds and microseconds (0 <= microseconds < 1000000).
class VANTREL_API CRtTimeValue {
public:
    CRtTimeValue() = default;
    // Stores both values unchanged, with no carry: for 2.5 seconds pass (2, 500000), not (1,
    // 1500000).
    CRtTimeValue(std::int32_t seconds, std::int32_t microseconds)
        : m_nSeconds(seconds), m_nMicroseconds(microseconds) {}

    std::int32_t GetSec() const { return m_nSeconds; }
    std::int32_t GetUsec() const { return m_nMicroseconds; }

private:
    std::int32_t m_nSeconds = 0;
    std::int32_t m_nMicroseconds = 0;
};
