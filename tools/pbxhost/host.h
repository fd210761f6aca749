// host.h: `pbxhost run`: the driver loaded with dlopen and run on a thread
// of its own, its callbacks answered from the database and the link.
//
// What it guarantees: every callback runs on the driver's thread; a job is
// handed out oldest first and stays pending until its attempt is recorded,
// so a job fetched just as the driver stops is handed out again at the next
// start; an attempt's outcome and time taken are stored in one transaction;
// call charges are stored once however often they come; staff messages go
// to the terminal in UTF-8 with their time and to the database; what the
// driver does while the host stops it (its time-out, its alarm, its link
// reset) is stored as a shutdown, not as a link failure. SIGINT and SIGTERM
// make IsStopRequested answer nonzero; Run's return ends the run with 0.
#ifndef PBXHOST_HOST_H
#define PBXHOST_HOST_H

#include <cstdint>
#include <string>

#include "link.h"

namespace pbxhost {

struct RunOptions {
    LinkOptions Link;
    std::string Database = "pbxhost.db";
    std::string Driver;  // empty: the default
    std::string TraceName = "pbxhost";
    int32_t TraceNumber = 1;
    int Retries = 2;
};

// Whether this executable runs from the build tree it was built in (its
// directory is that tree's and the driver built beside it is there).
bool RunsFromBuildTree();

// The driver a run loads when --driver is not given: the build tree's
// library when this executable runs from the build tree, otherwise
// "libpbxlink.so.0" by dlopen's own search.
std::string DefaultDriverPath();

// The database every command uses when --db is not given: pbxhost.db in
// the current directory when run from the build tree, otherwise the
// packaged service's database.
constexpr const char* kInstalledDatabase = "/var/lib/pbxlink/pbxhost.db";
std::string DefaultDatabasePath();

// The whole run; the exit status (0 after Run returned, 1 with one line on
// standard error when it could not start).
int RunHost(const RunOptions& options);

}  // namespace pbxhost

#endif
