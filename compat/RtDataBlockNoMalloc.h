#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// A plain record of four 32-bit words that the framework keeps about a data
// block living in memory it does not allocate. The words belong to the
// framework; the library only copies them.
class VANTREL_API CRtDataBlockNoMalloc {
public:
    CRtDataBlockNoMalloc() = default;
    CRtDataBlockNoMalloc(std::uint32_t first, std::uint32_t second, std::uint32_t third,
                         std::uint32_t fourth)
        : m_nField0(first), m_nField1(second), m_nField2(third), m_nField3(fourth) {}
    CRtDataBlockNoMalloc(const CRtDataBlockNoMalloc&) = default;

    // Copies the four words in order.
    CRtDataBlockNoMalloc& operator=(const CRtDataBlockNoMalloc& other);

    std::uint32_t GetField(int index) const;  // index 0..3

private:
    std::uint32_t m_nField0 = 0;
    std::uint32_t m_nField1 = 0;
    std::uint32_t m_nField2 = 0;
    std::uint32_t m_nField3 = 0;
};
