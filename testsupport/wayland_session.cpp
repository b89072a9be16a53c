/*
 * Drives the session script through the shell and keeps its state in a temporary folder, whose
 * path doubles as the running flag. Start runs the script, then applies the folder's `env` file to
 * this process and records the former values; Stop puts those back and runs the script again to
 * end the session. In between, the other methods work through files in that folder or through
 * shell commands that inherit the changed environment.
 */
#include "testsupport/wayland_session.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vantrel::testing {
namespace {

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, which is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Not there any more, or a zombie its parent has not reaped yet.
bool IsGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which stands in parentheses and may hold spaces
    // or parentheses itself, hence the search for the last one: in `12 (a) b) Z 1` the Z is two
    // past it. An unreadable file counts as not gone.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool WaylandSession::Start(int width, int height, std::uint32_t rgb, bool ticker) {
    // Ends a running session first; otherwise its variables would be saved below as the ones to
    // put back.
    Stop();
    m_strError.clear();
    // mkdtemp writes the chosen name into this array, so it can't be a literal.
    char dirTemplate[] = "/tmp/vantrel-wayland-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        m_strError = "cannot make a temporary folder";
        return false;
    }
    const std::string dir = dirTemplate;
    // Six digits and the terminator fit because the mask drops everything above 24 bits.
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", rgb & 0xFFFFFFu);
    const std::string log = dir + ".start.log";
    // The leading assignments reach only the script, not this process. The log lies beside the
    // folder, not in it.
    const std::string command = "VANTREL_WAYLAND_OWNER=" + std::to_string(::getpid()) + " " +
                                std::string(ticker ? "VANTREL_WAYLAND_TICKER=1 " : "") +
                                Quote(VANTREL_SCRIPTS_DIR "/wayland-session.sh") + " start " +
                                Quote(dir) + " " + std::to_string(width) + "x" +
                                std::to_string(height) + " " + colour + " >" + Quote(log) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = ReadFile(log);
    std::remove(log.c_str());
    if (status != 0) {
        m_strError = "the Wayland session did not come up: " + output;
        return false;
    }
    // Set only after success, so a failed start leaves IsRunning() false and the environment
    // untouched.
    m_strDir = dir;
    std::ifstream env(dir + "/env");
    std::string line;
    while (std::getline(env, line)) {
        // Splits at the first `=`, so a value such as `unix:path=/tmp/bus` stays whole.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const char* old = std::getenv(key.c_str());
        // A variable that was set is saved as KEY=VALUE, even with an empty value; one that was
        // not set is saved as a bare KEY, which tells Stop to remove it.
        m_strSavedEnvironment +=
            key + (old != nullptr ? "=" + std::string(old) : std::string()) + "\n";
        setenv(key.c_str(), line.substr(eq + 1).c_str(), 1);
    }
    return true;
}

void WaylandSession::Stop() {
    // Makes a repeated call harmless, such as the destructor's after an explicit Stop.
    if (m_strDir.empty()) return;
    std::istringstream saved(m_strSavedEnvironment);
    std::string line;
    while (std::getline(saved, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            unsetenv(line.c_str());
        else
            setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    m_strSavedEnvironment.clear();
    const std::string command =
        Quote(VANTREL_SCRIPTS_DIR "/wayland-session.sh") + " stop " + Quote(m_strDir);
    // A failure is only printed; the object counts as stopped either way.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "wayland session: stop failed\n");
    m_strDir.clear();
}

// The parentheses make the redirection cover the whole command, as in `a; b`. The text goes to the
// shell unquoted, so pipes and variables work.
bool WaylandSession::Run(const std::string& command) const {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// Looks the pid up in the folder's `pids` file, made of name and pid pairs. False means the name
// isn't listed or the signal could not be sent.
bool WaylandSession::StopProcess(const std::string& name) {
    std::ifstream pids(m_strDir + "/pids");
    std::string n;
    pid_t pid = 0;
    while (pids >> n >> pid) {
        if (n != name) continue;
        if (::kill(pid, SIGTERM) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // IsGone accepts a zombie, since a process that has ended but is not yet reaped would
        // otherwise use up the ten seconds granted before SIGKILL.
        while (!IsGone(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    return false;
}

bool WaylandSession::WaitForBusNameGone(const std::string& name) const {
    // The pipeline's status is grep's: 0 while the name has an owner. A query that brings no reply
    // therefore also counts as gone.
    const std::string owned =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" +
        Quote(name) + " 2>/dev/null | grep -q 'boolean true'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::system(owned.c_str()) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Counts the lines of the file; without one the result is 0.
int WaylandSession::ChooserCalls() const {
    std::ifstream calls(m_strDir + "/chooser-calls");
    int n = 0;
    std::string line;
    while (std::getline(calls, line)) ++n;
    return n;
}

void WaylandSession::SetChooserAnswer(const std::string& answer) {
    // Replaces the former answer. An empty one leaves a file of zero bytes rather than a blank
    // line. The temporary stream closes at the end of the statement, so the text is written out
    // before the return.
    std::ofstream(m_strDir + "/chooser-answer", std::ios::trunc)
        << answer << (answer.empty() ? "" : "\n");
}

std::string WaylandSession::Log(const std::string& name) const {
    return ReadFile(m_strDir + "/log/" + name + ".log");
}

}  // namespace vantrel::testing
