// module_path.h: where the host process's executable lives.
#ifndef PBXLINK_PLATFORM_MODULE_PATH_H
#define PBXLINK_PLATFORM_MODULE_PATH_H

#include <string>

namespace pbxlink {

// The full path of the executable, however long, cut at its last '/'
// (without it). Empty when the path holds no '/' after its first character
// or cannot be read.
std::string ExecutableDirectory();

}  // namespace pbxlink

#endif
