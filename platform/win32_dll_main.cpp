// win32_dll_main.cpp: the DLL's entry point, linked into pbxlink.dll only.
//
// Loading needs nothing: the driver registers with no host runtime and its
// driver-wide state is built by the C++ runtime's own start-up code before
// this runs. The one thing done here is to turn off the thread attach and
// detach notices, which the driver has no use for. Nothing here may load
// another library or wait: it runs under the loader's lock.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
