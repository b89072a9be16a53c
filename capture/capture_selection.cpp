/*
 * Holds the process's capture choice and its frame observer, each behind a mutex of its own. The
 * setters only store what they get; a synthetic size is checked when a backend is made from it.
 */
#include "capture/capture_selection_internal.h"
#include "capture/quimbro.h"

namespace vantrel::quimbro {
namespace {

struct Observer {
    std::mutex mutex;
    FrameObserver function = nullptr;  // Guarded by mutex.
    void* context = nullptr;           // Guarded by mutex.
};
Observer& TheObserver() {
    static Observer observer;
    return observer;
}

}  // namespace

std::mutex& SelectionMutex() {
    static std::mutex mutex;
    return mutex;
}

CommonSelection& TheCommonSelection() {
    static CommonSelection selection;
    return selection;
}

void ObserveFrame(const RecorderScreenInfo& info, const RecorderFrame& frame) {
    Observer& o = TheObserver();
    std::lock_guard lock(o.mutex);
    // Runs with the lock held, so an observer must not call SetFrameObserver: std::mutex is not
    // recursive.
    if (o.function != nullptr) o.function(o.context, info, frame);
}

void UseSyntheticDesktop(int width, int height) {
    std::lock_guard lock(SelectionMutex());
    CommonSelection& s = TheCommonSelection();
    s.synthetic = true;
    s.width = width;
    s.height = height;
}

void SetPointerVisible(bool visible) {
    std::lock_guard lock(SelectionMutex());
    TheCommonSelection().pointerVisible = visible;
}

void SetOutputSize(OutputSizeMode mode, int width, int height) {
    std::lock_guard lock(SelectionMutex());
    CommonSelection& s = TheCommonSelection();
    s.outputSize = mode;
    s.outputWidth = width;
    s.outputHeight = height;
}

void SetFrameObserver(FrameObserver observer, void* context) {
    Observer& o = TheObserver();
    // Waits for an observer call in progress, so once this function returns the old context is no
    // longer used.
    std::lock_guard lock(o.mutex);
    o.function = observer;
    o.context = context;
}

}  // namespace vantrel::quimbro
