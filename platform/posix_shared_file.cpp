// posix_shared_file.cpp: create-or-append files with POSIX calls, no locks.
//
// Only a regular file is ever written: the last part of the path is not
// followed when it is a symlink (so a dangling one creates nothing), and
// whatever else is found under the name (a directory, a FIFO, a device) is
// closed again unwritten.
#include "platform/shared_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pbxlink {

bool OpenShared(const std::string& path, SharedFile* file) {
    // O_NONBLOCK: opening a FIFO must not wait for a reader; it is refused
    // below like anything else that is not a regular file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    file->Handle = fd;
    return true;
}

namespace {

int Descriptor(const SharedFile* file) { return static_cast<int>(file->Handle); }

}  // namespace

bool SeekToEnd(SharedFile* file) { return ::lseek(Descriptor(file), 0, SEEK_END) >= 0; }

bool WriteAll(SharedFile* file, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = ::write(Descriptor(file), bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void CloseShared(SharedFile* file) {
    if (file->Handle >= 0) ::close(Descriptor(file));
    file->Handle = -1;
}

}  // namespace pbxlink
