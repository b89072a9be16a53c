// The capture-source flags on Windows: --synthetic, or the Windows screen (the
// default) with --monitor N, --app, --no-pointer and --list-monitors; --size
// for the synthetic desktop. The X11 and portal flags do not exist here, and
// `x11` and `portal` stay false.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/quimbro.h"
#include "tools/common/capture_choice.h"
#include "tools/common/capture_watch.h"
#include "tools/common/process.h"

namespace vantrel::tools {

namespace {

// A decimal number from `low` to 0xFFFFFFFF.
bool ParseNumber(const std::string& text, unsigned long long low, std::uint32_t& value) {
    // The digit test keeps out signs, spaces and 0x, which strtoull might accept. Ten digits hold
    // 4294967295, and even 9999999999 fits the 64-bit result, so the range test below sees the
    // true value.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v < low || v > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Asks with room for 16 monitors first. The result is taken as the full count, so with 20 the list
// grows to 20 entries and is filled by a second call. A negative result gives an empty list.
std::vector<vantrel::quimbro::WindowsMonitor> Monitors() {
    std::vector<vantrel::quimbro::WindowsMonitor> list(16);
    const int n = vantrel::quimbro::ListWindowsMonitors(list.data(), static_cast<int>(list.size()));
    list.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    if (n > 16) vantrel::quimbro::ListWindowsMonitors(list.data(), n);
    return list;
}

}  // namespace

// Parsing writes into these fields later, so the object must not move before then. The fields
// without a flag here, such as `window` and `display`, keep their defaults.
void CaptureChoice::AddFlags(Options& options, const std::string& verb) {
    options.Switch("synthetic", &synthetic, verb + " the built-in synthetic desktop");
    options.Size("size", &width, &height, kEncoderMaxSide,
                 "synthetic desktop size (default 1280x720; implies --synthetic)");
    options.String("monitor", &monitor, "N",
                   verb + " one monitor (see --list-monitors; default: the whole screen)");
    options.String("app", &m_strProcesses, "PID[,PID...]",
                   verb + " only the windows of these processes");
    options.Switch("no-pointer", &noPointer, "leave the mouse pointer out of the picture");
    options.Switch("list-monitors", &listMonitors, "list the monitors and exit");
}

void CaptureChoice::CheckFlags(const Options& options) {
    // These options select part of the Windows screen, so they clash with --synthetic and, further
    // down, with --size.
    const bool screenChoice = options.Given("monitor") || options.Given("app") || listMonitors;
    if (synthetic && screenChoice)
        options.ExitBadUsage(
            "--monitor, --app and --list-monitors are for the Windows screen only");
    // The parsed index serves only as a check. Choose and Apply convert the text again and depend
    // on it having passed here.
    std::uint32_t index = 0;
    if (options.Given("monitor") && !ParseNumber(monitor, 0, index))
        options.ExitBadUsage("--monitor: '" + monitor + "' is not a monitor index");
    if (options.Given("app")) {
        std::size_t start = 0;
        // The <= makes a trailing comma yield one last empty piece, so "12," is refused instead of
        // being read as "12".
        while (start <= m_strProcesses.size()) {
            const std::size_t end =
                std::min(m_strProcesses.find(',', start), m_strProcesses.size());
            const std::string one = m_strProcesses.substr(start, end - start);
            std::uint32_t pid = 0;
            // The lower limit of 1 refuses process id 0, while a monitor index may be 0.
            if (!ParseNumber(one, 1, pid))
                options.ExitBadUsage("--app: '" + one + "' is not a process id");
            processes.push_back(pid);
            start = end + 1;
        }
        // Runs after the whole list has parsed, so a malformed entry is reported before a process
        // that does not exist.
        for (const std::uint32_t pid : processes) {
            if (!ProcessExists(pid))
                options.ExitBadUsage("--app: there is no process " + std::to_string(pid));
        }
    }
    if (options.Given("size") && screenChoice)
        options.ExitBadUsage("--size applies to the synthetic desktop only");
    // Set after the clash checks, so those judge what the user typed and not what --size implies.
    if (options.Given("size")) synthetic = true;
}

CaptureChoice::Source CaptureChoice::AutomaticSource(const char*, const char*) {
    return Source::kAutomatic;  // the Windows screen; there is no other
}

// Ends the process after printing, so it returns only when no list was asked for.
void CaptureChoice::ListIfAsked() const {
    if (!listMonitors) return;
    const auto monitors = Monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        // The position is written with its sign, so a 1920x1080 monitor to the left of the primary
        // one can show as 1920x1080-1920+0. The casts make the arguments match %d.
        std::printf("%zu %s %dx%d%+d%+d%s\n", i, m.name, int(m.width), int(m.height), int(m.left),
                    int(m.top), m.primary ? " primary" : "");
    }
    std::fflush(stdout);
    std::exit(0);
}

// The synthetic desktop needs only a size the encoder takes. For the screen the list comes first,
// because it ends the process before a monitor index is looked at.
bool CaptureChoice::Choose(std::string& error) {
    if (synthetic)
        return EncoderTakesSize(
            width, height, "--size " + std::to_string(width) + "x" + std::to_string(height), error);
    ListIfAsked();
    // Indexes start at 0, so with two monitors "1" is accepted and "2" is refused. The monitors
    // are counted at this moment, not when the flags were parsed.
    if (!monitor.empty() && std::strtoul(monitor.c_str(), nullptr, 10) >= Monitors().size()) {
        error = "there is no monitor " + monitor + " (see --list-monitors)";
        return false;
    }
    return true;
}

// Changes process-wide capture state, so it has to run before the share begins. Without --monitor
// the index is -1, which selects the whole screen; --app takes effect through ShareMode instead.
void CaptureChoice::Apply() const {
    if (synthetic)
        vantrel::quimbro::UseSyntheticDesktop(width, height);
    else
        vantrel::quimbro::UseWindowsScreen(
            monitor.empty() ? -1 : static_cast<int>(std::strtoul(monitor.c_str(), nullptr, 10)));
    vantrel::quimbro::SetPointerVisible(!noPointer);
}

// There is no portal here and so no token to store; succeeding lets shared tool code call this on
// both platforms.
bool CaptureChoice::KeepRestoreToken(std::string&) const {
    return true;
}

const char* CaptureChoice::Name() const {
    return synthetic ? "synthetic desktop" : "Windows screen";
}

// The size appears only for the synthetic desktop, since Choose does not record one for the screen
// or a monitor here.
std::string CaptureChoice::Describe() const {
    if (!synthetic) return monitor.empty() ? "Windows screen" : "Windows monitor " + monitor;
    return "synthetic desktop, " + std::to_string(width) + "x" + std::to_string(height);
}

// A given reason wins; otherwise --log is suggested unless the log is already on show.
std::string CaptureChoice::StartFailure(bool engineLogShown, const std::string& reason) const {
    return std::string("sharing could not start: the ") + Name() + " cannot be captured" +
           (!reason.empty()  ? ": " + reason
            : engineLogShown ? ""
                             : " (run with --log for the engine's reason)");
}

}  // namespace vantrel::tools
