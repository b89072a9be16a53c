/*
 * Puts a scaling step between a capture backend and its caller. Each Grab takes the inner picture,
 * works out the output size and then passes it through, repeats the last scaled picture, rescales
 * only the changed rectangles, or scales everything. The cheaper paths build on pixels kept from
 * the previous grab, so they need an unbroken run of scaled pictures of one size. Scaled images
 * point into the backend's own buffers, which the next scaling grab rewrites.
 */
#include <libyuv/scale_argb.h>

#include <algorithm>

#include "capture/scaled_backend_internal.h"

namespace vantrel::quimbro {
namespace {

constexpr int kMaxOutputSide = 16384;
// More changed rectangles than this are scaled as one picture.
constexpr std::uint32_t kMaxScaledRects = 32;
// What a picture without changes points its change list at (never read).
const RecorderRect kNoChange{0, 0, 0, 0};

// [begin, end) of the source, mapped onto `to` output pixels of `from`,
// rounded outwards and widened by one pixel for the filter's reach.
void MapSpan(std::int64_t begin, std::int64_t end, int from, int to, int& outBegin, int& outEnd) {
    // With 1920 mapped to 640, the span [301, 318) becomes [99, 107): 100 to 106 after rounding
    // outwards, then one more pixel on each side.
    const std::int64_t b = begin * to / from - 1;
    const std::int64_t e = (end * to + from - 1) / from + 1;
    outBegin = static_cast<int>(std::clamp<std::int64_t>(b, 0, to));
    outEnd = static_cast<int>(std::clamp<std::int64_t>(e, 0, to));
}

}  // namespace

bool IsValidOutputSize(int width, int height) {
    return width >= 2 && height >= 2 && width <= kMaxOutputSide && height <= kMaxOutputSide;
}

void OutputSizeFor(OutputSizeMode mode, int limitWidth, int limitHeight, int width, int height,
                   int& outWidth, int& outHeight) {
    outWidth = width;
    outHeight = height;
    if (mode == OutputSizeMode::kExact) {
        outWidth = limitWidth;
        outHeight = limitHeight;
        return;
    }
    if (mode != OutputSizeMode::kFit || (width <= limitWidth && height <= limitHeight)) return;
    // The side that has to shrink most sets the factor; the other follows it.
    const bool byWidth = std::int64_t{width} * limitHeight >= std::int64_t{height} * limitWidth;
    // 1080x3000 within 1920x1080 is bound by its height: 1080 * 1080 / 3000 gives 388. The 64-bit
    // products cannot overflow.
    std::int64_t w = byWidth ? limitWidth : std::int64_t{width} * limitHeight / height;
    std::int64_t h = byWidth ? std::int64_t{height} * limitWidth / width : limitHeight;
    // Clearing the low bit rounds down, so an even side stays within the limit; 5000x3 within
    // 16x16 gets height 0 here, raised to 2.
    outWidth = static_cast<int>(std::max<std::int64_t>(2, w & ~std::int64_t{1}));
    outHeight = static_cast<int>(std::max<std::int64_t>(2, h & ~std::int64_t{1}));
}

CScaledBackend::CScaledBackend(std::unique_ptr<ICaptureBackend> inner, OutputSizeMode mode,
                               int width, int height)
    : m_pInner(std::move(inner)), m_Mode(mode), m_nLimitWidth(width), m_nLimitHeight(height) {}

bool CScaledBackend::Grab(std::uint32_t sequence, CapturedImage& image) {
    CapturedImage in;
    if (!m_pInner->Grab(sequence, in)) {
        image = CapturedImage{};
        image.absent = in.absent;
        m_bHavePicture = false;
        return false;
    }
    int w = 0, h = 0;
    OutputSizeFor(m_Mode, m_nLimitWidth, m_nLimitHeight, in.width, in.height, w, h);
    if (w == in.width && h == in.height) {
        // Nothing to scale: the inner picture as it is.
        m_bHavePicture = false;
        image = in;
        return true;
    }
    // Must be read before the new size is stored. A failed or passed-through grab clears the flag,
    // because m_Pixels then no longer matches the picture that later changes build on.
    const bool sameSize = m_bHavePicture && w == m_nWidth && h == m_nHeight;
    m_nWidth = w;
    m_nHeight = h;
    const int stride = w * 4;
    image = CapturedImage{};
    image.width = w;
    image.height = h;
    image.stride = stride;
    if (sameSize && in.unchanged) {
        image.pixels = m_Pixels.data();
        image.unchanged = true;
        image.changed = &kNoChange;
        image.changedCount = 0;
        return true;
    }
    // At an unchanged size this keeps the old pixels, which the partial path relies on outside the
    // rectangles.
    m_Pixels.resize(static_cast<std::size_t>(stride) * h);
    m_Changed.clear();
    // A null list means the changes are not known, so everything is scaled; a list of zero
    // rectangles is partial and scales nothing.
    const bool partial = sameSize && in.changed != nullptr && in.changedCount <= kMaxScaledRects;
    if (partial) {
        for (std::uint32_t k = 0; k < in.changedCount; ++k) {
            const RecorderRect& r = in.changed[k];
            int x0, x1, y0, y1;
            MapSpan(r.x, std::int64_t{r.x} + r.width, in.width, w, x0, x1);
            MapSpan(r.y, std::int64_t{r.y} + r.height, in.height, h, y0, y1);
            if (x1 <= x0 || y1 <= y0) continue;
            libyuv::ARGBScaleClip(in.pixels, in.stride, in.width, in.height, m_Pixels.data(),
                                  stride, w, h, x0, y0, x1 - x0, y1 - y0, libyuv::kFilterBox);
            m_Changed.push_back({x0, y0, x1 - x0, y1 - y0});
        }
    } else {
        libyuv::ARGBScale(in.pixels, in.stride, in.width, in.height, m_Pixels.data(), stride, w, h,
                          libyuv::kFilterBox);
    }
    m_bHavePicture = true;
    image.pixels = m_Pixels.data();
    if (partial) {
        // An empty vector's data() may be null, which would read as changes not known. The pointer
        // is taken after the last push_back, since growth moves the elements.
        image.changed = m_Changed.empty() ? &kNoChange : m_Changed.data();
        image.changedCount = static_cast<std::uint32_t>(m_Changed.size());
    }
    return true;
}

void CScaledBackend::SetApplicationShare(const ApplicationShare& share) {
    m_pInner->SetApplicationShare(share);
}

std::optional<std::uint32_t> CScaledBackend::WindowOwner(std::uint32_t window) {
    return m_pInner->WindowOwner(window);
}

// Grab returns false only when the inner Grab does, so the reason is always found there.
std::string CScaledBackend::FailureReason() const {
    return m_pInner->FailureReason();
}

}  // namespace vantrel::quimbro
