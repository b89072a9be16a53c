// CFrameWorkers, and the change detection it shares among threads.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel
