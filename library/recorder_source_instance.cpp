// The process-wide capture source of IRecorderVideoSource::Create, over the
// host's choice of quimbro.h with the default capture options.
#include <memory>
#include <mutex>
#include <new>

#include "capture/backend_factory_internal.h"
#include "capture/recorder_source_internal.h"

namespace {

std::mutex s_csInstance;
// Guarded by s_csInstance.
std::unique_ptr<vantrel::quimbro::CRecorderVideoSource> s_pInstance;

}  // namespace

IRecorderVideoSource* IRecorderVideoSource::Create(int, int) {
    std::lock_guard lock(s_csInstance);
    if (!s_pInstance) {
        try {
            s_pInstance = vantrel::quimbro::MakeCaptureSource();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return s_pInstance.get();
}

void IRecorderVideoSource::Destroy(int) {
    std::unique_ptr<vantrel::quimbro::CRecorderVideoSource> source;
    {
        std::lock_guard lock(s_csInstance);
        source = std::move(s_pInstance);
    }
}
