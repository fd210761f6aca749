// run.cpp: the library's one export.
//
// Run enters RunSession with the one Session of the library: made on the
// system's platform table when the library is loaded, destroyed when it is
// unloaded, and shared by every Run in between, so the receive framing, the
// sequence numbers, the trace directory and the activity clock carry over
// from one Run to the next. Run never fails, never reports an error and
// lets no exception out.
#include "driver/session.h"
#include "pbxlink/driver_context.h"

namespace {

// The platform table is a constant, so this is made before any code of the
// library can run.
pbxlink::Session g_librarySession(pbxlink::SystemPlatform());

}  // namespace

extern "C" int32_t Run(DriverContext* context) { return pbxlink::RunSession(g_librarySession, context); }
