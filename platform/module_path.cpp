// module_path.cpp: the directory part of a path, by its last separator
// ('/', or '\\' on Windows).
//
// An empty path stands for one that could not be read: it is a failure of
// its own, never an empty directory, which the caller would otherwise take
// for the root of the file system.
#include "platform/module_path.h"

#include "platform/file_name.h"

namespace pbxlink {

bool DirectoryOfPath(std::string_view path, std::string* directory) {
    const size_t separator = path.rfind(PathSeparator());
    if (path.empty() || separator == std::string_view::npos) return false;
    directory->assign(path.substr(0, separator));
    return true;
}

}  // namespace pbxlink
