#pragma once
// The system a Windows test runs on (wine or Windows) and the outside
// programs it has, such as ffmpeg.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace vantrel::testing {

// Wine says so through an export of its ntdll.
inline bool RunsUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What RunOutsideProgram saw.
struct OutsideRun {
    bool missing = false;   // the program is not installed (or no shell runs it)
    bool finished = false;  // it ended within the time limit
    int exitCode = -1;
    std::string output;  // its standard output and error
};

// Runs `command` (a program found on PATH and its arguments, without quotes;
// file names relative to the current folder, which it runs in) and waits for
// it at most `limit`. Its output goes through NAME.out in the current folder,
// removed afterwards. Under wine it is the host's program, run by the host's
// /bin/sh: wine starts a Unix program without a process to wait on, so the
// shell writes the exit status to NAME.status, which is polled for. Elsewhere
// cmd.exe runs it and the process is waited on.
inline OutsideRun RunOutsideProgram(const std::string& command, const std::string& name,
                                    std::chrono::seconds limit) {
    OutsideRun run;
    const std::string out = name + ".out", status = name + ".status";
    std::remove(out.c_str());
    std::remove(status.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const bool wine = RunsUnderWine();
    std::string line;
    if (wine) {
        if (::GetFileAttributesA("Z:\\bin\\sh") == INVALID_FILE_ATTRIBUTES) {
            run.missing = true;
            return run;
        }
        line = "Z:\\bin\\sh -c \"" + command + " >" + out + " 2>&1; echo $? >" + status +
               ".part; mv " + status + ".part " + status + "\"";
    } else {
        line = "cmd.exe /d /s /c \"" + command + " >" + out + " 2>&1\"";
    }
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info)) {
        run.missing = true;
        return run;
    }
    if (info.hThread != nullptr) ::CloseHandle(info.hThread);
    if (info.hProcess != nullptr) {
        DWORD code = 0;
        if (::WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit.count() * 1000)) ==
                WAIT_OBJECT_0 &&
            ::GetExitCodeProcess(info.hProcess, &code)) {
            run.finished = true;
            run.exitCode = static_cast<int>(code);
            run.missing = code == 9009;  // cmd.exe: no such program
        } else {
            ::TerminateProcess(info.hProcess, 1);
            ::WaitForSingleObject(info.hProcess, 30'000);
        }
        ::CloseHandle(info.hProcess);
    } else {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream in(status);
            if (in >> run.exitCode) {
                run.finished = true;
                run.missing = run.exitCode == 127;  // sh: no such program
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::ifstream in(out, std::ios::binary);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    in.close();
    std::remove(out.c_str());
    std::remove(status.c_str());
    return run;
}

}  // namespace vantrel::testing
