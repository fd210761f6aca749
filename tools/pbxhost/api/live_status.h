// live_status.h: what the run knows and the database does not, gathered
// for GET /v1/status: the link's kind and endpoint, when bytes last came
// from and went to the PBX, and the driver library the run loaded.
//
// What it guarantees: MakeLiveStatus only reads (the link's atomics and its
// options), so it may be called from any thread while the driver runs;
// IdentifyDriver names the loaded library (by its Run) by its real path and the
// DT_SONAME of its dynamic section (empty when it has none or the handle is
// not a loaded library).
#ifndef PBXHOST_API_LIVE_STATUS_H
#define PBXHOST_API_LIVE_STATUS_H

#include <string>

#include "api_context.h"
#include "link.h"

namespace pbxhost::api {

struct DriverIdentity {
    std::string Path;    // the real path of the loaded file
    std::string Soname;  // "libpbxlink.so.0", empty without one
};

// The identity of a library dlopen gave `handle` for; `opened` is the path
// it was opened by, used when the loader does not say where the file is.
DriverIdentity IdentifyDriver(void* handle, const std::string& opened);

// "connect", "listen", "serial".
const char* LinkKindName(LinkOptions::Mode kind);
// "HOST:PORT" (connect), "ADDR:PORT" (listen, its port once bound) or the
// device (serial).
std::string LinkEndpoint(const Link& link);

// The live state now.
LiveStatus MakeLiveStatus(const Link& link, const DriverIdentity& driver);

}  // namespace pbxhost::api

#endif
