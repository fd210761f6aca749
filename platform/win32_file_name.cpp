// win32_file_name.cpp: Windows paths. A trace name may hold neither
// separator, nor any character that a Windows file name cannot hold: the
// control characters 1 to 31 and : * ? " < > | (':' would name an
// alternate data stream, '*' and '?' are wildcards).
#include "platform/file_name.h"

namespace pbxlink {

char PathSeparator() { return '\\'; }

bool IsRefusedInTraceName(unsigned char byte) {
    if (byte < 0x20) return true;
    switch (byte) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|': return true;
        default: return false;
    }
}

}  // namespace pbxlink
