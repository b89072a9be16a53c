#pragma once
#include <atomic>
#include <cstdint>

// Interlocked operations on plain 32-bit fields (sequentially consistent).
namespace vantrel::platform {

// Return the new value.
inline std::int32_t InterlockedIncrement(std::int32_t* value) {
    return std::atomic_ref<std::int32_t>(*value).fetch_add(1) + 1;
}
inline std::int32_t InterlockedDecrement(std::int32_t* value) {
    return std::atomic_ref<std::int32_t>(*value).fetch_sub(1) - 1;
}
// Returns the old value.
inline std::int32_t InterlockedExchange(std::int32_t* target, std::int32_t value) {
    return std::atomic_ref<std::int32_t>(*target).exchange(value);
}
inline std::uint32_t InterlockedExchange(std::uint32_t* target, std::uint32_t value) {
    return std::atomic_ref<std::uint32_t>(*target).exchange(value);
}

}  // namespace vantrel::platform
