#pragma once
#include <atomic>
#include <cstdint>
#if defined(_WIN32)
#include <intrin.h>
#endif

// Interlocked operations on plain 32-bit fields (sequentially consistent).
// On Windows they are the system's Interlocked* functions (the compiler's
// _Interlocked* intrinsics, which <windows.h> maps them to; `long` is 32 bits
// there); elsewhere std::atomic_ref.
namespace vantrel::platform {

#if defined(_WIN32)
static_assert(sizeof(long) == sizeof(std::int32_t));

// Return the new value; both wrap at the ends of the 32-bit range.
inline std::int32_t InterlockedIncrement(std::int32_t* value) {
    return static_cast<std::int32_t>(
        ::_InterlockedIncrement(reinterpret_cast<volatile long*>(value)));
}
inline std::int32_t InterlockedDecrement(std::int32_t* value) {
    return static_cast<std::int32_t>(
        ::_InterlockedDecrement(reinterpret_cast<volatile long*>(value)));
}
// Returns the old value.
inline std::int32_t InterlockedExchange(std::int32_t* target, std::int32_t value) {
    return static_cast<std::int32_t>(
        ::_InterlockedExchange(reinterpret_cast<volatile long*>(target), static_cast<long>(value)));
}
inline std::uint32_t InterlockedExchange(std::uint32_t* target, std::uint32_t value) {
    return static_cast<std::uint32_t>(
        ::_InterlockedExchange(reinterpret_cast<volatile long*>(target), static_cast<long>(value)));
}
#else

// Return the new value. Both wrap at the ends of the 32-bit range (the new
// value is worked out in unsigned arithmetic, where that is defined).
inline std::int32_t InterlockedIncrement(std::int32_t* value) {
    const std::int32_t old = std::atomic_ref<std::int32_t>(*value).fetch_add(1);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(old) + 1u);
}
inline std::int32_t InterlockedDecrement(std::int32_t* value) {
    const std::int32_t old = std::atomic_ref<std::int32_t>(*value).fetch_sub(1);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(old) - 1u);
}
// Returns the old value.
inline std::int32_t InterlockedExchange(std::int32_t* target, std::int32_t value) {
    return std::atomic_ref<std::int32_t>(*target).exchange(value);
}
inline std::uint32_t InterlockedExchange(std::uint32_t* target, std::uint32_t value) {
    return std::atomic_ref<std::uint32_t>(*target).exchange(value);
}
#endif

}  // namespace vantrel::platform
