// vantrel-dump: lists the messages of a recording made with --record, and with
// --h264 writes the reassembled frames as an Annex-B H.264 elementary stream.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/fragment_assembler.h"
#include "tools/common/console.h"
#include "tools/common/options.h"
#include "tools/common/recording.h"
#include "tools/common/video_message.h"

using namespace vantrel::tools;
using vantrel::protocol::AssembledFrame;
using vantrel::protocol::CFragmentAssembler;

namespace {
constexpr const char* kProgram = "vantrel-dump";
}

// Reads the recording once, front to back: each record is parsed for its listing line, and
// fragments also go to the assembler, whose complete frames go to onFrame. Exits with 1 when a
// file can't be opened or created, the recording is broken or the output can't be written.
// Malformed messages are only counted and don't change the exit code.
int main(int argc, char** argv) {
    std::string h264Path;
    bool quiet = false;
    std::vector<std::string> files;
    Options o(kProgram,
              "Lists the messages of a recording (kind, frame number, fragment count and\n"
              "index, lengths, channel type, time) with a summary.");
    o.String("h264", &h264Path, "OUT", "write the reassembled frames as an Annex-B stream");
    o.Switch("quiet", &quiet, "print only the summary");
    o.Positional(&files, "FILE");
    o.ParseOrExit(argc, argv);
    ShowEngineLog(false);  // the parsers' own lines about malformed messages
    if (files.size() != 1) o.ExitBadUsage("give exactly one recording FILE", true);
    const std::string& path = files[0];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Stays null without --h264; the write, the close and the last summary line depend on that. It
    // is opened after the recording, so a mistyped FILE doesn't empty an existing output.
    std::FILE* h264 = nullptr;
    if (!h264Path.empty() && !(h264 = std::fopen(h264Path.c_str(), "wb"))) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, h264Path.c_str(),
                     std::strerror(errno));
        return 1;
    }

    std::uint64_t records = 0, screenInfos = 0, fragments = 0, others = 0, malformed = 0;
    std::uint64_t bytes = 0, payload = 0, keyFrames = 0, frameBytes = 0, lastTimeUs = 0;
    bool writeFailed = false;
    CFragmentAssembler assembler(CFragmentAssembler::Order::kInOrder, [&](const std::string& what) {
        if (!quiet) std::printf("        note: %s\n", what.c_str());
    });
    // Called right after the Add that completed the frame, before the next record is read. A short
    // write only sets the flag, so the listing and the counts still run to the end.
    const auto onFrame = [&](const AssembledFrame& f) {
        if (f.keyFrame) ++keyFrames;
        frameBytes += f.length;
        if (h264 && std::fwrite(f.data, 1, f.length, h264) != f.length) writeFailed = true;
    };

    RecordingReader reader(in);
    // With a bad header the loop is skipped, but the summary is still printed, with zeros, before
    // the error.
    bool broken = !reader.ReadHeader();
    if (!broken) {
        if (!quiet)
            std::printf("%6s %10s %4s %7s  %s\n", "#", "time ms", "ch", "length", "message");
        Record r;
        RecordingReader::Result result;
        while ((result = reader.Next(r)) == RecordingReader::Result::kRecord) {
            ++records;
            bytes += r.message.size();
            // Overwritten by each record, so the summary's seconds are the time stamp of the last
            // record, not a sum.
            lastTimeUs = r.timeUs;
            const auto length = static_cast<std::uint32_t>(r.message.size());
            // This parse serves the listing and the choice of case; the assembler gets the raw
            // message and reads it for itself.
            const ParsedMessage m = ParseMessage(r.message.data(), length);
            std::string text;
            switch (m.kind) {
                case ParsedMessage::Kind::kScreenInfo:
                    ++screenInfos;
                    // Must reach the assembler in recording order, before the fragments that
                    // follow this screen info.
                    assembler.ExpectNewFrame();
                    text = "screen info " + std::to_string(m.width) + "x" +
                           std::to_string(m.height) + " " + std::to_string(m.bitsPerPixel) +
                           " bpp, quality " + std::to_string(m.quality);
                    break;
                case ParsedMessage::Kind::kFragment:
                    ++fragments;
                    payload += m.payloadLength;
                    // `f` is used only on kComplete. With any other result the fragment is still
                    // listed and the loop goes on.
                    if (AssembledFrame f; assembler.Add(r.message.data(), length, r.channelType,
                                                        f) == CFragmentAssembler::Result::kComplete)
                        onFrame(f);
                    // The "key" mark comes from the record's channel type, while the summary's key
                    // count comes from the assembled frame.
                    text = "fragment frame " + std::to_string(m.frameNumber) + " index " +
                           std::to_string(m.index) + "/" + std::to_string(m.count) + " payload " +
                           std::to_string(m.payloadLength) + (r.channelType == 13 ? " key" : "");
                    break;
                case ParsedMessage::Kind::kOther:
                    ++others;
                    text = "other kind " + std::to_string(m.rawKind);
                    break;
                case ParsedMessage::Kind::kMalformed:
                    ++malformed;
                    text = "malformed: " + m.problem;
                    break;
            }
            if (!quiet)
                std::printf("%6llu %10.3f %4d %7u  %s\n", static_cast<unsigned long long>(records),
                            static_cast<double>(r.timeUs) / 1000.0, r.channelType, length,
                            text.c_str());
        }
        // The loop also ends at the regular end of the recording; only kError makes it broken.
        broken = result == RecordingReader::Result::kError;
    }
    // Closing writes out what stdio still buffers, so a full disk may show only here. It has to
    // come before writeFailed is looked at.
    if (h264 && std::fclose(h264) != 0) writeFailed = true;

    // Printed for a broken recording too, and then covers the records before the fault.
    std::printf(
        "summary: %llu messages (%llu screen info, %llu fragments, %llu other, %llu malformed), "
        "%llu bytes, %.3f s\n",
        static_cast<unsigned long long>(records), static_cast<unsigned long long>(screenInfos),
        static_cast<unsigned long long>(fragments), static_cast<unsigned long long>(others),
        static_cast<unsigned long long>(malformed), static_cast<unsigned long long>(bytes),
        static_cast<double>(lastTimeUs) / 1e6);
    std::printf("frames: %llu complete (%llu key), %llu broken, %llu encoded bytes\n",
                static_cast<unsigned long long>(assembler.FramesComplete()),
                static_cast<unsigned long long>(keyFrames),
                static_cast<unsigned long long>(assembler.FramesBroken()),
                static_cast<unsigned long long>(frameBytes));
    if (h264) std::printf("h264: %s\n", h264Path.c_str());
    // Puts the summary ahead of the error lines when stdout and stderr go to the same place.
    std::fflush(stdout);
    // A read error is reported first and returns, so a failed write in the same run is not
    // mentioned.
    if (broken) {
        std::fprintf(stderr, "%s: %s: %s at offset %llu\n", kProgram, path.c_str(),
                     reader.Error().c_str(), static_cast<unsigned long long>(reader.ErrorOffset()));
        return 1;
    }
    if (writeFailed) {
        std::fprintf(stderr, "%s: writing %s failed\n", kProgram, h264Path.c_str());
        return 1;
    }
    return 0;
}
