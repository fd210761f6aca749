// commands.h: the bodies of pbxhost's commands, and the checks they share.
//
// What it guarantees: each command takes the database's path and a plain
// record of what the command line gave (nothing of CLI11's: main.cpp alone
// wires the command line) and answers with the process's exit status. Bad
// input (a room the driver cannot send, a date or a wake-up time that does
// not exist, a wake-up already past, a number out of range, a job that
// cancel or retry may not change, a database that is not ours or not a
// regular file, an export target that is not a regular file) gets one line
// on standard error and a nonzero exit before anything is written; what
// another program stored is shown whatever its bytes (JSON replaces what is
// not UTF-8) and exported only when every column holds its declared type.
// Exit status: 0 done; 1 (kFailed) the command failed (database, link,
// driver); 2 (kUsage) the command line was wrong.
#ifndef PBXHOST_COMMANDS_H
#define PBXHOST_COMMANDS_H

#include <cstdint>
#include <memory>
#include <string>

#include "host.h"
#include "outcome.h"
#include "store.h"

namespace pbxhost {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// ---- shared by the commands ----

// Says `line` on standard error as "pbxhost: LINE"; answers `status`.
int Complain(int status, const std::string& line);

// A decimal number of at least `least`, no sign, blank or base prefix.
bool ParseWhole(const std::string& text, int64_t least, int64_t* value);

// The database is a regular file or not there yet: a FIFO would hold any
// open forever, a device or a directory is no database.
bool IsDatabaseFile(const std::string& path, std::string* why);

// A local date or date-time (YYYY-MM-DD[ HH:MM[:SS]]) as an instant.
bool ParseSince(const std::string& text, int64_t* instant, std::string* why);

// The start of the local day `text` (YYYY-MM-DD), `dayOffset` days on.
bool StartOfDay(const std::string& text, int dayOffset, int64_t* instant, std::string* why);

// The database, which must exist; null with the complaint made and its
// status in `status`.
std::unique_ptr<Store> OpenExisting(const std::string& path, int* status);

// ---- job (command_job.cpp) ----

// `job KIND ROOM [DATE TIME]`: queues a job and prints its id.
int EnqueueCommand(const std::string& db, JobKind kind, const std::string& room, const std::string& date,
                   const std::string& time);
// `job cancel ID`: a pending job that is not out with the driver now.
int CancelCommand(const std::string& db, int64_t id);
// `job retry ID`: a refused or unconfirmed job, pending again.
int RetryCommand(const std::string& db, int64_t id);

// ---- show (command_show.cpp) ----

struct ShowArguments {
    std::string What;   // charges, status, wakeups, jobs, messages, link, quarantine
    std::string Since;  // empty: from the start
    ShowFilter Filter;
    bool Json = false;
};

int ShowCommand(const std::string& db, const ShowArguments& arguments);
int ShowJobCommand(const std::string& db, int64_t id, bool json);

// ---- export (command_export.cpp) ----

struct ExportArguments {
    std::string From, To, Output, Batch;
    bool Unexported = false;
};

int ExportCommand(const std::string& db, const ExportArguments& a);

// ---- prune (command_prune.cpp) ----

int PruneCommand(const std::string& db, const std::string& beforeText, bool charges);

// ---- token (command_token.cpp) ----

// `token add NAME --scope read|write`: prints the new token once.
int TokenAddCommand(const std::string& db, const std::string& name, const std::string& scope);
// `token list [--json]`: names, scopes and times; never a token or its hash.
int TokenListCommand(const std::string& db, bool json);
// `token revoke NAME`: exit 1 when no token has that name.
int TokenRevokeCommand(const std::string& db, const std::string& name);

// ---- run (command_run.cpp) ----

// run's options as typed; RunCommand checks them and fills RunOptions.
struct RunArguments {
    std::string Connect, Listen, Serial, Allow, Parity = "none", TraceNumber = "1", Show;
    int Baud = 9600, DataBits = 8, StopBits = 1;
    // The HTTP API: --http ADDR:PORT, --http-allow ADDR[/PREFIX][,...],
    // --tls-cert FILE, --tls-key FILE, --http-insecure.
    std::string Http, HttpAllow, TlsCert, TlsKey;
    bool HttpInsecure = false;
};

int RunCommand(const std::string& db, const RunArguments& args, RunOptions options);

}  // namespace pbxhost

#endif
