/*
 * Builds capture backends from the selected options. MakeSyntheticBackend and WithOutputSize
 * return null and fill error when they refuse a size, and MakeCaptureSource wraps the choice of
 * backend in a callable for a recorder source.
 */
#include "capture/backend_factory_internal.h"
#include "capture/recorder_source_internal.h"
#include "capture/scaled_backend_internal.h"
#include "capture/synthetic_desktop_internal.h"

namespace vantrel::quimbro {

std::unique_ptr<ICaptureBackend> MakeSyntheticBackend(const CommonSelection& selection,
                                                      std::string& error) {
    if (!CSyntheticDesktop::IsValidSize(selection.width, selection.height)) {
        error = "invalid synthetic desktop size";
        return nullptr;
    }
    return std::make_unique<CSyntheticDesktop>(selection.width, selection.height);
}

// Takes ownership of backend, so a refused output size also destroys it. A null backend is handed
// straight back with error untouched, which keeps the message of the step that failed.
std::unique_ptr<ICaptureBackend> WithOutputSize(std::unique_ptr<ICaptureBackend> backend,
                                                const CommonSelection& selection,
                                                std::string& error) {
    if (!backend || selection.outputSize == OutputSizeMode::kOff) return backend;
    if ((selection.outputSize != OutputSizeMode::kExact &&
         selection.outputSize != OutputSizeMode::kFit) ||
        !IsValidOutputSize(selection.outputWidth, selection.outputHeight)) {
        error = "invalid output size " + std::to_string(selection.outputWidth) + "x" +
                std::to_string(selection.outputHeight);
        return nullptr;
    }
    return std::make_unique<CScaledBackend>(std::move(backend), selection.outputSize,
                                            selection.outputWidth, selection.outputHeight);
}

std::unique_ptr<CRecorderVideoSource> MakeCaptureSource(const CaptureOptions& options) {
    // Captured by value, so the callable does not depend on the caller's options still existing
    // when it runs.
    return std::make_unique<CRecorderVideoSource>(
        [options](std::string& error) { return MakeChosenBackend(options, error); });
}

}  // namespace vantrel::quimbro
