// shared_file.h: the file mode the trace writer needs: opened for reading
// and writing, created when missing, never truncated, written at its end,
// with no lock towards other openers.
#ifndef PBXLINK_PLATFORM_SHARED_FILE_H
#define PBXLINK_PLATFORM_SHARED_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace pbxlink {

// A POSIX file descriptor or a Windows HANDLE; -1 when nothing is open
// (INVALID_HANDLE_VALUE on Windows).
struct SharedFile {
    intptr_t Handle = -1;
};

// False when the file cannot be opened or created, when the path names a
// symlink or other reparse point (dangling or not) or anything else than a
// regular file. posix_shared_file.cpp and win32_shared_file.cpp define these.
bool OpenShared(const std::string& path, SharedFile* file);
// Moves to the end of the file; false on failure.
bool SeekToEnd(SharedFile* file);
// Writes every byte; false on failure (a partial write may remain).
bool WriteAll(SharedFile* file, const char* bytes, size_t count);
void CloseShared(SharedFile* file);

}  // namespace pbxlink

#endif
