// win32_shared_file.cpp: create-or-append files with CreateFileA, no locks.
//
// The file is opened for reading and writing, created when missing and
// never truncated (OPEN_ALWAYS), and shared for reading, writing and
// deleting, so other programs may read the trace, append to it and move it
// away while the driver works. Only a regular file on disk is ever written:
// a reparse point (a symbolic link or a junction, dangling or not) is opened
// as itself rather than followed and then refused, and so is a directory, a
// pipe or a device found under the name.
#include <windows.h>

#include "platform/shared_file.h"

namespace pbxlink {

namespace {

HANDLE Handle(const SharedFile* file) { return reinterpret_cast<HANDLE>(file->Handle); }

bool IsRegularDiskFile(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

bool OpenShared(const std::string& path, SharedFile* file) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (!IsRegularDiskFile(handle)) {
        CloseHandle(handle);
        return false;
    }
    file->Handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

bool SeekToEnd(SharedFile* file) {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(Handle(file), zero, nullptr, FILE_END) != 0;
}

bool WriteAll(SharedFile* file, const char* bytes, size_t count) {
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

void CloseShared(SharedFile* file) {
    if (file->Handle != -1) CloseHandle(Handle(file));
    file->Handle = -1;
}

}  // namespace pbxlink
