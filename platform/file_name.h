// file_name.h: what this operating system allows in the paths the driver
// builds: the separator between a directory and a name, and the bytes a
// trace name may not hold.
//
// '/' and '\\' are refused everywhere: either could lead the trace file out
// of its directory. On Windows the characters that its file names cannot
// hold are refused too (':' would open an alternate data stream of another
// file); on other systems they are ordinary characters of a file name.
// posix_file_name.cpp and win32_file_name.cpp define these.
#ifndef PBXLINK_PLATFORM_FILE_NAME_H
#define PBXLINK_PLATFORM_FILE_NAME_H

namespace pbxlink {

// '/' on POSIX systems, '\\' on Windows.
char PathSeparator();

// True when a trace name holding this byte must be refused.
bool IsRefusedInTraceName(unsigned char byte);

}  // namespace pbxlink

#endif
