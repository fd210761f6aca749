// win32_module_path.cpp: the directory of the host process's executable
// from GetModuleFileNameA(NULL, ...).
//
// The name is read in full: the buffer grows until the whole path fits
// (GetModuleFileNameA fills it to the brim and cuts the name when it is too
// small), so a deep installation directory is never cut short into one of
// its parents. It is the executable of the process, not this library's.
#include <windows.h>

#include <vector>

#include "platform/module_path.h"
#include "platform/test_seams.h"

namespace pbxlink {

namespace {

// Beyond the longest path Windows can name (32767 wide characters, each at
// most two bytes in the ANSI code page) nothing more can come.
constexpr DWORD kLongestPath = 1u << 16;

// The executable's full path; empty when it cannot be read.
std::string ExecutablePath() {
    if (seams::HasExecutablePathSource()) return seams::ReadExecutablePathSource();
    std::vector<char> buffer(256);
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
        if (n == 0) return std::string();
        if (n < size) return std::string(buffer.data(), n);
        if (size >= kLongestPath) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

bool ExecutableDirectory(std::string* directory) { return DirectoryOfPath(ExecutablePath(), directory); }

}  // namespace pbxlink
