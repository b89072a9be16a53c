/*
 * Copies at most `capacity` monitors into the caller's array but returns how many exist, so a null
 * array merely asks for the count.
 */
#include <vector>

#include "capture/quimbro.h"
#include "capture/windows_screen_internal.h"

namespace vantrel::quimbro {

int ListWindowsMonitors(WindowsMonitor* monitors, int capacity) {
    const std::vector<WindowsMonitor> list = EnumerateMonitors();
    for (std::size_t i = 0;
         i < list.size() && monitors != nullptr && static_cast<int>(i) < capacity; ++i) {
        monitors[i] = list[i];
    }
    return static_cast<int>(list.size());
}

}  // namespace vantrel::quimbro
