// shared_file.cpp: create-or-append files with POSIX calls, no locks.
#include "platform/shared_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pbxlink {

// Handle carries the descriptor from open through seek, write and close; without O_APPEND,
// SeekToEnd must come before WriteAll for the bytes to land at the end.
bool OpenShared(const std::string& path, SharedFile* file) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    file->Handle = fd;
    return true;
}

bool SeekToEnd(SharedFile* file) { return ::lseek(file->Handle, 0, SEEK_END) >= 0; }

bool WriteAll(SharedFile* file, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = ::write(file->Handle, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: 4 of 10 leaves 6 for the next pass.
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void CloseShared(SharedFile* file) {
    if (file->Handle >= 0) ::close(file->Handle);
    // With -1 stored, a repeated close does nothing.
    file->Handle = -1;
}

}  // namespace pbxlink
