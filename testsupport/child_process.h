#pragma once
// Running the project's programs (and outside ones such as ffmpeg) from a
// test, POSIX only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::testing {

// What a test waits for at most before it calls a program stuck.
inline constexpr auto kGenerousWait = std::chrono::seconds(60);

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every 20 ms until it holds or `limit` has passed; its last answer.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = kGenerousWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A child process with stdin from /dev/null and stdout and stderr in
// DIR/NAME.out and DIR/NAME.err; killed when it goes out of scope. args[0] is
// a path or a program found on PATH. The environment has no DISPLAY (nor a
// Wayland session), so no tool opens a window or asks the desktop portal,
// unless `extraEnv` ("NAME=value" entries, which replace inherited ones) sets one.
class ChildProcess {
public:
    ChildProcess(const std::string& dir, const std::string& name, std::vector<std::string> args,
                 const std::vector<std::string>& extraEnv = {})
        : m_strOut(dir + "/" + name + ".out"), m_strErr(dir + "/" + name + ".err") {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        auto replaced = [&extraEnv](const char* entry) {
            for (const auto& e : extraEnv)
                if (std::strncmp(entry, e.c_str(), e.find('=') + 1) == 0) return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0 &&
                std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
                std::strncmp(*e, "XDG_SESSION_TYPE=", 17) != 0 && !replaced(*e))
                env.emplace_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_strOut.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_strErr.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&m_hPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_hPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (m_hPid > 0 && !m_bExited) {
            kill(m_hPid, SIGKILL);
            waitpid(m_hPid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_hPid > 0; }
    pid_t Pid() const { return m_hPid; }
    bool Running() {
        if (m_hPid > 0 && !m_bExited && waitpid(m_hPid, &m_nStatus, WNOHANG) == m_hPid)
            m_bExited = true;
        return !m_bExited;
    }
    void Signal(int sig) { kill(m_hPid, sig); }
    // The exit code, or -1 when it did not exit in time (or died by a signal).
    int Wait(std::chrono::seconds limit = kGenerousWait) {
        WaitUntil([this] { return !Running(); }, limit);
        if (!m_bExited) return -1;
        return WIFEXITED(m_nStatus) ? WEXITSTATUS(m_nStatus) : -1;
    }
    // SIGINT, then Wait.
    int Stop(std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (Running()) kill(m_hPid, SIGINT);
        return Wait(limit);
    }
    std::string Out() const { return ReadFile(m_strOut); }
    std::string Err() const { return ReadFile(m_strErr); }

private:
    std::string m_strOut, m_strErr;
    pid_t m_hPid = -1;
    int m_nStatus = 0;
    bool m_bExited = false;
};

}  // namespace vantrel::testing
