/*
 * Runs X servers and X programs as child processes and talks to the servers as an XCB client. Each
 * server class builds an argument list for StartServer, which spawns the program and reads its
 * display number back through a pipe; the resulting ":N" is what clients, nested servers and
 * xrandr then connect to. A server object's pid turns positive only once its server has come up;
 * otherwise it is -1 and the error string says why, as nothing here throws to report it.
 * Destructors stop a child and wait for it. XCB only queues requests, so the client's methods that
 * change a window finish with a round trip.
 */
#include "testsupport/xvfb_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vantrel::quimbro::testing {
namespace {

bool FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // The min turns "no further colon" (npos) into the end of the string. With "/usr/bin:/bin"
        // (13 characters) the first pass takes 0 to 8, "/usr/bin"; the second starts at 9 and
        // takes "/bin"; start then becomes 14, past the size, and the loop ends.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// stdout and stderr of a child go to /dev/null.
struct QuietActions {
    // The opens are carried out in the child, so the test's own output is untouched. Other
    // descriptors without close-on-exec still pass to the child, which StartServer relies on for
    // its pipe.
    QuietActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    ~QuietActions() { posix_spawn_file_actions_destroy(&actions); }
    // Owned by this object, which has to live until posix_spawnp has returned.
    posix_spawn_file_actions_t actions;
};

// Builds the null-terminated array that argv and envp need. The pointers lead into the buffers of
// `strings`, so that vector must outlive the result and must not be changed while it is in use.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the X server `args[0]` with "-displayfd <fd>" added, under DISPLAY
// `parentDisplay` if not empty, and waits (at most 20 seconds) until it
// reports its display number, which it does once it accepts clients.
bool StartServer(std::vector<std::string> args, const std::string& parentDisplay, pid_t& pid,
                 std::string& display, std::string& error) {
    const std::string program = args[0];
    // Checked before anything is created, so that a missing program is reported as such and not as
    // a failed start.
    if (!FindOnPath(program.c_str())) {
        error = program + " is not installed";
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        error = "pipe failed";
        return false;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the write end is inherited
    // Goes right after the program name: with write end 5, {"Xvfb", "-screen", ...} becomes
    // {"Xvfb", "-displayfd", "5", "-screen", ...}. It has to happen before Pointers, since an
    // insertion moves the strings.
    args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    std::vector<char*> argv = Pointers(args);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited DISPLAY is dropped only when another replaces it below; two entries would
        // leave it open which one the child uses.
        if (parentDisplay.empty() || std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    if (!parentDisplay.empty()) env.push_back("DISPLAY=" + parentDisplay);
    std::vector<char*> envp = Pointers(env);

    QuietActions quiet;
    pid = -1;
    // posix_spawnp returns the error number itself, so anything but 0 is a failure.
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &quiet.actions, nullptr, argv.data(), envp.data());
    // The child has its own copy by now. If the parent kept this one open, read would never report
    // end of file after the server exits, and the loop would sit out the full 20 seconds.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        error = "cannot start " + program;
        return false;
    }

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
        // The time left is worked out anew on each pass, so a number that arrives in pieces does
        // not extend the limit. The check for zero or less also keeps a negative timeout, which
        // means "wait forever", from reaching poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the server exited
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The newline is the proof that the number is complete; digits without it are not accepted.
    // SIGKILL cannot be caught, so the wait that follows does not depend on the server's
    // cooperation.
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        error = program + " did not come up";
        return false;
    }
    // "99\n" becomes "99", and the display ":99".
    number.resize(number.find('\n'));
    display = ":" + number;
    return true;
}

void StopServer(pid_t pid) {
    // This guard matters: kill(-1, ...) would signal every process the user may signal, and
    // kill(0, ...) the test's whole process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Reaps the child, so no zombie stays behind. There is no time limit: this blocks until the
    // program has exited.
    waitpid(pid, nullptr, 0);
}

}  // namespace

// 640, 480 and the default depth give the screen "640x480x24".
XvfbServer::XvfbServer(int width, int height, int depth, bool resetWhenIdle) {
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> args = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp"};
    if (!resetWhenIdle) args.push_back("-noreset");
    pid_t pid = -1;
    if (StartServer(args, "", pid, m_sDisplay, m_sError)) {
        m_pid = pid;
    }
}

XvfbServer::~XvfbServer() {
    StopServer(m_pid);
}

// The host is as large as Xephyr's largest RandR size.
ResizableXServer::ResizableXServer(int width, int height) : m_host(1600, 1200) {
    // m_host is already up, or has failed, when this body runs. xrandr is checked here because
    // Resize cannot work without it.
    if (!FindOnPath("xrandr")) {
        m_sError = "xrandr is not installed";
        return;
    }
    if (!m_host.IsRunning()) {
        m_sError = m_host.Error();
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height);
    pid_t pid = -1;
    // Xephyr is itself a client of the host, so it gets the host's display as DISPLAY, while
    // m_sDisplay receives the number of the inner server.
    if (StartServer({"Xephyr", "-screen", screen, "-resizeable", "-nolisten", "tcp", "-noreset"},
                    m_host.Display(), pid, m_sDisplay, m_sError)) {
        m_pid = pid;
    }
}

// The body runs before the members are destroyed, so Xephyr stops while the host it draws on is
// still there.
ResizableXServer::~ResizableXServer() {
    StopServer(m_pid);
}

bool ResizableXServer::Resize(int width, int height) {
    std::vector<std::string> args = {"xrandr", "-display", m_sDisplay, "-s",
                                     std::to_string(width) + "x" + std::to_string(height)};
    std::vector<char*> argv = Pointers(args);
    QuietActions quiet;
    pid_t pid = -1;
    // The server is named by -display in the arguments, so the environment can be passed on
    // unchanged.
    if (posix_spawnp(&pid, "xrandr", &quiet.actions, nullptr, argv.data(), environ) != 0) {
        m_sError = "cannot start xrandr";
        return false;
    }
    // xrandr waits for the server's answer to the size request before it exits.
    int status = 0;
    // A failed size request leaves the server running and IsRunning() true; only m_sError tells of
    // it.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m_sError = "xrandr -s " + args.back() + " failed";
        return false;
    }
    return true;
}

XorgDummyServer::XorgDummyServer(int width, int height) {
    if (!FindOnPath("Xorg") || access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0) {
        m_sError = "Xorg or its dummy driver is not installed";
        return;
    }
    if (!FindOnPath("xrandr")) {
        m_sError = "xrandr is not installed";
        return;
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char folder[] = "/tmp/vantrel-xorg-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        m_sError = "cannot make a folder for the Xorg configuration";
        return;
    }
    // Set before anything is written into the folder, so that the destructor removes it even when
    // a later step returns early.
    m_sFolder = folder;
    const std::string config = m_sFolder + "/xorg.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    if (file == nullptr) {
        m_sError = "cannot write " + config;
        return;
    }
    std::fprintf(file,
                 "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
                 "  VideoRam 256000\nEndSection\n"
                 "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0 - 1000.0\n"
                 "  VertRefresh 5.0 - 200.0\nEndSection\n"
                 "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
                 "  Monitor \"monitor\"\n  DefaultDepth 24\n  SubSection \"Display\"\n"
                 "    Depth 24\n    Virtual %d %d\n  EndSubSection\nEndSection\n",
                 width, height);
    // Closing flushes the text; Xorg must find the whole file when it starts.
    std::fclose(file);
    pid_t pid = -1;
    // -displayfd picks a free display number.
    if (!StartServer({"Xorg", "-config", config, "-noreset", "-nolisten", "tcp", "-logfile",
                      m_sFolder + "/xorg.log"},
                     "", pid, m_sDisplay, m_sError)) {
        return;
    }
    m_pid = pid;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // RunXProgram's -1 counts as a failure as well. The server is stopped at once, and m_pid goes
    // back to -1 so that the destructor does not signal a pid that has already been reaped.
    if (RunXProgram({"xrandr", "--fb", size}, m_sDisplay) != 0) {
        m_sError = "xrandr --fb " + size + " failed";
        StopServer(m_pid);
        m_pid = -1;
    }
}

XorgDummyServer::~XorgDummyServer() {
    // Stopped first, so that the server no longer writes its log while the files go. rmdir removes
    // only an empty folder; removing a file that was never written merely fails.
    StopServer(m_pid);
    if (!m_sFolder.empty()) {
        std::remove((m_sFolder + "/xorg.conf").c_str());
        std::remove((m_sFolder + "/xorg.log").c_str());
        std::remove((m_sFolder + "/xorg.log.old").c_str());
        rmdir(m_sFolder.c_str());
    }
}

namespace {

// Returns without waiting, so the caller has to reap the pid. The arguments are copied because
// Pointers needs strings it can hand out as non-const.
pid_t SpawnWithDisplay(const std::vector<std::string>& args, const std::string& display) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv = Pointers(copy);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp = Pointers(env);
    QuietActions quiet;
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0].c_str(), &quiet.actions, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

}  // namespace

int RunXProgram(const std::vector<std::string>& args, const std::string& display) {
    const pid_t pid = SpawnWithDisplay(args, display);
    if (pid <= 0) return -1;
    int status = 0;
    // -1 cannot be mistaken for an exit status, which lies between 0 and 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// `args` must not be empty. The pid stays positive when the program ends by itself, as only the
// destructor waits for it; IsRunning() therefore means "was started".
XProgram::XProgram(const std::vector<std::string>& args, const std::string& display)
    : m_pid(FindOnPath(args[0].c_str()) ? SpawnWithDisplay(args, display) : -1) {}

XProgram::~XProgram() {
    StopServer(m_pid);
}

XTestClient::XTestClient(const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
    // xcb_connect returns an object even when it fails, and that object has to be released too.
    // m_pConnection then stays null, which is what IsConnected() tests.
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    m_pConnection = c;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

XTestClient::~XTestClient() {
    if (m_pConnection != nullptr) xcb_disconnect(m_pConnection);
}

xcb_window_t XTestClient::CreateWindow(int x, int y, int width, int height, std::uint32_t rgb,
                                       std::optional<std::uint32_t> pid, xcb_window_t parent) {
    xcb_connection_t* c = m_pConnection;
    if (c == nullptr) return 0;
    const xcb_window_t window = xcb_generate_id(c);
    // The values must stand in the order of their mask bits: background, override-redirect, event
    // mask. Override-redirect (1) keeps a window manager from placing or framing the window.
    const std::uint32_t values[] = {rgb, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent != 0 ? parent : m_root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // Set before the window is mapped, so that whoever looks for a viewable window by its pid, as
    // WaitForWindowOf does, finds the property already there.
    if (pid) {
        const char kName[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
        if (atom == nullptr) return 0;
        const std::uint32_t value = *pid;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        std::free(atom);
    }
    xcb_map_window(c, window);
    // xcb_poll_for_event does not send queued requests; without the flush the map request could
    // stay in the buffer while the loop waits for its result.
    xcb_flush(c);

    // The server paints the background before it sends Expose.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exposed = false;
    while (!exposed && std::chrono::steady_clock::now() < deadline) {
        // XCB's own queue is looked at before the socket is polled, because an event it has
        // already read no longer makes the socket readable. The 100 ms slices let the deadline be
        // checked.
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (event == nullptr) {
            if (xcb_connection_has_error(c)) return 0;
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        // The top bit only marks events sent by another client, so it is masked off before the
        // type is compared.
        const auto type = event->response_type & 0x7F;
        if (type == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(event)->window == window) {
            exposed = true;
        }
        std::free(event);
    }
    Sync();
    return exposed ? window : 0;
}

void XTestClient::DestroyWindow(xcb_window_t window) {
    xcb_destroy_window(m_pConnection, window);
    Sync();
}

void XTestClient::RaiseWindow(xcb_window_t window) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_pConnection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    Sync();
}

void XTestClient::MoveResizeWindow(xcb_window_t window, int x, int y, int width, int height) {
    // Same order as the mask bits. A negative position survives the cast: -5 becomes 0xFFFFFFFB,
    // whose low 16 bits the server reads as -5 again.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height)};
    xcb_configure_window(m_pConnection, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    Sync();
}

void XTestClient::UnmapWindow(xcb_window_t window) {
    xcb_unmap_window(m_pConnection, window);
    Sync();
}

xcb_window_t XTestClient::WaitForWindowOf(std::uint32_t pid) {
    xcb_connection_t* c = m_pConnection;
    const char kName[] = "_NET_WM_PID";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    if (atom == nullptr) return 0;
    const xcb_atom_t pidAtom = atom->atom;
    std::free(atom);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, m_root), nullptr);
        xcb_window_t found = 0;
        if (tree != nullptr) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            // The server lists children from the bottom of the stack up, so of several matches the
            // lowest one is returned.
            for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
                xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
                    c, xcb_get_window_attributes(c, children[i]), nullptr);
                xcb_get_property_reply_t* p = xcb_get_property_reply(
                    c, xcb_get_property(c, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                    nullptr);
                // A window can vanish between the tree query and these requests, which makes the
                // replies null. A missing property has length 0, so the value is read only when
                // exactly one 32-bit item came.
                if (a != nullptr && p != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE &&
                    xcb_get_property_value_length(p) == 4 &&
                    *static_cast<std::uint32_t*>(xcb_get_property_value(p)) == pid) {
                    found = children[i];
                }
                std::free(a);
                std::free(p);
            }
            std::free(tree);
        }
        if (found != 0) return found;
        // With no descriptors, poll is a plain 50 ms sleep.
        poll(nullptr, 0, 50);
    }
    return 0;
}

void XTestClient::WarpPointer(int x, int y) {
    // With no source window the move is absolute, to (x, y) in the root.
    xcb_warp_pointer(m_pConnection, XCB_NONE, m_root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    Sync();
}

// Asks the server each time, because the size in the connection's setup data dates from connecting
// and does not follow a resize.
std::pair<int, int> XTestClient::RootSize() {
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(m_pConnection, xcb_get_geometry(m_pConnection, m_root), nullptr);
    if (geometry == nullptr) return {0, 0};
    const std::pair<int, int> size{geometry->width, geometry->height};
    std::free(geometry);
    return size;
}

// The server handles one client's requests in order, so the answer to this small query shows that
// the earlier ones are done. The answer itself is not used.
void XTestClient::Sync() {
    std::free(
        xcb_get_input_focus_reply(m_pConnection, xcb_get_input_focus(m_pConnection), nullptr));
}

}  // namespace vantrel::quimbro::testing
