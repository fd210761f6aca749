// posix_file_name.cpp: POSIX paths. Only '/' and '\\' are refused in a
// trace name; every other byte may stand in a file name.
#include "platform/file_name.h"

namespace pbxlink {

char PathSeparator() { return '/'; }

bool IsRefusedInTraceName(unsigned char byte) { return byte == '/' || byte == '\\'; }

}  // namespace pbxlink
