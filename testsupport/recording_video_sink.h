#pragma once
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "contracts/IRecorderVideoSource.h"

// A sink for the capture source's tests: records what it is told, with
// optional hooks that run inside the callbacks.
namespace vantrel::quimbro::testing {

struct SinkEvent {
    enum Kind { kScreenInfo, kFrame } kind = kFrame;
    RecorderScreenInfo info{};          // kScreenInfo
    std::uint32_t value = 0;            // kScreenInfo
    RecorderFrame frame{};              // kFrame (its pointers dangle after the call)
    std::vector<std::uint8_t> picture;  // kFrame: copy of the picture
    bool changesKnown = false;          // kFrame: pChangedRects was not null
    std::vector<RecorderRect> changed;  // kFrame: copy of the changed rectangles
};

class RecordingSink final : public IRecorderVideoSink {
public:
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo* info, std::uint32_t value) override {
        {
            std::lock_guard lock(m_mutex);
            SinkEvent e;
            e.kind = SinkEvent::kScreenInfo;
            e.info = *info;
            e.value = value;
            m_events.push_back(e);
        }
        if (onScreenInfo) onScreenInfo();
    }
    void OnFrame(const RecorderFrame* frame) override {
        {
            std::lock_guard lock(m_mutex);
            SinkEvent e;
            e.kind = SinkEvent::kFrame;
            e.frame = *frame;
            e.picture.assign(frame->pPicture, frame->pPicture + frame->nLength);
            e.changesKnown = frame->pChangedRects != nullptr;
            if (e.changesKnown)
                e.changed.assign(frame->pChangedRects, frame->pChangedRects + frame->nChangedRects);
            m_events.push_back(std::move(e));
        }
        if (onFrame) onFrame();
    }

    std::vector<SinkEvent> Events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int Frames() const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const SinkEvent& e : m_events) n += e.kind == SinkEvent::kFrame;
        return n;
    }
    SinkEvent LastFrame() const {
        std::lock_guard lock(m_mutex);
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
            if (it->kind == SinkEvent::kFrame) return *it;
        }
        return {};
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

    // Run inside the callbacks, after the event is recorded; set before capturing.
    std::function<void()> onScreenInfo;
    std::function<void()> onFrame;

private:
    mutable std::mutex m_mutex;
    std::vector<SinkEvent> m_events;  // Guarded by m_mutex.
};

}  // namespace vantrel::quimbro::testing
