#pragma once
#include <memory>
#include <string>

#include "capture/capture_backend_internal.h"
#include "capture/capture_selection_internal.h"

// Makes the backend the host chose with quimbro.h. The platform's part is in
// backend_factory_x11.cpp or backend_factory_win.cpp (one of them is built).
namespace vantrel::quimbro {

class CRecorderVideoSource;

// How a backend may capture, where the platform offers more than one way. The
// defaults take the fastest way that works; tests and benchmarks turn one off
// to measure or check the other.
struct CaptureOptions {
    bool sharedMemory = true;  // X11: MIT-SHM where it works; false: plain GetImage requests
    bool damage = true;        // X11 screen: XDamage; false: every grab takes the whole picture
    bool dxgi = true;          // Windows: DXGI desktop duplication where it works; false: GDI
};

// The backend of the current choice (read once, under SelectionMutex()); null
// with `error` set when it cannot be opened. Any thread.
std::unique_ptr<ICaptureBackend> MakeChosenBackend(const CaptureOptions& options,
                                                   std::string& error);

// The synthetic desktop of `selection`; null with `error` set for a size it
// does not take.
std::unique_ptr<ICaptureBackend> MakeSyntheticBackend(const CommonSelection& selection,
                                                      std::string& error);

// `backend` with the output size of `selection` (SetOutputSize): as it is when
// that is off, else scaled. Null with `error` set when `backend` is null (its
// error kept) or the size is not one SetOutputSize takes.
std::unique_ptr<ICaptureBackend> WithOutputSize(std::unique_ptr<ICaptureBackend> backend,
                                                const CommonSelection& selection,
                                                std::string& error);

// A capture source that opens the host's current choice at each Initialize,
// with `options`. Throws std::bad_alloc.
std::unique_ptr<CRecorderVideoSource> MakeCaptureSource(const CaptureOptions& options = {});

}  // namespace vantrel::quimbro
