#pragma once
#include <chrono>
#include <thread>

// Polling helpers for the platform tests.
namespace vantrel::platform::testing {

constexpr auto kGenerous = std::chrono::seconds(10);

// True as soon as `condition()` holds; false if it still fails after `limit`.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// For things that must not happen: true if `condition()` held throughout a
// window of `window`. A short window can miss a fault but never invents one.
template <typename Condition>
bool HoldsFor(Condition condition, std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!condition()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace vantrel::platform::testing
