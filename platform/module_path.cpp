// module_path.cpp: the executable's directory from /proc/self/exe.
//
// The link is read in full, however long the path, so a deep installation
// directory is never cut short into one of its parents.
#include "platform/module_path.h"

#include <unistd.h>

#include <vector>

namespace pbxlink {

namespace {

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

}  // namespace

std::string ExecutableDirectory() {
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    return path.substr(0, slash);
}

}  // namespace pbxlink
