#pragma once
#include <atomic>
#include <cstdint>

// Interlocked operations on plain 32-bit fields (sequentially consistent).
namespace vantrel::platform {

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

}  // namespace vantrel::platform
