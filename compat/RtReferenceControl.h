#pragma once
#include <cstdint>

// The framework's reference-counting base: add and release a reference. The
// library exports none of its members; it is here because session interfaces
// derive from it. Table: slot 0 AddReference, slot 1 ReleaseReference, slot 2
// the protected virtual destructor. Header-only: its table and destructor are
// made wherever a derived object is built.
class IRtReferenceControl {
public:
    // The new reference count.
    virtual std::uint32_t AddReference() = 0;
    // The new reference count; the object may be gone when it is 0.
    virtual std::uint32_t ReleaseReference() = 0;

protected:
    virtual ~IRtReferenceControl() = default;
};
