// The portal backend's checks of what PipeWire hands it (format pod, buffer
// data, chunk and metadata), beside their fuzz targets: the cases the fuzzers'
// corpora start from, with what each must give.
#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/portal_screencast_internal.h"

namespace vantrel::quimbro {
namespace {

// Describes one negotiated format. The defaults are a pod the parser accepts, so a test case names
// only the field it changes and any refusal comes from that field alone.
struct FormatPod {
    std::uint32_t mediaType = SPA_MEDIA_TYPE_video;
    std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
    std::uint32_t width = 1920, height = 1080;
    spa_fraction rate{30, 1};
    // Separate from the value because a pod without the modifier property and one that carries
    // modifier 0 are different inputs. Both must be accepted.
    bool modifier = false;
    std::uint64_t modifierValue = 0;
};

// Serialises the description into a SPA Format object, in the byte form ParsePortalFormat reads.
// The media subtype is fixed to raw, so the audio case differs from a good pod only in its media
// type.
std::vector<std::uint8_t> Build(const FormatPod& f) {
    std::vector<std::uint8_t> bytes(1024);
    spa_pod_builder b{};
    spa_pod_builder_init(&b, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(f.mediaType), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_Id(f.format), 0);
    // The property is left out altogether when not wanted, rather than written as zero.
    if (f.modifier)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_Long(f.modifierValue), 0);
    const spa_rectangle size{f.width, f.height};
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&f.rate), 0);
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    // `pod` points into `bytes`, so its size is read before the vector changes. Cutting the
    // 1024-byte scratch space to the pod's own length matters to the size tests: with spare bytes
    // behind the pod, passing 8 bytes fewer would still cover all of it.
    bytes.resize(SPA_POD_SIZE(pod));
    return bytes;
}

// Runs the parser over one pod per rule and compares the exact error text, so rewording a message
// in the parser means changing it here too. The side limit is tested from both sides: 16384 is
// accepted, 16385 is refused.
TEST(PortalFormat, AcceptsRawVideoItCanReadAndSaysWhyNot) {
    const struct {
        const char* name;
        FormatPod pod;
        const char* error;  // null: accepted
    } cases[] = {
        {"BGRx 1920x1080", {}, nullptr},
        {"RGBA 1x1", {.format = SPA_VIDEO_FORMAT_RGBA, .width = 1, .height = 1}, nullptr},
        {"largest", {.width = 16384, .height = 16384}, nullptr},
        {"linear modifier", {.modifier = true}, nullptr},
        {"tiled modifier",
         {.modifier = true, .modifierValue = 0x0100000000000001ull},
         "the shared stream's buffers have a tiled layout, which cannot be read here"},
        {"xRGB",
         {.format = SPA_VIDEO_FORMAT_xRGB},
         "the shared stream's pixel format (xRGB) cannot be read"},
        // Not a value of the format enum at all.
        {"format 1032",
         {.format = 1032},
         "the shared stream's pixel format (another) cannot be read"},
        {"width 0", {.width = 0}, "the shared stream's size is out of range"},
        {"height 16385", {.height = 16385}, "the shared stream's size is out of range"},
        {"audio", {.mediaType = SPA_MEDIA_TYPE_audio}, "the shared stream offers no raw video"},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes = Build(c.pod);
        PortalFormat format;
        std::string error;
        const bool ok = ParsePortalFormat(bytes.data(), bytes.size(), format, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << c.name << ": " << error;
            EXPECT_EQ(format.format, c.pod.format) << c.name;
            EXPECT_EQ(format.width, static_cast<int>(c.pod.width)) << c.name;
            EXPECT_EQ(format.height, static_cast<int>(c.pod.height)) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

TEST(PortalFormat, RefusesAPodLargerThanItsBytesAndKeepsTheRate) {
    // The rate is 60/0. The numerator is nonzero so that the test can tell a rate reset to 0/1
    // from one merely copied through.
    std::vector<std::uint8_t> bytes = Build({.rate = {60, 0}});
    PortalFormat format;
    std::string error;
    ASSERT_TRUE(ParsePortalFormat(bytes.data(), bytes.size(), format, error)) << error;
    // A zero denominator reads as a variable rate.
    EXPECT_EQ(format.frameRateNum, 0u);
    EXPECT_EQ(format.frameRateDenom, 1u);
    // The temporary pod lives until the call returns. `bytes.size()` fits it as well, because both
    // pods hold the same fixed-size properties and differ only in the rate's values.
    ASSERT_TRUE(ParsePortalFormat(Build({}).data(), bytes.size(), format, error));
    EXPECT_EQ(format.frameRateNum, 30u);

    // The pod's header still announces the full length, so the parser has to compare it with the
    // size passed in. The next call gives 4 bytes, less than the 8-byte pod header itself, and the
    // last gives no pod at all.
    EXPECT_FALSE(ParsePortalFormat(bytes.data(), bytes.size() - 8, format, error));
    EXPECT_FALSE(ParsePortalFormat(bytes.data(), 4, format, error));
    EXPECT_FALSE(ParsePortalFormat(nullptr, 0, format, error));
    EXPECT_EQ(error, "the shared stream offers no raw video");
}

// A small picture with tight rows: 16 pixels of 4 bytes make a 64-byte row, and 8 rows make 512
// bytes.
constexpr int kWidth = 16, kHeight = 8, kRow = kWidth * 4;

// One buffer as PipeWire hands it: a data plane of `maxSize` bytes (unmapped
// when `mapped` is false) and the metadata added.
struct Buffer {
    // `data` keeps pointers to this object's own `chunk` and `pixels`, so a copied Buffer would
    // still refer to the original's chunk. Construct it where it is used. An unmapped buffer keeps
    // its announced maxsize but has a null data pointer.
    explicit Buffer(std::uint32_t maxSize = kRow * kHeight, bool mapped = true)
        : pixels(mapped ? maxSize : 0) {
        // Each byte holds its own index modulo 256, so a test can tell from a value which source
        // byte it came from.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
        data.type = SPA_DATA_MemFd;
        data.maxsize = maxSize;
        data.data = mapped ? pixels.data() : nullptr;
        data.chunk = &chunk;
        chunk.size = maxSize;
        chunk.stride = kRow;
    }
    // The data pointer stays null here and is filled in by Get(). Adding to `metas` can move its
    // storage, so call Get() again after the last AddMeta.
    void AddMeta(std::uint32_t type, std::vector<std::uint8_t> bytes) {
        metaBytes.push_back(std::move(bytes));
        metas.push_back({type, static_cast<std::uint32_t>(metaBytes.back().size()), nullptr});
    }
    // Links the parts into the spa_buffer and returns a reference to the member, not a copy. Each
    // call sets every count and pointer anew, so a test that wants other values must change them
    // after Get() and then use `buffer` directly.
    spa_buffer& Get() {
        for (std::size_t i = 0; i < metas.size(); ++i) metas[i].data = metaBytes[i].data();
        buffer.n_metas = static_cast<std::uint32_t>(metas.size());
        buffer.metas = metas.data();
        buffer.n_datas = 1;
        buffer.datas = &data;
        return buffer;
    }
    std::vector<std::uint8_t> pixels;
    spa_chunk chunk{};
    spa_data data{};
    std::vector<std::vector<std::uint8_t>> metaBytes;
    std::vector<spa_meta> metas;
    spa_buffer buffer{};
};

// Appends the object's raw bytes, which suits plain structs like the SPA metadata. Nothing is
// aligned or padded, so structs can be placed at odd offsets on purpose.
template <typename T>
void Append(std::vector<std::uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

std::vector<std::uint8_t> Header(std::uint32_t flags) {
    spa_meta_header h{};
    h.flags = flags;
    std::vector<std::uint8_t> out;
    Append(out, h);
    return out;
}

const PortalFormat kFormat{SPA_VIDEO_FORMAT_BGRx, kWidth, kHeight, 0, 1};

TEST(PortalBuffer, APictureIsTakenOnlyWhenItFitsTheMappedData) {
    // The picture needs offset + 7 strides + one 64-byte row inside the mapped data. With stride
    // 64 and offset 0 that is 512 bytes: 511 is refused, and so is offset 4 in 512 bytes, since it
    // would end at 516. With stride 0x7fffffff the sum no longer fits in 32 bits and must still be
    // refused.
    const struct {
        const char* name;
        std::uint32_t maxSize;
        bool mapped;
        // Most cases give a chunk size of 1 and are still accepted: a zero size means no picture,
        // but a small one does not limit what is read.
        std::uint32_t offset, size;
        std::int32_t stride, chunkFlags;
        std::uint32_t headerFlags;
        std::uint32_t dataType;
        std::int64_t at;  // offset of the picture in the data; -1 none
        std::int32_t wantStride;
    } cases[] = {
        {"whole", kRow * kHeight, true, 0, kRow * kHeight, kRow, 0, 0, SPA_DATA_MemFd, 0, kRow},
        {"stride 0 means tight", kRow * kHeight, true, 0, 1, 0, 0, 0, SPA_DATA_MemPtr, 0, kRow},
        {"padded rows", (kRow + 8) * kHeight, true, 0, 1, kRow + 8, 0, 0, SPA_DATA_MemFd, 0,
         kRow + 8},
        {"offset inside", kRow * kHeight + 16, true, 16, 1, kRow, 0, 0, SPA_DATA_MemFd, 16, kRow},
        {"offset past the end", kRow * kHeight, true, 4, 1, kRow, 0, 0, SPA_DATA_MemFd, -1, 0},
        {"last row short", kRow * kHeight - 1, true, 0, 1, kRow, 0, 0, SPA_DATA_MemFd, -1, 0},
        {"stride past the end", kRow * kHeight, true, 0, 1, 0x7fffffff, 0, 0, SPA_DATA_MemFd, -1,
         0},
        {"negative stride", kRow * kHeight, true, 0, 1, -kRow, 0, 0, SPA_DATA_MemFd, -1, 0},
        {"stride under a row", kRow * kHeight, true, 0, 1, kRow - 4, 0, 0, SPA_DATA_MemFd, -1, 0},
        {"empty chunk", kRow * kHeight, true, 0, 0, kRow, 0, 0, SPA_DATA_MemFd, -1, 0},
        {"corrupt chunk", kRow * kHeight, true, 0, 1, kRow, SPA_CHUNK_FLAG_CORRUPTED, 0,
         SPA_DATA_MemFd, -1, 0},
        {"corrupt header", kRow * kHeight, true, 0, 1, kRow, 0, SPA_META_HEADER_FLAG_CORRUPTED,
         SPA_DATA_MemFd, -1, 0},
        {"not mapped", kRow * kHeight, false, 0, 1, kRow, 0, 0, SPA_DATA_MemFd, -1, 0},
        {"mapped DMA-BUF", kRow * kHeight, true, 0, 1, kRow, 0, 0, SPA_DATA_DmaBuf, 0, kRow},
    };
    for (const auto& c : cases) {
        Buffer b(c.maxSize, c.mapped);
        b.data.type = c.dataType;
        // Replaces the values the constructor set. It assigns to the existing member, so
        // `data.chunk` still points at it.
        b.chunk = {c.offset, c.size, c.stride, c.chunkFlags};
        b.AddMeta(SPA_META_Header, Header(c.headerFlags));
        const PortalBufferView view = CheckPortalBuffer(b.Get(), kFormat, false);
        // Holds for the DMA-BUF case too: once mapped, it is read like any other memory, and the
        // flag is left for buffers that could not be mapped.
        EXPECT_FALSE(view.dmaBuf) << c.name;
        EXPECT_FALSE(view.pointer) << c.name;
        if (c.at < 0) {
            EXPECT_EQ(view.picture, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(view.picture, nullptr) << c.name;
        EXPECT_EQ(view.picture, b.pixels.data() + c.at) << c.name;
        EXPECT_EQ(view.stride, c.wantStride) << c.name;
    }
}

TEST(PortalBuffer, BuffersWithoutReadableDataGiveNoPicture) {
    Buffer dma(kRow * kHeight, false);
    dma.data.type = SPA_DATA_DmaBuf;
    EXPECT_TRUE(CheckPortalBuffer(dma.Get(), kFormat, false).dmaBuf);

    Buffer none;
    // Get() runs first to fill the buffer, then the plane is taken away. The check below uses
    // `none.buffer`, because another Get() would put the plane back.
    none.Get().n_datas = 0;
    none.buffer.datas = nullptr;
    const PortalBufferView view = CheckPortalBuffer(none.buffer, kFormat, false);
    EXPECT_EQ(view.picture, nullptr);
    EXPECT_FALSE(view.dmaBuf);

    // A header too small to hold its flags is not read.
    Buffer small;
    // With every bit set, the corrupted flag would be set too, so getting a picture shows that the
    // short header was ignored.
    small.AddMeta(SPA_META_Header, std::vector<std::uint8_t>(4, 0xff));
    EXPECT_NE(CheckPortalBuffer(small.Get(), kFormat, false).picture, nullptr);
}

TEST(PortalBuffer, CopiesRgbAsBgrxRowByRow) {
    // Source rows are 72 bytes, 8 of them padding, while the copy comes out with tight 64-byte
    // rows. Pixel 2 of row 1 is therefore read at byte 80 and written at byte 72; its source bytes
    // 80, 81, 82 come out as 82, 81, 80.
    Buffer b((kRow + 8) * kHeight);
    b.chunk.stride = kRow + 8;
    const PortalFormat rgbx{SPA_VIDEO_FORMAT_RGBx, kWidth, kHeight, 0, 1};
    const PortalBufferView view = CheckPortalBuffer(b.Get(), rgbx, false);
    ASSERT_NE(view.picture, nullptr);
    std::vector<std::uint8_t> out;
    CopyPortalPicture(view, rgbx, out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kRow * kHeight));
    // Row 1, pixel 2: R, G, B, X in the source; B, G, R, X out.
    const std::uint8_t* src = b.pixels.data() + (kRow + 8) + 8;
    const std::uint8_t* dst = out.data() + kRow + 8;
    EXPECT_EQ(dst[0], src[2]);
    EXPECT_EQ(dst[1], src[1]);
    EXPECT_EQ(dst[2], src[0]);
}

// Recipe for one cursor metadata block: the cursor struct, a bitmap header, then the pixels. The
// defaults give a valid 4x4 BGRA image at position 10,20 with hotspot 1,2, and each test case
// spoils one part.
struct Cursor {
    spa_meta_cursor cursor{1, 0, {10, 20}, {1, 2}, 0};
    bool bitmap = true;
    // Counted from the start of the metadata, whereas the pixel offset in `header` counts from the
    // bitmap header.
    std::uint32_t bitmapAt = sizeof(spa_meta_cursor);
    spa_meta_bitmap header{SPA_VIDEO_FORMAT_BGRA, {4, 4}, 16, sizeof(spa_meta_bitmap)};
    std::size_t pixelBytes = 64;  // after the bitmap header
    std::size_t metaSize = 0;     // 0: all of the above
};

// Lays the recipe out as bytes. The announced offsets and sizes are written as given, even where
// they disagree with the bytes that follow, which is what the refusal cases rely on.
std::vector<std::uint8_t> Bytes(const Cursor& c) {
    Cursor copy = c;
    if (copy.bitmap) copy.cursor.bitmap_offset = copy.bitmapAt;
    std::vector<std::uint8_t> out;
    Append(out, copy.cursor);
    if (copy.bitmap) {
        // Fills any gap before the bitmap header with zeros; for the unaligned case that is a
        // single byte.
        out.resize(copy.bitmapAt);
        Append(out, copy.header);
        for (std::size_t i = 0; i < copy.pixelBytes; ++i)
            out.push_back(static_cast<std::uint8_t>(i));
    }
    // Applied last, so it can cut off parts already written: the block with its bitmap at 4096
    // shrinks to the size of a normal one while its offset still says 4096.
    if (c.metaSize != 0) out.resize(c.metaSize);
    return out;
}

// Covers the three outcomes for the image: a valid bitmap replaces it, an empty one hides the
// pointer, and a missing or unreadable one keeps the previous image. A bad bitmap does not cost
// the position, which is still reported; only cursor id 0 drops the pointer altogether.
TEST(PortalBuffer, PointerImageIsReadOnlyInsideTheCursorMetadata) {
    using Image = PortalBufferView::Image;
    Cursor hidden;
    hidden.header = {0, {0, 0}, 0, 0};
    Cursor positionOnly;
    positionOnly.bitmap = false;
    Cursor invalid;
    invalid.cursor.id = 0;
    Cursor pastMeta;  // the bitmap header is said to be beyond the metadata
    pastMeta.bitmapAt = 4096;
    pastMeta.metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64;
    Cursor headerCut;
    headerCut.metaSize = sizeof(spa_meta_cursor) + 12;
    Cursor pixelsCut;  // 4x4 said, one pixel short
    pixelsCut.pixelBytes = 60;
    // Added to an offset in 32 bits this would wrap round to one byte before it, and so seem to
    // lie inside the metadata.
    Cursor pixelOffsetHuge;
    pixelOffsetHuge.header.offset = 0xffffffffu;
    Cursor strideHuge;
    strideHuge.header.stride = 0x7fffffff;
    Cursor strideNegative;
    strideNegative.header.stride = -16;
    // All 1028 bytes of the row are present, so only the limit on the pointer's side can refuse
    // it.
    Cursor tooWide;
    tooWide.header.size = {257, 1};
    tooWide.header.stride = 257 * 4;
    tooWide.pixelBytes = 257 * 4;
    Cursor unaligned;
    unaligned.bitmapAt = sizeof(spa_meta_cursor) + 1;
    Cursor rgba;
    rgba.header.format = SPA_VIDEO_FORMAT_RGBA;
    const struct {
        const char* name;
        Cursor cursor;
        bool pointer;
        Image image;
    } cases[] = {
        {"image", {}, true, Image::kNew},
        {"RGBA image", rgba, true, Image::kNew},
        {"unaligned bitmap", unaligned, true, Image::kNew},
        {"hidden", hidden, true, Image::kHide},
        {"position only", positionOnly, true, Image::kKeep},
        {"invalid id", invalid, false, Image::kKeep},
        {"bitmap past the metadata", pastMeta, true, Image::kKeep},
        {"bitmap header cut", headerCut, true, Image::kKeep},
        {"pixels cut", pixelsCut, true, Image::kKeep},
        {"pixel offset huge", pixelOffsetHuge, true, Image::kKeep},
        {"stride huge", strideHuge, true, Image::kKeep},
        {"stride negative", strideNegative, true, Image::kKeep},
        {"257 wide", tooWide, true, Image::kKeep},
    };
    for (const auto& c : cases) {
        Buffer b;
        b.AddMeta(SPA_META_Cursor, Bytes(c.cursor));
        // Refers to the bytes stored in `b`, the same ones the view points into, so the pixel
        // address can be compared below.
        const std::vector<std::uint8_t>& meta = b.metaBytes.back();
        const PortalBufferView view = CheckPortalBuffer(b.Get(), kFormat, true);
        EXPECT_EQ(view.pointer, c.pointer) << c.name;
        // Whatever is wrong with the cursor, the picture in the same buffer is still taken.
        EXPECT_NE(view.picture, nullptr) << c.name;
        if (!c.pointer) continue;
        EXPECT_EQ(view.pointerX, 10) << c.name;
        EXPECT_EQ(view.pointerY, 20) << c.name;
        EXPECT_EQ(view.image, c.image) << c.name;
        if (view.image != Image::kNew) continue;
        EXPECT_EQ(view.imagePixels, meta.data() + c.cursor.bitmapAt + sizeof(spa_meta_bitmap))
            << c.name;
        EXPECT_EQ(view.imageWidth, 4) << c.name;
        PointerImage pointer;
        UpdatePortalPointer(view, pointer);
        EXPECT_TRUE(pointer.visible) << c.name;
        EXPECT_EQ(pointer.hotX, 1) << c.name;
        ASSERT_EQ(pointer.pixels.size(), 64u) << c.name;
        // Pixel 1 is bytes 4..7 of the image: BGRA kept, RGBA swapped.
        EXPECT_EQ(pointer.pixels[4], c.cursor.header.format == SPA_VIDEO_FORMAT_RGBA ? 6 : 4)
            << c.name;
    }
    // Without pointer metadata asked for, the cursor is not read.
    Buffer b;
    b.AddMeta(SPA_META_Cursor, Bytes({}));
    EXPECT_FALSE(CheckPortalBuffer(b.Get(), kFormat, false).pointer);
}

TEST(PortalBuffer, ExtremePointerPositionsAreClampedSoDrawingStaysOnThePicture) {
    Cursor c;
    // The largest and smallest 32-bit values, paired with opposite extremes in the hotspot, so
    // that subtracting one from the other unclamped would overflow.
    c.cursor.position = {0x7fffffff, -0x7fffffff - 1};
    c.cursor.hotspot = {-0x7fffffff - 1, 0x7fffffff};
    Buffer b;
    b.AddMeta(SPA_META_Cursor, Bytes(c));
    const PortalBufferView view = CheckPortalBuffer(b.Get(), kFormat, true);
    ASSERT_EQ(view.image, PortalBufferView::Image::kNew);
    // The hotspot is clamped into the 4x4 image, so its coordinates end up between 0 and 3.
    EXPECT_EQ(view.hotX, 0);
    EXPECT_EQ(view.hotY, 3);
    EXPECT_LE(view.pointerX, 2 * kPortalMaxSide);
    EXPECT_GE(view.pointerY, -2 * kPortalMaxSide);
    PointerImage pointer;
    UpdatePortalPointer(view, pointer);
    // A uniform fill makes any drawn pixel show up: the clamped pointer still lies far outside
    // this 16x8 picture, so every byte must remain 7.
    std::vector<std::uint8_t> picture(kRow * kHeight, 7);
    DrawPointer(picture.data(), kWidth, kHeight, kRow, pointer);
    EXPECT_EQ(picture, std::vector<std::uint8_t>(kRow * kHeight, 7));
}

}  // namespace
}  // namespace vantrel::quimbro
