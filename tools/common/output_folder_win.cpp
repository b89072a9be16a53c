/*
 * Windows implementation of the output folder functions, using the ANSI system calls. MakeFolder
 * creates the folder, then proves it writable with a throwaway file, and words failures through
 * SystemReason.
 */
#include <windows.h>

#include <string>

#include "tools/common/output_folder.h"

namespace vantrel::tools {

namespace {
// System messages end in a full stop and a line break, which are cut so the text fits inside a
// longer line. A code without a message gives n = 0 and so "error N".
std::string SystemReason(DWORD code) {
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(code) : reason;
}
}  // namespace

bool MakeFolder(const std::string& path, std::string& error) {
    if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "cannot create the folder " + path + ": " + SystemReason(::GetLastError());
        return false;
    }
    // Found now rather than at the end of a run: a file can be made there.
    char probe[MAX_PATH];
    // With 0 as the unique number the call also creates the file, which makes it a write test and
    // is why it is deleted below. It also fails when `path` exists but is a plain file.
    if (::GetTempFileNameA(path.c_str(), "vtr", 0, probe) == 0) {
        error = "cannot write into the folder " + path + ": " + SystemReason(::GetLastError());
        return false;
    }
    ::DeleteFileA(probe);
    return true;
}

std::FILE* CreateOutputFile(const std::string& path) {
    // Windows: the folder's access rules apply.
    return std::fopen(path.c_str(), "wb");
}

}  // namespace vantrel::tools
