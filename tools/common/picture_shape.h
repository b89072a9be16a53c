#pragma once
#include <string>

#include "tools/common/capture_choice.h"
#include "tools/common/options.h"

// The sharing tools' flags for the part of the screen shared and the size it
// is sent at: --region X,Y,WxH (a rectangle of the X11 screen, or of the
// Windows virtual screen or of its --monitor), --scale WxH (every picture at
// that size) and --max-size WxH (pictures larger than that shrunk to fit,
// keeping their shape). Both sizes are applied by the capture source with a
// box filter before the encoder (quimbro::SetOutputSize). Main thread only.
namespace vantrel::tools {

// The encoder's limits on a side, for the sizes of --scale and --max-size.
constexpr int kMinSentSide = 16;
constexpr int kMaxSentSide = 4096;

struct RegionChoice {
    bool given = false;
    int x = 0, y = 0, width = 0, height = 0;
};

// "X,Y,WxH" with X, Y from 0 to 32767 and sides from 1 to 16384; false when
// malformed.
bool ParseRegion(const std::string& text, RegionChoice& region);

class PictureShape {
public:
    void AddFlags(Options& options);
    // After CaptureChoice::CheckFlags: exits with 2 for a malformed value,
    // --scale with --max-size, --region with another choice than the screen
    // (--synthetic, --portal, --window; on X11 also --monitor), a region side
    // under kMinSentSide without --scale or --max-size.
    void CheckFlags(const Options& options, const CaptureChoice& capture);
    // After CaptureChoice::Choose, before sharing: points the capture source
    // at the region and the output size (call after CaptureChoice::Apply).
    void Apply(const CaptureChoice& capture) const;
    // After Apply: false with `error` set when the region does not lie inside
    // the screen (the capture source's reason).
    bool CheckRegion(std::string& error) const;
    // "" or, for the start line, " region X,Y,WxH" and " sent at WxH" /
    // " at most WxH".
    std::string Describe() const;

    const RegionChoice& Region() const { return m_Region; }

private:
    std::string m_strRegion;
    RegionChoice m_Region;
    int m_nScaleWidth = 0, m_nScaleHeight = 0;
    int m_nMaxWidth = 0, m_nMaxHeight = 0;
    bool m_bScale = false, m_bMax = false;
};

}  // namespace vantrel::tools
