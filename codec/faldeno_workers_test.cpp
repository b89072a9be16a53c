// CFrameWorkers, and the change detection it shares among threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/faldeno_changes_internal.h"
#include "codec/faldeno_workers_internal.h"
#include "contracts/picture_format.h"

namespace vantrel {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(FrameWorkers, EveryPartRunsOnceAndTheyRunTogether) {
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        CFrameWorkers workers(threads);
        EXPECT_EQ(workers.Threads(), threads);
        for (int round = 0; round < 50; ++round) {
            const int parts = 1 + round % threads;
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(parts));
            std::mutex cs;
            std::set<std::thread::id> ids;
            std::thread::id first;
            std::atomic<int> arrived{0};
            workers.Run(parts, [&](int part) {
                ++calls[static_cast<std::size_t>(part)];
                {
                    std::lock_guard<std::mutex> lock(cs);
                    ids.insert(std::this_thread::get_id());
                    if (part == 0) first = std::this_thread::get_id();
                }
                // Every part waits for all the others: only parts that run at
                // the same time get past this (the test's time-out otherwise).
                ++arrived;
                while (arrived.load() < parts) std::this_thread::yield();
            });
            for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
            EXPECT_EQ(first, std::this_thread::get_id()) << "part 0 runs on the caller's thread";
            EXPECT_EQ(ids.size(), static_cast<std::size_t>(parts));
        }
    }
    EXPECT_EQ(CFrameWorkers(0).Threads(), 1);
    EXPECT_EQ(FrameWorkerThreads(3), 3);
    EXPECT_GE(FrameWorkerThreads(0), 1);
    EXPECT_LE(FrameWorkerThreads(0), 4);
}

TEST(FrameWorkers, PartsCoverTheRowsInWholeUnits) {
    const struct {
        int rows, unit, parts;
    } cases[] = {{1080, 16, 4}, {1080, 16, 3}, {17, 16, 2}, {5, 16, 3}, {2160, 16, 4}, {100, 1, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.unit) + "/" +
                     std::to_string(c.parts));
        int expected = 0;
        for (int part = 0; part < c.parts; ++part) {
            int first = -1, end = -1;
            CFrameWorkers::PartRows(c.rows, c.unit, c.parts, part, first, end);
            EXPECT_EQ(first, expected);
            EXPECT_LE(first, end);
            if (end < c.rows) {
                EXPECT_EQ(end % c.unit, 0);
            }
            expected = end;
        }
        EXPECT_EQ(expected, c.rows);
    }
}

// The whole picture compared in parts gives what one thread gives: the same
// planes, the same changed macroblocks, the same answer.
TEST(FrameWorkers, ChangesComparedInPartsEqualThoseOfOneThread) {
    const struct { int w, h, bits; } sizes[] = {{72, 1030, 24}, {45, 777, 32}, {40, 300, 24}};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        CFrameWorkers workers(4);
        CChangedBands parted(&workers), single;
        const std::int32_t stride = PictureStride(sz.bits, sz.w);
        const std::int32_t size = PictureSize(sz.bits, sz.w, sz.h);
        parted.Reset(sz.bits, sz.w, sz.h, stride, size);
        single.Reset(sz.bits, sz.w, sz.h, stride, size);
        std::mt19937 random(3);
        Bytes picture(static_cast<std::size_t>(size), 0);
        const int bytesPerPixel = sz.bits / 8;
        auto pixel = [&](int x, int y) {
            return picture.data() + static_cast<std::size_t>(y) * stride +
                   static_cast<std::size_t>(x) * bytesPerPixel;
        };
        for (int frame = 0; frame < 12; ++frame) {
            SCOPED_TRACE(frame);
            if (frame == 0 || frame == 11) {
                for (int y = 0; y < sz.h; ++y)
                    for (int x = 0; x < sz.w * bytesPerPixel; ++x)
                        pixel(0, y)[x] = static_cast<unsigned char>(random());
            } else if (frame % 3 != 1) {  // every third picture unchanged
                // A few pixels, some on the rows where the parts meet and on the last row.
                for (const int y : {frame * 37 % sz.h, 255, 256, 511, 512, sz.h - 1}) {
                    if (y >= sz.h) continue;
                    pixel(static_cast<int>(random() % static_cast<unsigned>(sz.w)), y)[1] ^= 0x55;
                }
            }
            const bool a = parted.Update(picture.data(), nullptr, 0, true);
            const bool b = single.Update(picture.data(), nullptr, 0, true);
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, frame % 3 != 1 || frame == 0);
            ASSERT_TRUE(parted.Planes() == single.Planes());
            ASSERT_EQ(parted.ChangedMacroblocks(), single.ChangedMacroblocks());
        }
    }
}

// After every Update, compared (on one thread or in parts) or told, the changed
// macroblocks are exactly those of this picture's changes (none left from an
// earlier Update), and ChangedRows is the tight bound of their rows.
TEST(FrameWorkers, ChangedRowsBoundExactlyThisUpdatesChanges) {
    const int w = 72, h = 1030, bits = 32;
    const std::int32_t stride = PictureStride(bits, w);
    const std::int32_t size = PictureSize(bits, w, h);
    const int mbW = (w + 15) / 16, mbH = (h + 15) / 16;
    // Per frame the rectangles rewritten; an empty list leaves the picture as it was.
    const std::vector<std::vector<RecorderRect>> frames = {
        {{0, 0, w, h}},                       // the first Update takes it whole anyway
        {{3, 1000, 5, 30}},                   // the bottom rows
        {{40, 3, 2, 2}},                      // the top: the bottom's marks must go
        {},                                   // nothing
        {{17, 250, 20, 12}, {0, 600, 1, 1}},  // across a part's edge, and a far one
        {{70, 512, 2, 1}},
        {},
    };
    for (const int mode : {0, 1, 2}) {  // compared on one thread, in parts, told
        SCOPED_TRACE(mode);
        CFrameWorkers workers(4);
        CChangedBands bands(mode == 1 ? &workers : nullptr);
        bands.Reset(bits, w, h, stride, size);
        std::mt19937 random(5);
        Bytes picture(static_cast<std::size_t>(size), 0);
        for (std::size_t f = 0; f < frames.size() + 1; ++f) {
            SCOPED_TRACE(f);
            // The last step repeats the second after an Invalidate: taken whole.
            const bool invalidated = f == frames.size();
            const std::vector<RecorderRect>& rects = frames[invalidated ? 1 : f];
            if (invalidated) bands.Invalidate();
            std::vector<std::uint8_t> expected(static_cast<std::size_t>(mbW) * mbH, 0);
            for (const RecorderRect& r : rects) {
                for (int y = r.y; y < r.y + r.height; ++y) {
                    for (int x = r.x; x < r.x + r.width; ++x) {
                        unsigned char* p = picture.data() + static_cast<std::size_t>(y) * stride +
                                           static_cast<std::size_t>(x) * 4;
                        p[0] = static_cast<unsigned char>(p[0] + 1 + random() % 200);
                        expected[static_cast<std::size_t>(y / 16) * mbW + x / 16] = 1;
                    }
                }
            }
            if (f == 0 || invalidated) std::fill(expected.begin(), expected.end(), 1);
            if (mode == 2)
                bands.Update(picture.data(), rects.data(), static_cast<std::uint32_t>(rects.size()),
                             false);
            else
                bands.Update(picture.data(), nullptr, 0, true);
            ASSERT_EQ(bands.ChangedMacroblocks(), expected);
            int first = -1, end = -1;
            bands.ChangedRows(first, end);
            int wantFirst = 0, wantEnd = 0;
            for (int row = 0; row < mbH; ++row) {
                const auto at = expected.begin() + static_cast<std::ptrdiff_t>(row) * mbW;
                if (std::find(at, at + mbW, 1) == at + mbW) continue;
                if (wantFirst >= wantEnd) wantFirst = row;
                wantEnd = row + 1;
            }
            EXPECT_EQ(first, wantFirst);
            EXPECT_EQ(end, wantEnd);
        }
    }
}

}  // namespace
}  // namespace vantrel
