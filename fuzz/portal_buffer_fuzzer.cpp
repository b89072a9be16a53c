// Fuzz target for the portal backend's reading of the buffers PipeWire hands
// it: the data's type and mapped size, the chunk the compositor writes
// (offset, size, stride, flags), and the header and cursor metadata (pointer
// position, bitmap offsets, sizes and strides), with a format as the format
// check accepts it. Every region is allocated at exactly its announced size,
// so a sanitizer sees any read past it.
//
// Input, little-endian, missing bytes read as zero:
//   flags(1): bit 0 pointer metadata wanted
//   format(1): 0..3 BGRx, BGRA, RGBx, RGBA   width(2), height(2): 1 + value % 16384
//   metas(1): count % 4, then each: type(4) size(2) and `size` bytes of data
//   datas(1): count % 3, then each: type(4) maxsize(4) % 256 KiB, mapped(1),
//     chunk offset(4) size(4) stride(4) flags(4)
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/portal_screencast_internal.h"

namespace {

using namespace vantrel::quimbro;

void Check(bool condition) {
    if (!condition) std::abort();
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_pData(data), m_nSize(size) {}
    std::uint32_t Take(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i, ++m_nAt)
            if (m_nAt < m_nSize) v |= static_cast<std::uint32_t>(m_pData[m_nAt]) << (8 * i);
        return v;
    }
    // Up to `n` bytes into `out`, the rest zero.
    void Fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++m_nAt) out[i] = m_nAt < m_nSize ? m_pData[m_nAt] : 0;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
    std::size_t m_nAt = 0;
};

constexpr std::uint32_t kFormats[4] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                       SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const bool pointerMetadata = (in.Take(1) & 1) != 0;
    PortalFormat format;
    format.format = kFormats[in.Take(1) % 4];
    format.width = 1 + static_cast<int>(in.Take(2) % kPortalMaxSide);
    format.height = 1 + static_cast<int>(in.Take(2) % kPortalMaxSide);

    std::vector<spa_meta> metas(in.Take(1) % 4);
    std::vector<std::unique_ptr<std::uint8_t[]>> regions;
    for (spa_meta& m : metas) {
        m.type = in.Take(4);
        m.size = in.Take(2);
        regions.push_back(std::make_unique<std::uint8_t[]>(m.size));
        m.data = m.size > 0 ? regions.back().get() : nullptr;
        in.Fill(regions.back().get(), m.size);
    }
    std::vector<spa_data> datas(in.Take(1) % 3);
    std::vector<spa_chunk> chunks(datas.size());
    for (std::size_t i = 0; i < datas.size(); ++i) {
        spa_data& d = datas[i];
        d = spa_data{};
        d.type = in.Take(4);
        d.maxsize = in.Take(4) % (1u << 18);
        const bool mapped = (in.Take(1) & 1) != 0;
        if (mapped && d.maxsize > 0) {
            // Left as it comes: only its bounds matter.
            regions.emplace_back(new std::uint8_t[d.maxsize]);
            d.data = regions.back().get();
        }
        chunks[i].offset = in.Take(4);
        chunks[i].size = in.Take(4);
        chunks[i].stride = static_cast<std::int32_t>(in.Take(4));
        chunks[i].flags = static_cast<std::int32_t>(in.Take(4));
        d.chunk = &chunks[i];
    }
    spa_buffer buffer{};
    buffer.n_metas = static_cast<std::uint32_t>(metas.size());
    buffer.metas = metas.empty() ? nullptr : metas.data();
    buffer.n_datas = static_cast<std::uint32_t>(datas.size());
    buffer.datas = datas.empty() ? nullptr : datas.data();

    const PortalBufferView view = CheckPortalBuffer(buffer, format, pointerMetadata);
    Check(!(view.dmaBuf && view.picture != nullptr));
    if (!pointerMetadata) Check(!view.pointer);
    if (view.picture != nullptr) {
        Check(view.stride >= format.width * 4);
        std::vector<std::uint8_t> picture;
        CopyPortalPicture(view, format, picture);
        Check(picture.size() == static_cast<std::size_t>(format.width) * format.height * 4);
    }
    if (view.pointer) {
        PointerImage pointer;
        UpdatePortalPointer(view, pointer);
        if (view.image == PortalBufferView::Image::kNew) {
            Check(pointer.width >= 1 && pointer.width <= kPortalMaxPointerSide);
            Check(pointer.height >= 1 && pointer.height <= kPortalMaxPointerSide);
            Check(pointer.pixels.size() ==
                  static_cast<std::size_t>(pointer.width) * pointer.height * 4);
        }
        // Drawn over a small picture wherever it claims to be.
        constexpr int kSide = 64;
        std::vector<std::uint8_t> image(kSide * kSide * 4);
        DrawPointer(image.data(), kSide, kSide, kSide * 4, pointer);
    }
    return 0;
}
