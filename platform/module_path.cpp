// module_path.cpp: the directory part of an executable's path.
//
// A path that cannot be read is a failure of its own, never an empty
// directory: the caller would otherwise write at the root of the file
// system. The executable's path itself is read by posix_module_path.cpp or
// win32_module_path.cpp, in full, however long it is.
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
