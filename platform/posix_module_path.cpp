// posix_module_path.cpp: the executable's directory from /proc/self/exe.
//
// The link is read in full, however long the path, so a deep installation
// directory is never cut short into one of its parents.
#include <unistd.h>

#include <vector>

#include "platform/module_path.h"
#include "platform/test_seams.h"

namespace pbxlink {

namespace {

// The executable's full path; empty when it cannot be read.
std::string ExecutablePath() {
    if (seams::HasExecutablePathSource()) return seams::ReadExecutablePathSource();
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

bool ExecutableDirectory(std::string* directory) { return DirectoryOfPath(ExecutablePath(), directory); }

}  // namespace pbxlink
