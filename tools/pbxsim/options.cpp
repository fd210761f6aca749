// options.cpp: the command line, with CLI11, and the JSON scenario file.
//
// What it guarantees: see options.h. Probabilities outside 0..1, negative
// times, a number that is not finite (nan, inf) or too large to count in
// milliseconds, and a missing or doubled link choice are refused before
// anything runs.
#include "options.h"

#include <cmath>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "../common/checks.h"

namespace pbxsim {

namespace {

// Reads a scenario: {"charge-every": 0.5, "rooms": ["101", "102"], ...}.
class JsonScenario : public CLI::Config {
public:
    // CLI::Config declares a writer as well as a reader. Only reading matters here, so an empty
    // JSON object stands in for a dump of the options.
    std::string to_config(const CLI::App*, bool, bool, std::string) const override { return "{}\n"; }

    // Turns each top-level key into one ConfigItem whose inputs are plain strings, so CLI11
    // converts and checks them as it does words from the command line. {"charge-every": 0.5,
    // "rooms": ["101", "102"]} gives the item charge-every with the input "0.5" and the item rooms
    // with the inputs "101" and "102". Errors leave as CLI::FileError, a ParseError, which
    // ParseCommandLine turns into one line and exit code 2.
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        nlohmann::json scenario;
        try {
            input >> scenario;
        } catch (const nlohmann::json::exception& e) {
            throw CLI::FileError(std::string("scenario file is not JSON: ") + e.what());
        }
        // A lone array, number or string is valid JSON too, but has no option names to offer, so
        // it is refused before items() walks it.
        if (!scenario.is_object()) throw CLI::FileError("scenario file must hold one JSON object");
        std::vector<CLI::ConfigItem> items;
        for (const auto& [key, value] : scenario.items()) {
            CLI::ConfigItem item;
            item.name = key;
            if (value.is_array()) {
                for (const auto& element : value) item.inputs.push_back(Text(key, element));
            } else {
                item.inputs.push_back(Text(key, value));
            }
            items.push_back(std::move(item));
        }
        return items;
    }

private:
    // Gives a scalar the spelling it would have on the command line: 0.5 becomes "0.5" and true
    // becomes "true", which a flag such as pty takes. A null, an object or an array inside an
    // array ends in the error below, with the key named so that the user can find it.
    static std::string Text(const std::string& key, const nlohmann::json& value) {
        if (value.is_string()) return value.get<std::string>();
        if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
        if (value.is_number()) return value.dump();
        throw CLI::FileError("scenario key \"" + key + "\" has a value that is no string, number or boolean");
    }
};

// The most any time option takes, seconds or milliseconds: about 31 years
// of seconds, far inside what a count of milliseconds holds.
constexpr double kLongestTime = 1e9;

// A finite number from `least` to `most` (`least` itself only when
// `withLeast`). CLI11's own range checks let NaN through, as every
// comparison with it is false, and infinity through an open end.
CLI::Validator FiniteRange(double least, double most, bool withLeast = true) {
    // The wording of the range is built once, here, and shared by the error messages:
    // FiniteRange(0.0, 1.0) answers "1.5" with "'1.5' is not a finite number from 0 to 1".
    std::ostringstream range;
    range << (withLeast ? "from " : "above ") << least << " to " << most;
    // The validator outlives this call, so the lambda holds its limits and text by value. CLI11
    // takes an empty return as accepted and anything else as the error message.
    return CLI::Validator(
        [least, most, withLeast, range = range.str()](std::string& text) -> std::string {
            double value = 0;
            // The order matters: text that is no number stops at the cast, and NaN stops at
            // isfinite before the comparisons, which would all be false for it and let it through.
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
                (withLeast ? value < least : value <= least) || value > most)
                return "'" + text + "' is not a finite number " + range;
            return std::string();
        },
        "", "FiniteRange");
}

// Rounds to the nearest millisecond: 0.25 gives 250 and 0.0004 gives 0. The argument must already
// have passed a range check; kLongestTime gives 1e12, which fits easily in 64 bits.
int64_t Ms(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000.0)); }

}  // namespace

// Parses into a 16-bit number first, so port changes only on success and stays within 0 to 65535.
// Port 0 passes here, as --listen allows it; the caller refuses it for --connect.
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    uint16_t number = 0;
    if (!pbxtools::ParseHostPort(text, &host, &number)) return false;
    port = number;
    return true;
}

// Appends to rooms without clearing it and stops at the first bad entry, so after a failure rooms
// may already hold the entries before it. {"7", "101-103"} adds 7, 101, 102 and 103.
bool ExpandRooms(const std::vector<std::string>& entries, std::vector<std::string>& rooms, std::string& why) {
    for (const std::string& entry : entries) {
        const size_t dash = entry.find('-');
        // Only digits and dashes, with a digit or more before the first dash, make a range. "A-12"
        // and "-5" therefore count as room names, while "1-2-3" goes on as a range and is refused
        // below for its second dash.
        const bool range =
            dash != std::string::npos && dash > 0 && entry.find_first_not_of("0123456789-") == std::string::npos;
        if (!range) {
            std::string ignored;
            // The reason IsValidRoom gives is dropped in favour of a message that quotes the
            // entry, so the user sees which item of a long list is wrong.
            if (!pbxtools::IsValidRoom(entry, &ignored)) {
                why = "room \"" + entry + "\" is not 1 to 63 printable characters without '\"', '<' or '&'";
                return false;
            }
            rooms.push_back(entry);
            continue;
        }
        const std::string a = entry.substr(0, dash), b = entry.substr(dash + 1);
        // At most nine digits a side keeps std::stol from throwing, even where long has 32 bits:
        // 999999999 is still below 2147483647.
        if (b.empty() || b.find('-') != std::string::npos || a.size() > 9 || b.size() > 9) {
            why = "room range \"" + entry + "\" is not FIRST-LAST";
            return false;
        }
        const long first = std::stol(a), last = std::stol(b);
        // Both ends belong to the range, so a difference of 10000 is 10001 rooms: 1-10001 passes
        // and 1-10002 does not. 101-101 is a range of one room. The cap keeps a typing slip from
        // filling the memory with rooms.
        if (last < first || last - first > 10000) {
            why = "room range \"" + entry + "\" is empty or longer than 10001 rooms";
            return false;
        }
        for (long r = first; r <= last; ++r) rooms.push_back(std::to_string(r));
    }
    return true;
}

// Works in three steps: declare the options, let CLI11 parse argv and the scenario, then check the
// rules that span several options and convert the times. Some options write straight into the
// caller's structure, so after Outcome Exit it may be partly changed and must not be used.
ParseResult ParseCommandLine(int argc, const char* const* argv, Options& options) {
    CLI::App app{
        "pbxsim: a PBX simulator for the pbxlink driver. It speaks the driver's wire protocol over TCP or a\n"
        "pseudo-terminal, answers the driver's jobs, keeps each room's state and generates call charges,\n"
        "room status, wake-up results and keep-alives, with faults on demand. Every packet goes to a JSON\n"
        "Lines log (--log) so that tests can reconcile both sides. SIGINT or SIGTERM stops it cleanly.",
        "pbxsim"};
    // Must be set before parse runs, as CLI11 reads the --scenario file through this object
    // instead of its own reader.
    app.config_formatter(std::make_shared<JsonScenario>());
    // A key that names no option is an error, so a misspelt scenario key cannot pass unnoticed.
    app.allow_config_extras(false);

    SimOptions& sim = options.Sim;
    FaultOptions& f = sim.Faults;
    TrafficOptions& t = sim.Traffic;
    std::string listen, connect;
    bool pty = false, noResend = false;
    // The command line speaks seconds and SimOptions milliseconds. The locals start from the
    // defaults in SimOptions, so the help shows them and an option not given converts back to what
    // it was: 1500 ms becomes 1.5 and then 1500 again.
    double recordTimeout = sim.RecordTimeoutMs / 1000.0, dropWindow = sim.DropWindowMs / 1000.0;
    double chargeEvery = t.ChargeEveryMs / 1000.0, statusEvery = t.StatusEveryMs / 1000.0,
           keepAliveEvery = t.KeepAliveEveryMs / 1000.0;
    // These start at 0, which the checks after parsing read as not asked for.
    double dropEvery = 0, silenceEvery = 0, silenceFor = 0;
    // These two are milliseconds on the command line as well, so they are only rounded later and
    // do not go through Ms.
    double delayMs = 0, splitPauseMs = static_cast<double>(f.SplitPauseMs);
    std::vector<std::string> rooms, checkedIn;
    const auto probability = FiniteRange(0.0, 1.0);
    const auto nonNegative = FiniteRange(0.0, kLongestTime);

    const std::string link = "Link (exactly one)";
    auto* listenOpt =
        app.add_option(
               "--listen", listen,
               "Listen on ADDR:PORT for the host to connect (port 0 picks a free one; " "prints 'listening ADDR:PORT')")
            ->type_name("ADDR:PORT")
            ->group(link);
    auto* connectOpt =
        app.add_option("--connect", connect, "Connect to a host listening on HOST:PORT (retried until it answers)")
            ->type_name("HOST:PORT")
            ->group(link);
    auto* ptyOpt =
        app.add_flag("--pty", pty, "Open a pseudo-terminal and print 'pty PATH' for a serial host")->group(link);
    // CLI11 makes an exclusion hold both ways, so these three pairs cover every combination of two
    // links. Giving no link at all is caught by the count after parsing.
    listenOpt->excludes(connectOpt)->excludes(ptyOpt);
    connectOpt->excludes(ptyOpt);

    const std::string run = "Run";
    app.set_config(
           "--scenario", "",
           "A JSON object of option values, keys being the long option names without dashes; " "options on the command line win")
        ->type_name("FILE")
        ->group(run);
    app.add_option("--log", options.LogPath, "Write the JSON Lines log of every packet to FILE")
        ->type_name("FILE")
        ->group(run);
    app.add_option("--seed", sim.Seed, "Seed of every random choice; the same seed repeats a run")
        ->capture_default_str()
        ->type_name("N")
        ->group(run);
    // Stays in seconds: unlike the other times given in seconds, it is not converted to
    // milliseconds below.
    app.add_option("--duration", options.DurationSeconds, "Stop by itself after SECONDS (0: run until stopped)")
        ->check(nonNegative)
        ->capture_default_str()
        ->type_name("SECONDS")
        ->group(run);
    // The flag is negative while the setting is positive, so it is parsed into a local and
    // inverted once parsing has succeeded.
    app.add_flag("--no-resend", noResend, "Do not send records again that the driver did not acknowledge")->group(run);
    app.add_option("--window", sim.Window, "Records on the wire waiting for the driver's answer, at most")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str()
        ->type_name("N")
        ->group(run);
    // 0 is refused here, since Tick would then count a record as late as soon as it was written.
    app.add_option("--record-timeout", recordTimeout,
                   "SECONDS after which an unanswered record counts as lost and is sent again")
        ->check(FiniteRange(0.0, kLongestTime, false))
        ->capture_default_str()
        ->type_name("SECONDS")
        ->group(run);
    app.add_option(
           "--drop-window", dropWindow,
           "SECONDS after an answer went out during which a dropped connection may have " "kept it from the driver")
        ->check(nonNegative)
        ->capture_default_str()
        ->type_name("SECONDS")
        ->group(run);

    const std::string traffic = "Traffic";
    app.add_option("--charge-every", chargeEvery,
                   "SECONDS between calls from checked-in rooms with an outside line (0: none)")
        ->check(nonNegative)
        ->capture_default_str()
        ->type_name("SECONDS")
        ->group(traffic);
    app.add_option("--status-every", statusEvery, "SECONDS between room status reports (0: none)")
        ->check(nonNegative)
        ->capture_default_str()
        ->type_name("SECONDS")
        ->group(traffic);
    app.add_option("--keepalive-every", keepAliveEvery, "SECONDS between the PBX's own keep-alives (0: none)")
        ->check(nonNegative)
        ->capture_default_str()
        ->type_name("SECONDS")
        ->group(traffic);
    // Entries are kept as text here and expanded by ExpandRooms after parsing: 101,105-107 arrives
    // as "101" and "105-107".
    app.add_option("--rooms", rooms, "Rooms the PBX knows from the start: 101,102 or 101-120")
        ->delimiter(',')
        ->type_name("LIST")
        ->group(traffic);
    // These rooms need not be in --rooms as well, because the simulator creates a room the first
    // time it is named.
    app.add_option("--checked-in", checkedIn, "Rooms checked in from the start, as --rooms")
        ->delimiter(',')
        ->type_name("LIST")
        ->group(traffic);
    app.add_option("--room-statuses", t.RoomStatuses, "Status values a room status report picks from")
        ->delimiter(',')
        ->capture_default_str()
        ->type_name("LIST")
        ->group(traffic);
    app.add_option("--employers", t.Employers, "Employer values a room status report picks from")
        ->delimiter(',')
        ->capture_default_str()
        ->type_name("LIST")
        ->group(traffic);
    app.add_option("--wakeup-status", t.WakeUpStatus, "Status of the wake-up report sent at each wake-up time")
        ->capture_default_str()
        ->type_name("TEXT")
        ->group(traffic);

    const std::string faults = "Faults";
    app.add_option("--lose-ack", f.LoseAck, "Probability that the answer to a driver's packet is never sent")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--error-ack", f.ErrorAck,
                   "Probability that the answer is Success FALSE with --error-code and --error-msg")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--error-code", f.ErrorCode, "ErrorCode of an error answer")
        ->capture_default_str()
        ->type_name("N")
        ->group(faults);
    app.add_option("--error-msg", f.ErrorMsg, "ErrorMsg of an error answer")
        ->capture_default_str()
        ->type_name("TEXT")
        ->group(faults);
    app.add_option("--delay", delayMs, "MILLISECONDS an answer waits before it goes out")
        ->check(nonNegative)
        ->type_name("MS")
        ->group(faults);
    // Whether this option was given matters, not only its value: see the use of app.count below.
    app.add_option("--delay-probability", f.DelayProbability,
                   "Probability that an answer is delayed (1 when --delay is given)")
        ->check(probability)
        ->type_name("P")
        ->group(faults);
    app.add_option("--split", f.Split, "Probability that a frame goes out in 2 to 4 pieces")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--split-pause", splitPauseMs, "MILLISECONDS between the pieces of a split frame")
        ->check(nonNegative)
        ->capture_default_str()
        ->type_name("MS")
        ->group(faults);
    // An upper limit only: a frame also holds no more records than the window has room for and the
    // buffer has waiting.
    app.add_option("--batch", f.Batch, "Records in one frame, at most")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str()
        ->type_name("N")
        ->group(faults);
    app.add_option("--noise-outside", f.NoiseOutside, "Probability of noise bytes before a frame")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--noise-between", f.NoiseBetween, "Probability of noise inside a frame, between its packets")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--noise-inside", f.NoiseInside, "Probability of noise inside a record (logged as damaged)")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--sequence-gap", f.SequenceGap, "Probability that a record's sequence number skips 1 to 5 numbers")
        ->check(probability)
        ->capture_default_str()
        ->type_name("P")
        ->group(faults);
    app.add_option("--drop-every", dropEvery, "Close the connection SECONDS after it opened, every time (TCP only)")
        ->check(nonNegative)
        ->type_name("SECONDS")
        ->group(faults);
    app.add_option("--silence-every", silenceEvery, "Fall silent every SECONDS (with --silence-for)")
        ->check(nonNegative)
        ->type_name("SECONDS")
        ->group(faults);
    app.add_option("--silence-for", silenceFor, "Send nothing at all for SECONDS, answers included")
        ->check(nonNegative)
        ->type_name("SECONDS")
        ->group(faults);

    ParseResult result;
    // The help requests are subclasses of CLI::ParseError, so their handlers must stand before the
    // general one, or --help would end as an error with code 2. They leave ExitCode at 0, which
    // sends the text to stdout.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        result.Outcome = ParseOutcome::Exit;
        result.Output = app.help();
        return result;
    } catch (const CLI::CallForAllHelp&) {
        result.Outcome = ParseOutcome::Exit;
        result.Output = app.help("", CLI::AppFormatMode::All);
        return result;
    } catch (const CLI::ParseError& e) {
        result.Outcome = ParseOutcome::Exit;
        result.ExitCode = 2;
        std::string what = e.what();
        // CLI11 speaks of INI files whatever the format.
        const std::string ini = "INI was not able to parse ";
        // rfind with position 0 tests for a prefix only. "INI was not able to parse foo" becomes
        // "the scenario file has a key that is no option: foo".
        if (what.rfind(ini, 0) == 0) what = "the scenario file has a key that is no option: " + what.substr(ini.size());
        result.Output = "pbxsim: " + what;
        return result;
    }

    // Gives the checks below the same shape of result as a parse error: code 2 and one line that
    // starts with the program's name.
    auto fail = [&](const std::string& why) {
        result.Outcome = ParseOutcome::Exit;
        result.ExitCode = 2;
        result.Output = "pbxsim: " + why;
        return result;
    };
    // Two links were refused while parsing, so what this count mainly catches is a command line
    // and scenario that name none.
    const int chosen = (listen.empty() ? 0 : 1) + (connect.empty() ? 0 : 1) + (pty ? 1 : 0);
    if (chosen != 1) return fail("give exactly one of --listen ADDR:PORT, --connect HOST:PORT or --pty");
    if (!listen.empty()) {
        options.Mode = LinkMode::Listen;
        if (!SplitHostPort(listen, options.Host, options.Port))
            return fail("--listen wants ADDR:PORT, got \"" + listen + "\"");
    } else if (!connect.empty()) {
        options.Mode = LinkMode::Connect;
        // Port 0 means "pick a free one" when listening but is no port to connect to, hence the
        // extra test that --listen lacks.
        if (!SplitHostPort(connect, options.Host, options.Port) || options.Port == 0)
            return fail("--connect wants HOST:PORT with a port from 1 to 65535, got \"" + connect + "\"");
    } else {
        options.Mode = LinkMode::Pty;
        if (dropEvery > 0)
            return fail("--drop-every needs a TCP link: a pseudo-terminal cannot be dropped and reopened");
    }
    // True when exactly one of the two is above 0. A period of 60 without a length gives true !=
    // false and is refused; leaving both out passes.
    if ((silenceEvery > 0) != (silenceFor > 0)) return fail("--silence-every and --silence-for go together");
    // A silence as long as its period, say 60 seconds every 60, would leave no time to speak.
    if (silenceEvery > 0 && silenceFor >= silenceEvery)
        return fail("--silence-for must be shorter than --silence-every");
    std::string why;
    if (!ExpandRooms(rooms, t.Rooms, why) || !ExpandRooms(checkedIn, t.CheckedIn, why)) return fail(why);
    // Both texts are put into packets as item values, in error answers and wake-up reports.
    // Checking them here reports the mistake at the start, not when the first such packet is due.
    for (const std::string& value : {f.ErrorMsg, t.WakeUpStatus})
        if (value.find_first_of("\"<&") != std::string::npos)
            return fail("texts sent on the wire may not hold '\"', '<' or '&'");

    // From here on nothing can fail: the values have passed their checks, so the locals are
    // converted and stored together.
    sim.Resend = !noResend;
    sim.RecordTimeoutMs = Ms(recordTimeout);
    sim.DropWindowMs = Ms(dropWindow);
    t.ChargeEveryMs = Ms(chargeEvery);
    t.StatusEveryMs = Ms(statusEvery);
    t.KeepAliveEveryMs = Ms(keepAliveEvery);
    f.DelayMs = static_cast<int64_t>(std::llround(delayMs));
    // A delay alone means every answer is delayed. The test asks whether the probability was
    // given, not what it is, so an explicit 0 beside --delay stays 0.
    if (f.DelayMs > 0 && app.count("--delay-probability") == 0) f.DelayProbability = 1;
    f.SplitPauseMs = static_cast<int64_t>(std::llround(splitPauseMs));
    f.DropEveryMs = Ms(dropEvery);
    f.SilenceEveryMs = Ms(silenceEvery);
    f.SilenceForMs = Ms(silenceFor);
    return result;
}

}  // namespace pbxsim
