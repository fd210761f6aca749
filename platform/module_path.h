// module_path.h: the directory part of an executable's path, computed
// without asking the system (the platform table reads the path itself).
#ifndef PBXLINK_PLATFORM_MODULE_PATH_H
#define PBXLINK_PLATFORM_MODULE_PATH_H

#include <string>
#include <string_view>

namespace pbxlink {

// The directory part of an executable's full path: the path cut at its last
// separator ('/', or '\\' on Windows), without it, so "" for an executable
// in the root directory. False, with *directory untouched, for an empty path
// (one that could not be read) or a path that holds no separator at all:
// then there is no directory to name.
bool DirectoryOfPath(std::string_view path, std::string* directory);

}  // namespace pbxlink

#endif
