// win32_platform.cpp: the platform table of Windows, the only unit that
// calls the operating system there.
//
// What it guarantees:
// - The clock is GetTickCount64: milliseconds since the system started, in
//   64 bits (so it does not wrap after 49.7 days as GetTickCount does) and
//   unmoved when the system time is set.
// - The local date-time comes from GetLocalTime in whole seconds (the
//   milliseconds are dropped).
// - The executable's path comes from GetModuleFileNameA(NULL, ...), the
//   process's executable and not this library, read in full: the buffer
//   grows until the whole path fits (GetModuleFileNameA fills it to the
//   brim and cuts the name when it is too small), so a deep installation
//   directory is never cut short into one of its parents. A path that
//   cannot be read is a failure of its own, never an empty directory.
// - The trace file is opened with CreateFileA for reading and writing,
//   created when missing and never truncated (OPEN_ALWAYS), and shared for
//   reading, writing and deleting, so other programs may read the trace,
//   append to it and move it away while the driver works. Only a regular
//   file on disk is ever written: a reparse point (a symbolic link or a
//   junction, dangling or not) is opened as itself rather than followed and
//   then refused, and so is a directory, a pipe or a device found under the
//   name. Nothing is locked.
// - An environment variable is read with GetEnvironmentVariableA, in full.
#include <windows.h>

#include <vector>

#include "platform/date_time.h"
#include "platform/module_path.h"
#include "platform/platform.h"

namespace pbxlink {

namespace {

// Beyond the longest path or variable Windows can hold (32767 wide
// characters, each at most two bytes in the ANSI code page) nothing more
// can come.
constexpr DWORD kLongestText = 1u << 16;

int64_t Win32ClockMs(void*) { return static_cast<int64_t>(GetTickCount64()); }

DateTime Win32LocalNow(void*) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return MakeDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

// The executable's full path; empty when it cannot be read.
std::string ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), size);
        if (n == 0) return std::string();
        if (n < size) return std::string(buffer.data(), n);
        if (size >= kLongestText) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

bool Win32ExecutableDirectory(void*, std::string* directory) { return DirectoryOfPath(ExecutablePath(), directory); }

HANDLE Handle(const PlatformFile* file) { return reinterpret_cast<HANDLE>(file->Handle); }

bool IsRegularDiskFile(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool Win32OpenTraceFile(void*, const std::string& path, PlatformFile* file) {
    HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (!IsRegularDiskFile(handle)) {
        CloseHandle(handle);
        return false;
    }
    file->Handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

bool Win32SeekToEnd(void*, PlatformFile* file, uint64_t* size) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(Handle(file), zero, &end, FILE_END) || end.QuadPart < 0) return false;
    *size = static_cast<uint64_t>(end.QuadPart);
    return true;
}

bool Win32WriteToFile(void*, PlatformFile* file, const char* bytes, size_t count) {
    // WriteFile takes a 32-bit count: a longer text goes in pieces.
    constexpr size_t kMostAtOnce = 1u << 30;
    while (count > 0) {
        const DWORD piece = static_cast<DWORD>(count < kMostAtOnce ? count : kMostAtOnce);
        DWORD written = 0;
        if (!WriteFile(Handle(file), bytes, piece, &written, nullptr) || written == 0) return false;
        bytes += written;
        count -= written;
    }
    return true;
}

void Win32CloseFile(void*, PlatformFile* file) {
    if (file->Handle != -1) CloseHandle(Handle(file));
    file->Handle = -1;
}

bool Win32EnvironmentValue(void*, const char* name, std::string* value) {
    std::vector<char> buffer(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD n = GetEnvironmentVariableA(name, buffer.data(), size);
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            value->clear();  // set, and empty
            return true;
        }
        if (n < size) {
            value->assign(buffer.data(), n);
            return true;
        }
        // Too small: n is the size needed, its NUL included.
        if (n > kLongestText) return false;
        buffer.resize(n);
    }
}

constexpr Platform kWin32Platform = {
    nullptr,         &Win32ClockMs,     &Win32LocalNow,  &Win32ExecutableDirectory, &Win32OpenTraceFile,
    &Win32SeekToEnd, &Win32WriteToFile, &Win32CloseFile, &Win32EnvironmentValue,
};

}  // namespace

const Platform& SystemPlatform() { return kWin32Platform; }

}  // namespace pbxlink
