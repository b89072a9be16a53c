/*
 * Opens the chosen backend with the default options and drops it again, to tell whether and why it
 * fails.
 */
#include "capture/backend_factory_internal.h"
#include "capture/quimbro.h"

namespace vantrel::quimbro {

bool CheckCaptureChoice(std::string& error) {
    std::string why;
    const std::unique_ptr<ICaptureBackend> backend = MakeChosenBackend(CaptureOptions{}, why);
    if (!backend) error = why;
    return backend != nullptr;
}

}  // namespace vantrel::quimbro
