// main.cpp: pbxhost's command line: the one file that wires it with CLI11
// (costly to compile, so kept out of every other file), handing each command
// a plain record of its options (commands.h).
//
// What it guarantees: every command answers --help; a command line that is
// wrong (an unknown option, a number out of range, an empty path, an
// address list with an empty or a non-numeric entry) gets one line on
// standard error and the exit 2 before anything is opened or written; a
// database path that names no regular file is refused before any command
// but health and prune-traces opens it; the commands then answer as
// commands.h says, and `health` as a monitoring plugin does (see health.h).
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "backup.h"
#include "../common/checks.h"
#include "commands.h"
#include "health.h"
#include "prune_traces.h"

namespace pbxhost {
namespace {

// Where the trace goes, said by `pbxhost --help` and `pbxhost run --help`.
constexpr const char* kTraceNote =
    "The driver writes its trace files, one a day, named YYYYMMDD-NAME-NUMBER.trace (see run's --trace-name and "
    "--trace-number). run puts them in --trace-dir DIR; without it, when the environment variable PBXLINK_TRACE_DIR "
    "is set and not empty, in the directory it names; otherwise, for an installed pbxhost, in /var/log/pbxlink, and "
    "for one run from the build tree, in the directory that holds the pbxhost executable. run refuses to start when "
    "that directory is missing or cannot be written, and says how to create it. The packaged service "
    "(pbxhost.service) sets PBXLINK_TRACE_DIR=/var/log/pbxlink.";

// Builds a validator that accepts by returning an empty string and refuses by returning the
// message CLI11 then reports. On success it also rewrites the text in plain decimal, so with
// transform the option's number conversion sees "10" for "010"; under check CLI11 hands the
// validator a copy, and the rewrite is dropped. The bound is captured by value because the
// validator outlives this call.
CLI::Validator WholeNumber(int64_t least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            int64_t value = 0;
            if (ParseWhole(text, least, &value)) {
                text = std::to_string(value);  // "010" is ten, not CLI11's octal eight
                return std::string();
            }
            return "'" + text + "' is not a whole number from " + std::to_string(least) + " to " +
                   std::to_string(INT64_MAX);
        },
        "", "WholeNumber");
}

// Tests for emptiness and nothing else; whether the path can be used is found out later, by
// IsDatabaseFile or by the command itself. An option left off the command line keeps its default
// and does not pass through here.
CLI::Validator NonEmptyPath() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "an empty path names no file" : std::string(); },
        "", "NonEmptyPath");
}

// ADDR[,ADDR...], each a numeric IPv4 or IPv6 address; an empty entry is
// refused, not read as "loopback only".
CLI::Validator AddressList() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            size_t start = 0;
            for (;;) {
                const size_t comma = text.find(',', start);
                std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
                while (!entry.empty() && entry.back() == ' ') entry.pop_back();
                // Tested after the trimming, so an entry of blanks counts as empty. A trailing
                // comma ends up here too: start then equals the text's length, for which substr
                // gives an empty string rather than throwing.
                if (entry.empty()) return "'" + text + "' has an empty entry; give ADDR[,ADDR...]";
                if (!pbxtools::IsNumericAddress(entry)) return "'" + entry + "' is not a numeric address";
                // The end of the list is looked at only after the last entry has passed both
                // checks; returning earlier would let that entry through untested.
                if (comma == std::string::npos) return std::string();
                start = comma + 1;
            }
        },
        "", "AddressList");
}

// Declares every option bound to a local variable, parses once, then picks the command by asking
// which subcommand was parsed. CLI11 keeps references to those locals, so they have to live in
// this function until app.parse is done. Parsing only fills variables and runs small callbacks; no
// command starts before the whole line has been accepted. The return value is the process's exit
// status.
int Main(int argc, char** argv) {
    CLI::App app{"pbxhost: a hotel host for the pbxlink PBX driver.\n"
                 "Runs the driver against a PBX link, keeps its job queue and stores what the PBX reports in an "
                 "SQLite database (see docs/pbxhost-database.md)."};
    // Exactly one command: none, or a second one, is a parse error.
    app.require_subcommand(1);
    // Lets a subcommand pass an option it does not know up to its parent, so "pbxhost show jobs
    // --db FILE" works as well as --db in front. Subcommands copy this setting when they are
    // created, so it must come before the add_subcommand calls.
    app.fallthrough();
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    // One help text wherever pbxhost runs from: the man page is made from
    // the build tree's --help, and describes the installed program.
    std::string db = DefaultDatabasePath();
    // db already holds the default, which depends on where pbxhost runs. The help names the
    // installed path from a constant instead, and capture_default_str is left out because it would
    // print the actual value.
    app.add_option("--db", db,
                   std::string("The database file, created by run and job when missing (default: ") +
                       kInstalledDatabase +
                       ", the service's; pbxhost.db in the current directory when run from " "the build tree)")
        ->check(NonEmptyPath());
    app.footer(kTraceNote);

    // run
    RunOptions options;
    RunArguments args;
    CLI::App* run = app.add_subcommand("run", "Run the driver on a link until SIGINT or SIGTERM");
    // Gives run its own footer in place of the general one, so the trace note is included again.
    // The excludes calls below refuse two links together; a line that names none still parses and
    // goes on to RunCommand.
    run->footer(std::string(kTraceNote) + "\nExactly one of --connect, --listen and --serial names the link.");
    // The pointers to the three link options are kept because the needs and excludes calls below
    // refer to them.
    auto* connect = run->add_option("--connect", args.Connect, "Connect to the PBX at HOST:PORT");
    auto* listen =
        run->add_option("--listen", args.Listen, "Let the PBX connect to ADDRESS:PORT (port 0: any free one)");
    // needs makes the parser refuse --allow without --listen; the serial settings below are tied
    // to --serial in the same way.
    run->add_option("--allow", args.Allow,
                    "With --listen: the peer addresses taken, ADDR[,ADDR...] (default: loopback only)")
        ->check(AddressList())
        ->needs(listen);
    auto* serial = run->add_option("--serial", args.Serial, "Use the serial line DEVICE");
    // capture_default_str prints the value args.Baud holds at this moment, so the default has its
    // one home in RunArguments and the help follows it.
    run->add_option("--baud", args.Baud, "With --serial: the speed")->capture_default_str()->needs(serial);
    run->add_option("--parity", args.Parity, "With --serial: none, even or odd")
        ->capture_default_str()
        ->check(CLI::IsMember({"none", "even", "odd"}))
        ->needs(serial);
    // The range fits the four-entry size table in link_serial.cpp, which is indexed by the data
    // bits minus 5.
    run->add_option("--data-bits", args.DataBits, "With --serial: 5 to 8")
        ->capture_default_str()
        ->check(CLI::Range(5, 8))
        ->needs(serial);
    run->add_option("--stop-bits", args.StopBits, "With --serial: 1 or 2")
        ->capture_default_str()
        ->check(CLI::IsMember({1, 2}))
        ->needs(serial);
    // CLI11 records an exclusion on both options, so these three calls cover all three pairs
    // whichever order they are typed in.
    connect->excludes(listen)->excludes(serial);
    listen->excludes(serial);
    run->add_option(
        "--driver", options.Driver,
        "The driver library (default: the build tree's libpbxlink.so when run from there, else " "libpbxlink.so.0 by the loader's search)");
    run->add_option("--trace-name", options.TraceName, "The trace file's NAME")->capture_default_str();
    run->add_option("--trace-number", args.TraceNumber, "The trace file's NUMBER, a signed 32-bit number")
        ->capture_default_str();
    run->add_option("--retries", options.Retries, "How often an unconfirmed job is sent again")
        ->capture_default_str()
        ->check(CLI::Range(0, 100));
    run->add_option("--trace-dir", options.TraceDir,
                    "The directory of the driver's trace files (default: PBXLINK_TRACE_DIR when set and not empty, "
                    "else /var/log/pbxlink for an installed pbxhost, the executable's directory when run from the "
                    "build tree); it must exist and be writable")
        ->type_name("DIR")
        ->check(NonEmptyPath());
    // No default is captured for the help, since it differs between an installed pbxhost and one
    // run from the build tree; the text names both.
    run->add_option("--show", args.Show,
                    "What goes to standard output: all (every staff message, the PBX's packets the driver echoes "
                    "among them), staff (the same without the echoed packets) or none (only pbxhost's start, stop and "
                    "error lines); the database keeps every staff message whatever is shown (default: staff for an "
                    "installed pbxhost, all when run from the build tree)")
        ->type_name("all|staff|none")
        ->check(CLI::IsMember({"all", "staff", "none"}));
    // Uses transform rather than check because the validator rewrites the text and the number
    // conversion must see the result.
    run->add_option("--wakeup-expiry", options.WakeUpExpiryMinutes,
                    "A wake-up job whose time is more than MINUTES past when it would be sent (it waited in the "
                    "queue while the link was down) is refused with the detail 'expired' instead of ringing late; "
                    "0 to 10080")
        ->type_name("MINUTES")
        ->capture_default_str()
        ->transform(CLI::Validator(
            [](std::string& text) -> std::string {
                int64_t minutes = 0;
                // A text that does not parse and a number above the limit share one message. 10080
                // is 7 * 24 * 60, so "10080" passes and "10081" is refused.
                if (ParseWhole(text, 0, &minutes) && minutes <= 10080) {
                    text = std::to_string(minutes);
                    return std::string();
                }
                return "'" + text + "' is not a whole number of minutes from 0 to 10080 (a week)";
            },
            "", "Minutes"));
    // The other HTTP options need this one, so giving any of them without --http is a parse error.
    // The rule about addresses other than loopback is not tested by these declarations; the values
    // travel on in args.
    auto* http = run->add_option("--http", args.Http,
                                 "Serve the HTTP API and the status page on ADDR:PORT (port 0: any free one; the run "
                                 "prints 'http ADDR:PORT' once serving). An address other than loopback needs "
                                 "--tls-cert and --tls-key, or --http-insecure")
                     ->type_name("ADDR:PORT");
    run->add_option("--http-allow", args.HttpAllow,
                    "With --http: the peers served, ADDR[/PREFIX][,...], IPv4 or IPv6; any other gets 403 (default: "
                    "loopback only, 127.0.0.0/8 and ::1)")
        ->type_name("ADDR[/PREFIX][,...]")
        ->needs(http);
    auto* tlsCert = run->add_option("--tls-cert", args.TlsCert,
                                    "With --http: serve HTTPS with this PEM certificate (chain); needs --tls-key")
                        ->type_name("FILE")
                        ->needs(http);
    auto* tlsKey = run->add_option("--tls-key", args.TlsKey, "With --http: the certificate's PEM private key")
                       ->type_name("FILE")
                       ->needs(http);
    // needs works in one direction only, so both calls are required to make a certificate without
    // a key, and a key without a certificate, an error. They stand here because tlsKey does not
    // exist yet when tlsCert is declared.
    tlsCert->needs(tlsKey);
    tlsKey->needs(tlsCert);
    run->add_flag("--http-insecure", args.HttpInsecure,
                  "With --http: serve plain HTTP on an address other than loopback (tokens then cross the network "
                  "readable)")
        ->needs(http);

    // job
    CLI::App* job =
        app.add_subcommand("job", "Queue a job for the PBX (prints the new job's id), or cancel or retry a queued one");
    // Also keeps the starting value of chosen from being used by accident: a bare "job" is
    // refused, so it cannot turn into a check-in.
    job->require_subcommand(1);
    std::string room, date, time;
    JobKind chosen = JobKind::CheckIn;
    for (JobKind kind : {JobKind::CheckIn, JobKind::CheckOut, JobKind::Enable, JobKind::Disable, JobKind::WakeUp,
                         JobKind::CancelWakeUp}) {
        // Indexed by the kind's numeric value, so the texts must stand in the order of the JobKind
        // enumerators, and a kind added to the loop needs its text in the matching place.
        static const char* const kHelp[] = {"Check a room's telephone in", "Check a room's telephone out",
                                            "Allow a room's outside line", "Bar a room's outside line",
                                            "Set a room's wake-up call",   "Cancel a room's wake-up call"};
        CLI::App* sub = job->add_subcommand(KindName(kind), kHelp[static_cast<int>(kind)]);
        // The subcommands of this loop share room, date and time, which works because only one of
        // them can be parsed. The texts are passed to EnqueueCommand as typed, with no validator
        // attached here.
        sub->add_option("ROOM", room, "The room's extension: 1 to 63 printable ASCII characters without \" < &")
            ->required();
        // For the other kinds DATE and TIME are not declared, so an extra argument is a parse
        // error and both strings reach EnqueueCommand empty.
        if (IsWakeUpKind(kind)) {
            sub->add_option("DATE", date, "The wake-up day, YYYY-MM-DD")->required();
            sub->add_option("TIME", time, "The wake-up time, HH:MM")->required();
        }
        // kind is captured by value because the loop variable is gone by the time parsing runs the
        // callback; chosen is captured by reference because the dispatch below reads it.
        sub->callback([&chosen, kind] { chosen = kind; });
    }
    // Shared by cancel and retry. Both require an ID of at least 1, so the 0 set here does not
    // reach either command.
    int64_t changedJob = 0;
    CLI::App* cancelJob = job->add_subcommand(
        "cancel",
        "Cancel a pending job so that it is never sent (again); refused for a job that is out with the PBX now " "or no longer pending");
    cancelJob->add_option("ID", changedJob, "The job's id")->transform(WholeNumber(1))->required();
    CLI::App* retryJob = job->add_subcommand(
        "retry",
        "Queue a refused or unconfirmed job again for one more attempt (its earlier attempts stay); refused " "for any other state and for a wake-up whose time is past");
    retryJob->add_option("ID", changedJob, "The job's id")->transform(WholeNumber(1))->required();

    // show
    CLI::App* show = app.add_subcommand("show", "Show what is stored");
    show->require_subcommand(1);
    bool json = false;
    std::string since;
    int64_t jobId = 0;
    ShowFilter filter;
    std::string shown;
    // Kept apart from the table below: "show job" takes one id and has its own command function,
    // while "show jobs" is a listing like the others.
    CLI::App* showJob = show->add_subcommand("job", "One job, its outcome and its attempts");
    showJob->add_option("ID", jobId, "The job's id")->transform(WholeNumber(1))->required();
    showJob->add_flag("--json", json, "As JSON");
    // The first column is more than a label: the same text goes to ShowHasRoom, ShowHasState and
    // ShowCommand, so a row added here needs a name they know. --json, --since and --limit then
    // come with it.
    static const char* const kShows[][2] = {{"charges", "Call charges"},
                                            {"status", "Room status reports"},
                                            {"wakeups", "Wake-up events"},
                                            {"jobs", "Jobs and their states"},
                                            {"messages", "Staff messages"},
                                            {"link", "Link and alarm events"},
                                            {"quarantine", "Records refused for their content, kept whole"}};
    for (const auto& s : kShows) {
        CLI::App* sub = show->add_subcommand(s[0], s[1]);
        sub->add_flag("--json", json, "As a JSON array of objects");
        sub->add_option("--since", since, "Only from this local date or date-time on (YYYY-MM-DD[ HH:MM[:SS]])");
        // filter is shared by every listing, which is harmless as one listing at most is parsed
        // per run.
        sub->add_option("--limit", filter.Limit, "Only the newest N rows, still oldest first (as tail shows them)")
            ->type_name("N")
            ->transform(WholeNumber(1));
        // Copied so that the callback below can own the name by value after this turn of the loop
        // has ended.
        const std::string name = s[0];
        // The option is declared just for listings that have rooms; on another listing --room is
        // an unknown option and gets a usage error instead of being silently ignored.
        if (ShowHasRoom(name))
            sub->add_option("--room", filter.Room, "Only this room's rows")
                ->type_name("ROOM")
                ->check(CLI::Validator(
                    [](std::string& text) { return text.empty() ? "an empty room names no room" : std::string(); }, "",
                    "Room"));
        // Declared on the same principle as --room, and a misspelt state is refused rather than
        // answered with an empty listing.
        if (ShowHasState(name))
            sub->add_option("--state", filter.State, "Only the jobs in this state")
                ->type_name("pending|confirmed|refused|unconfirmed|cancelled")
                ->check(CLI::Validator(
                    [](std::string& text) {
                        const std::string no =
                            "' is no job state: pending, confirmed, refused, unconfirmed or cancelled";
                        return IsJobState(text) ? std::string() : "'" + text + no;
                    },
                    "", "JobState"));
        sub->callback([&shown, name] { shown = name; });
    }

    // export
    CLI::App* exportCmd = app.add_subcommand("export", "Export records for billing");
    exportCmd->require_subcommand(1);
    ExportArguments exported;
    CLI::App* exportCharges = exportCmd->add_subcommand(
        "charges",
        "Call charges as CSV (RFC 4180, UTF-8, a header row, '.' as the decimal mark), the charge's id in the "
        "first column. A billing job uses --unexported: every charge no export has taken yet, whatever its date, "
        "as a new numbered batch that is recorded only once the file is written and synced, so no charge is "
        "missed and a rerun after a failure repeats charges, never skips one (the id tells them apart). --batch N "
        "writes batch N again. --from/--to writes the charges that started in a range of days, for a report: "
        "calls keep arriving after midnight, and a range written twice repeats its charges");
    // The parser does not settle which of the forms may be combined; all the fields go to
    // ExportCommand together.
    exportCharges->add_flag("--unexported", exported.Unexported,
                            "Every charge not yet in a batch, as a new batch (the form for billing)");
    exportCharges->add_option("--batch", exported.Batch, "Write batch N again (its charges, by id)")
        ->type_name("N")
        ->check(WholeNumber(1));
    // Both days are kept as text here and handed on unparsed.
    exportCharges->add_option("--from", exported.From, "The first day of the range, YYYY-MM-DD");
    exportCharges->add_option("--to", exported.To, "The last day of the range, YYYY-MM-DD");
    exportCharges
        ->add_option("--output", exported.Output,
                     "Write to this file instead of standard output (a new file, or a regular file it replaces)")
        ->check(NonEmptyPath());

    // health
    CLI::App* health = app.add_subcommand(
        "health",
        "Check the run as a monitoring plugin (Nagios, Icinga): one line naming every condition that holds, and " "the exit 0 OK; 1 WARNING (the link's alarm raised, a job pending longer than --max-pending, nothing " "from the PBX for --max-silence, less free on the database's or the trace directory's file system than " "the smaller of 50 MB and 5%, records in quarantine); 2 CRITICAL (no run holds the database, the run's " "heartbeat older than 90 s, the link down); 3 UNKNOWN (the database cannot be read: permission, " "missing, not ours, another schema)");
    HealthOptions healthOptions;
    // Held as text so that the defaults take the same way through ParseDuration as a value from
    // the command line, and so that the help shows "5m" and "10m" rather than seconds.
    std::string maxPending = "5m", maxSilence = "10m";
    health
        ->add_option("--max-pending", maxPending,
                     "Warn when the oldest pending job is older: seconds, or with s, m or h")
        ->type_name("DURATION")
        ->capture_default_str();
    health
        ->add_option("--max-silence", maxSilence,
                     "Warn when nothing came from the PBX for this long: seconds, or with s, m or h")
        ->type_name("DURATION")
        ->capture_default_str();

    // backup
    std::string backupFile;
    // The output goes beside FILE first because a rename replaces the old backup in one step, so a
    // copy that fails midway does not cost the previous one.
    CLI::App* backup = app.add_subcommand(
        "backup",
        "Copy the database into FILE, whole and consistent while run runs (SQLite's online backup; a plain copy " "of the file misses what is still in its -wal file); written beside FILE and renamed over it");
    backup->add_option("FILE", backupFile, "The backup: a new file, or a regular file it replaces")
        ->required()
        ->check(NonEmptyPath());

    // prune
    CLI::App* prune = app.add_subcommand(
        "prune",
        "Remove staff messages, link events, room status, wake-up events and finished jobs (with their attempts) " "older than a day; never a pending job");
    std::string before;
    bool pruneCharges = false;
    // Required, so there is no built-in cut-off: a bare "prune" is a usage error and removes
    // nothing.
    prune->add_option("--before", before, "Remove what is older than this local day, YYYY-MM-DD; today at the latest")
        ->required();
    // Off unless given, so an ordinary prune asks PruneCommand to leave the charges alone.
    prune->add_flag(
        "--charges", pruneCharges,
        "Also remove the call charges that started before the day and that every consumer in use has " "taken: export charges --unexported (in a batch) once any batch exists, the PMS (posted) once " "any charge was marked posted; none while no consumer was ever used");

    // prune-traces
    PruneTracesArguments traces;
    CLI::App* pruneTraces = app.add_subcommand(
        "prune-traces",
        "Remove the oldest trace files (YYYYMMDD-NAME-NUMBER.trace) beyond --keep-days and --keep-bytes; never " "today's, and nothing else in the directory. Prints what it removed");
    pruneTraces
        ->add_option(
            "--dir", traces.Directory,
            "The trace directory (default: run's without --trace-dir: PBXLINK_TRACE_DIR when set and not empty, else "
            "/var/log/pbxlink for an installed pbxhost, the directory that holds the pbxhost executable when run from "
            "the build tree)")
        ->type_name("DIR");
    // each runs when the option receives a value, and here it records that fact. 0 is a meaningful
    // number of days (all but today's files go), so the number alone could not tell "--keep-days
    // 0" from no --keep-days at all.
    pruneTraces
        ->add_option("--keep-days", traces.KeepDays,
                     "Remove the files of days more than N days before today (0: all but today's)")
        ->type_name("N")
        ->each([&traces](const std::string&) { traces.HasKeepDays = true; });
    // Noted as given in the same way, which lets PruneTracesCommand tell one limit, the other or
    // both apart.
    pruneTraces
        ->add_option(
            "--keep-bytes", traces.KeepBytes,
            "Keep at most SIZE bytes, counted from the newest file (today's always stays); SIZE is a byte " "count, or one with K, M or G (1024, 1024^2, 1024^3)")
        ->type_name("SIZE")
        ->each([&traces](const std::string&) { traces.HasKeepBytes = true; });

    // token
    CLI::App* token = app.add_subcommand(
        "token",
        "Manage the HTTP API's bearer tokens: a request carries one as 'Authorization: Bearer TOKEN'; only " "its SHA-256 is stored");
    token->require_subcommand(1);
    // tokenName serves both add and revoke, of which at most one is parsed.
    std::string tokenName, tokenScope;
    bool tokenJson = false;
    CLI::App* tokenAdd = token->add_subcommand(
        "add",
        "Make a new token and print it once, alone on standard output (it cannot be shown again); creates the " "database when missing");
    tokenAdd->add_option("NAME", tokenName, "The token's name: 1 to 64 letters, digits, '.', '_' or '-'")->required();
    // Required and without a default, so whoever makes a token has to state what it may do.
    tokenAdd
        ->add_option("--scope", tokenScope,
                     "read: every GET (status, jobs, charges, rooms, events, metrics); write: also what changes " "something (queue or cancel a job, mark a charge posted, move a room)")
        ->type_name("read|write")
        ->check(CLI::IsMember({"read", "write"}))
        ->required();
    CLI::App* tokenList =
        token->add_subcommand("list", "The tokens' names, scopes, creation and last use (never a token or its hash)");
    tokenList->add_flag("--json", tokenJson, "As a JSON array of objects");
    CLI::App* tokenRevoke =
        token->add_subcommand("revoke", "Remove a token: requests that carry it are refused from now on");
    tokenRevoke->add_option("NAME", tokenName, "The token's name")->required();

    // CLI11 reports by exception, and it throws for --help and --help-all as well as for mistakes.
    // Everything that opens or writes something comes after this block, so a wrong line has no
    // effect.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Exit code 0 marks a request for help, which app.exit prints. Real errors skip app.exit,
        // because it would return CLI11's own exit codes and print in its own form; Complain gives
        // the one line and the usage status instead.
        if (e.get_exit_code() == 0) return app.exit(e);
        return Complain(kUsage, std::string(e.what()) + " (see --help)");
    }

    // The one command that leaves the database alone.
    if (pruneTraces->parsed()) return PruneTracesCommand(traces);
    // Health tells its own faults, UNKNOWN, with its own words.
    if (health->parsed()) {
        // The durations are parsed here and not in a validator, so this check runs only for
        // health, and a bad one is a usage error before the database is touched.
        if (!ParseDuration(maxPending, &healthOptions.MaxPendingSeconds))
            return Complain(kUsage,
                            "--max-pending '" + maxPending + "' is not a duration (seconds, or with s, m or h)");
        if (!ParseDuration(maxSilence, &healthOptions.MaxSilenceSeconds))
            return Complain(kUsage,
                            "--max-silence '" + maxSilence + "' is not a duration (seconds, or with s, m or h)");
        // The path goes on without the IsDatabaseFile test below: a missing or foreign file has to
        // come out as the plugin's UNKNOWN, not as kFailed.
        healthOptions.Database = db;
        return HealthCommand(healthOptions);
    }
    // Before any other command opens the database.
    std::string why;
    // The commands dispatched below all sit behind this gate; a new one that opens the database
    // belongs after it.
    if (!IsDatabaseFile(db, &why)) return Complain(kFailed, why);

    if (run->parsed()) return RunCommand(db, args, options);
    // cancel and retry must be tested before job: a parsed subcommand's parent counts as parsed
    // too, so with job first "job cancel 5" would reach EnqueueCommand with chosen still at
    // CheckIn and an empty room.
    if (cancelJob->parsed()) return CancelCommand(db, changedJob);
    if (retryJob->parsed()) return RetryCommand(db, changedJob);
    if (job->parsed()) return EnqueueCommand(db, chosen, room, date, time);
    // Before show for the same reason; otherwise "show job 5" would go to ShowCommand with an
    // empty listing name.
    if (showJob->parsed()) return ShowJobCommand(db, jobId, json);
    if (show->parsed()) return ShowCommand(db, ShowArguments{shown, since, filter, json});
    // Testing the inner command is enough here, as export requires a subcommand and charges is the
    // one it has; the token commands below are likewise tested by their inner names.
    if (exportCharges->parsed()) return ExportCommand(db, exported);
    if (prune->parsed()) return PruneCommand(db, before, pruneCharges);
    if (backup->parsed()) return BackupCommand(db, backupFile);
    if (tokenAdd->parsed()) return TokenAddCommand(db, tokenName, tokenScope);
    if (tokenList->parsed()) return TokenListCommand(db, tokenJson);
    if (tokenRevoke->parsed()) return TokenRevokeCommand(db, tokenName);
    // The require_subcommand calls already refuse a line without a command, so this answers for a
    // subcommand that is declared above but has no dispatch line.
    return Complain(kUsage, "no command (see --help)");
}

}  // namespace
}  // namespace pbxhost

// main has to stand in the global namespace; it can reach Main, although that is in an unnamed
// namespace, because both are in the same translation unit.
int main(int argc, char** argv) { return pbxhost::Main(argc, argv); }
