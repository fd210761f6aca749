// posix_platform.cpp: the platform table of POSIX systems, the only unit
// that calls the operating system.
//
// What it guarantees:
// - The clock is the monotonic steady clock in 64-bit milliseconds.
// - The local date-time comes from localtime_r in whole seconds; a leap
//   second (:60), which the host's values cannot hold, reads as :59.
// - The executable's path is read from /proc/self/exe in full, however
//   long, so a deep installation directory is never cut short into one of
//   its parents; a path that cannot be read is a failure of its own, never
//   an empty directory, which would put the trace at the root of the file
//   system.
// - Only a regular file is ever written: the last part of the path is not
//   followed when it is a symlink (so a dangling one creates nothing), and
//   whatever else is found under the name (a directory, a FIFO, a device)
//   is closed again unwritten. Nothing is locked.
// - The seek to the end of a file tells its size there, so a writer that
//   needs the size pays no system call beyond the seek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/date_time.h"
#include "platform/module_path.h"
#include "platform/platform.h"

namespace pbxlink {

namespace {

int64_t PosixClockMs(void*) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

DateTime PosixLocalNow(void*) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return DateTime{0.0, kDateTimeInvalid};
    }
    int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return MakeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second);
}

// The executable's full path; empty when it cannot be read.
std::string ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

bool PosixExecutableDirectory(void*, std::string* directory) { return DirectoryOfPath(ExecutablePath(), directory); }

bool PosixOpenTraceFile(void*, const std::string& path, PlatformFile* file) {
    // O_NONBLOCK: opening a FIFO must not wait for a reader; it is refused
    // below like anything else that is not a regular file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    file->Handle = fd;
    return true;
}

bool PosixSeekToEnd(void*, PlatformFile* file, uint64_t* size) {
    const off_t end = ::lseek(static_cast<int>(file->Handle), 0, SEEK_END);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

bool PosixWriteToFile(void*, PlatformFile* file, const char* bytes, size_t count) {
    const int fd = static_cast<int>(file->Handle);
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void PosixCloseFile(void*, PlatformFile* file) {
    if (file->Handle >= 0) ::close(static_cast<int>(file->Handle));
    file->Handle = -1;
}

bool PosixEnvironmentValue(void*, const char* name, std::string* value) {
    const char* found = std::getenv(name);
    if (found == nullptr) return false;
    *value = found;
    return true;
}

constexpr Platform kPosixPlatform = {
    nullptr,         &PosixClockMs,     &PosixLocalNow,  &PosixExecutableDirectory, &PosixOpenTraceFile,
    &PosixSeekToEnd, &PosixWriteToFile, &PosixCloseFile, &PosixEnvironmentValue,
};

}  // namespace

const Platform& SystemPlatform() { return kPosixPlatform; }

}  // namespace pbxlink
