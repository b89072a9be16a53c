#include "share/share_settings.h"

#include <atomic>

namespace vantrel::share {
namespace {

std::atomic<bool> s_bLoadLimit{kDefaultLoadLimit};

}  // namespace

void SetLoadLimit(bool on) {
    s_bLoadLimit.store(on, std::memory_order_relaxed);
}

bool GetLoadLimit() {
    return s_bLoadLimit.load(std::memory_order_relaxed);
}

}  // namespace vantrel::share
