// run.cpp: the library's one export.
//
// Run never fails and never reports an error: every callback failure is
// handled where it happens, and Run returns 0 once the host asks to stop.
// No exception leaves it.
#include "pbxlink/driver_context.h"
#include "driver/supervision_loop.h"

extern "C" int32_t Run(DriverContext* context) {
    if (context == nullptr) return 0;
    // The loop catches everything thrown inside a pass; this is the last
    // guard, so that no exception ever reaches a C or Windows host.
    try {
        return pbxlink::RunSupervisionLoop(context);
    } catch (...) {
        return 0;
    }
}
