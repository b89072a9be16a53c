/*
 * Copies the four-word record word by word and reads single words by index.
 */
#include "compat/RtDataBlockNoMalloc.h"

#include <cassert>

CRtDataBlockNoMalloc& CRtDataBlockNoMalloc::operator=(const CRtDataBlockNoMalloc& other) {
    m_nField0 = other.m_nField0;
    m_nField1 = other.m_nField1;
    m_nField2 = other.m_nField2;
    m_nField3 = other.m_nField3;
    return *this;
}

std::uint32_t CRtDataBlockNoMalloc::GetField(int index) const {
    switch (index) {
        case 0:
            return m_nField0;
        case 1:
            return m_nField1;
        case 2:
            return m_nField2;
        case 3:
            return m_nField3;
        default:
            assert(!"field index out of range");
            // Reached only where NDEBUG removes the assertion: an index of 4 or -1 then gives 0,
            // which the caller cannot tell from a stored zero.
            return 0;
    }
}
