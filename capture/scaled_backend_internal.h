#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "capture/quimbro.h"

// The output size of SetOutputSize: a backend over another one that hands out
// its pictures scaled with libyuv's box filter.
namespace vantrel::quimbro {

// The size a `width` x `height` picture is delivered at under `mode` with the
// limit `limitWidth` x `limitHeight` (kFit: the largest size within the limit
// with the picture's shape and even sides, at least 2; the picture's own size
// when it fits already).
void OutputSizeFor(OutputSizeMode mode, int limitWidth, int limitHeight, int width, int height,
                   int& outWidth, int& outHeight);

// Whether SetOutputSize takes these sides (2 to 16384).
bool IsValidOutputSize(int width, int height);

// Grabs from `inner` and hands the pictures out at the size OutputSizeFor
// gives, following the inner picture's size from grab to grab. What changed
// is scaled with the picture (rounded outwards, so every changed output pixel
// is inside a reported rectangle), and only those parts are scaled again; an
// unchanged inner picture is the previous scaled one, unchanged. Everything
// else (application share, window owners, failure reasons) is the inner
// backend's. One Grab at a time, as for every backend.
class CScaledBackend final : public ICaptureBackend {
public:
    CScaledBackend(std::unique_ptr<ICaptureBackend> inner, OutputSizeMode mode, int width,
                   int height);

    bool Grab(std::uint32_t sequence, CapturedImage& image) override;
    void SetApplicationShare(const ApplicationShare& share) override;
    std::optional<std::uint32_t> WindowOwner(std::uint32_t window) override;
    std::string FailureReason() const override;
    // The inner backend's: its unchanged picture scales to the same one.
    bool QuietUntil(CaptureQuietUntil& until) override { return m_pInner->QuietUntil(until); }

private:
    const std::unique_ptr<ICaptureBackend> m_pInner;
    const OutputSizeMode m_Mode;
    const int m_nLimitWidth;
    const int m_nLimitHeight;
    // Everything below belongs to Grab.
    int m_nWidth = 0;  // of the last scaled picture; 0 before the first
    int m_nHeight = 0;
    bool m_bHavePicture = false;  // m_Pixels holds the scaled last inner picture
    std::vector<std::uint8_t> m_Pixels;
    std::vector<RecorderRect> m_Changed;
};

}  // namespace vantrel::quimbro
