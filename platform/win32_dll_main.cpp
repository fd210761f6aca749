// win32_dll_main.cpp: the DLL's entry point, linked into pbxlink.dll only.
//
// Loading needs nothing: the driver registers with no host runtime and its
// driver-wide state is built by the C++ runtime's own start-up code, which
// runs before this. So every notice is simply accepted. The thread notices
// are not turned off (DisableThreadLibraryCalls): the C++ runtime linked
// into the DLL keeps per-thread data (exception state, thread-specific
// keys) that it sets up and frees as threads come and go. Nothing here may
// load another library or wait: it runs under the loader's lock.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
