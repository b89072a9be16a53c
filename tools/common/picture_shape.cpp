/*
 * Turns the region and size flags into settings of the capture source. AddFlags registers the
 * members, the options parser fills them, CheckFlags validates them and derives m_Region, m_bScale
 * and m_bMax, and Apply passes the result on. Apply, CheckRegion and Describe read only those
 * derived members and the sizes, so they mean something only after CheckFlags. Errors that the
 * command line alone can show end the program; whether the region fits the real screen is known
 * only to the capture source and is reported through CheckRegion.
 */
#include "tools/common/picture_shape.h"

#include <cstdlib>

#include "capture/quimbro.h"

namespace vantrel::tools {
namespace {

// Decimal digits only, from 0 to `max`.
bool ParseCount(const std::string& text, int max, int& value) {
    // The digit test keeps out the signs and leading spaces that strtol would accept. Six digits
    // reach at most 999999, so the conversion cannot overflow; leading zeros count towards the
    // six.
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > max) return false;
    value = static_cast<int>(v);
    return true;
}

std::string SizeText(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

bool ParseRegion(const std::string& text, RegionChoice& region) {
    const auto comma1 = text.find(',');
    // A separator that is not found passes npos along the chain, so the single test below covers
    // all three. For "10,20,640x480" they are at 2, 5 and 9.
    const auto comma2 = comma1 == std::string::npos ? comma1 : text.find(',', comma1 + 1);
    const auto cross = comma2 == std::string::npos ? comma2 : text.find('x', comma2 + 1);
    if (cross == std::string::npos) return false;
    // Filled on the side, so `region` is untouched when any part is refused. Surplus separators
    // end up inside one of the parts and fail its digit test.
    RegionChoice r;
    if (!ParseCount(text.substr(0, comma1), 32767, r.x) ||
        !ParseCount(text.substr(comma1 + 1, comma2 - comma1 - 1), 32767, r.y) ||
        !ParseCount(text.substr(comma2 + 1, cross - comma2 - 1), 16384, r.width) ||
        !ParseCount(text.substr(cross + 1), 16384, r.height) || r.width < 1 || r.height < 1)
        return false;
    r.given = true;
    region = r;
    return true;
}

// Options keeps the addresses of these members, so the object must not move or go away before
// parsing is done. The region is taken as plain text here and parsed in CheckFlags.
void PictureShape::AddFlags(Options& options) {
    options.String("region", &m_strRegion, "X,Y,WxH",
                   "share only this rectangle of the screen (X,Y its top-left corner)");
    options.Size("scale", &m_nScaleWidth, &m_nScaleHeight, kMaxSentSide,
                 "send every picture at this size (box filter, before the encoder)");
    options.Size("max-size", &m_nMaxWidth, &m_nMaxHeight, kMaxSentSide,
                 "shrink pictures larger than this to fit, keeping their shape");
}

// Relies on ExitBadUsage not returning: each check below assumes that the earlier ones passed. The
// two size flags are read first because the region check at the end needs them.
void PictureShape::CheckFlags(const Options& options, const CaptureChoice& capture) {
    m_bScale = options.Given("scale");
    m_bMax = options.Given("max-size");
    if (m_bScale && m_bMax) options.ExitBadUsage("--scale and --max-size cannot be combined");
    // Only the lower limit is checked here, since the upper one was given to Size in AddFlags. A
    // size of 640x8 is refused for its height of 8, under the minimum of 16.
    const auto checkSide = [&](const char* flag, int w, int h) {
        if (w < kMinSentSide || h < kMinSentSide)
            options.ExitBadUsage(std::string(flag) + ": '" + SizeText(w, h) +
                                 "' has a side under " + std::to_string(kMinSentSide) +
                                 " pixels, which the encoder cannot take");
    };
    if (m_bScale) checkSide("--scale", m_nScaleWidth, m_nScaleHeight);
    if (m_bMax) checkSide("--max-size", m_nMaxWidth, m_nMaxHeight);
    if (!options.Given("region")) return;
    if (!ParseRegion(m_strRegion, m_Region))
        options.ExitBadUsage("--region: '" + m_strRegion +
                             "' is not X,Y,WxH (for example 0,0,1280x720)");
#if defined(_WIN32)
    if (capture.synthetic)
        options.ExitBadUsage("--region is for the screen, not the synthetic desktop");
#else
    if (capture.synthetic || capture.portal || capture.window != 0 || !capture.monitor.empty())
        options.ExitBadUsage(
            "--region is for the whole X11 screen; it cannot be combined with "
            "--synthetic, --portal, --monitor or --window");
#endif
    // ParseRegion accepts sides from 1 pixel, so a region such as 640x8 gets this far. Without a
    // size flag it would go to the encoder as it is.
    if (!m_bScale && !m_bMax && (m_Region.width < kMinSentSide || m_Region.height < kMinSentSide))
        options.ExitBadUsage("--region: '" + m_strRegion + "' has a side under " +
                             std::to_string(kMinSentSide) +
                             " pixels, which the encoder cannot take (add --scale)");
}

void PictureShape::Apply(const CaptureChoice& capture) const {
    namespace q = vantrel::quimbro;
    if (m_Region.given) {
#if defined(_WIN32)
        // -1 stands for no chosen monitor, which makes the region relative to the whole virtual
        // screen; otherwise the monitor's text is converted to a number.
        q::UseWindowsRegion(m_Region.x, m_Region.y, m_Region.width, m_Region.height,
                            capture.monitor.empty() ? -1
                                                    : static_cast<int>(std::strtoul(
                                                          capture.monitor.c_str(), nullptr, 10)));
#else
        q::UseX11Region(capture.display.empty() ? nullptr : capture.display.c_str(), m_Region.x,
                        m_Region.y, m_Region.width, m_Region.height);
#endif
    }
    // One of the three modes is set each time, so a size from an earlier call does not stay in
    // force. CheckFlags has ruled out both flags together, so the order of the tests does not
    // matter.
    if (m_bScale)
        q::SetOutputSize(q::OutputSizeMode::kExact, m_nScaleWidth, m_nScaleHeight);
    else if (m_bMax)
        q::SetOutputSize(q::OutputSizeMode::kFit, m_nMaxWidth, m_nMaxHeight);
    else
        q::SetOutputSize(q::OutputSizeMode::kOff);
}

// Without a region the capture source is not asked, and `error` stays as it was.
bool PictureShape::CheckRegion(std::string& error) const {
    if (!m_Region.given) return true;
    return vantrel::quimbro::CheckCaptureChoice(error);
}

// Every part begins with a space, so the result can be appended directly to a line, for example "
// region 0,0,1280x720 sent at 640x360".
std::string PictureShape::Describe() const {
    std::string text;
    if (m_Region.given)
        text += " region " + std::to_string(m_Region.x) + "," + std::to_string(m_Region.y) + "," +
                SizeText(m_Region.width, m_Region.height);
    if (m_bScale) text += " sent at " + SizeText(m_nScaleWidth, m_nScaleHeight);
    if (m_bMax) text += " at most " + SizeText(m_nMaxWidth, m_nMaxHeight);
    return text;
}

}  // namespace vantrel::tools
