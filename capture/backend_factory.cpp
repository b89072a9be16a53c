#include "capture/backend_factory_internal.h"
#include "capture/recorder_source_internal.h"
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

std::unique_ptr<CRecorderVideoSource> MakeCaptureSource(const CaptureOptions& options) {
    return std::make_unique<CRecorderVideoSource>(
        [options](std::string& error) { return MakeChosenBackend(options, error); });
}

}  // namespace vantrel::quimbro
