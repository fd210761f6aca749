// The command line and the scenario file.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pbxsim {
namespace {

// Runs argument lists through ParseCommandLine and checks the outcome, the exit code, the message
// and the values left in Options. Parse puts the program name in front and hands over a C-style
// argv whose pointers borrow from its own copy of the strings. The tests cover refused input,
// accepted range ends, unit conversion and scenario files. The scenario tests write JSON into the
// test temp directory, name it with --scenario and remove it afterwards.
ParseResult Parse(std::vector<std::string> args, Options& o) {
    args.insert(args.begin(), "pbxsim");
    std::vector<const char*> argv;
    // The name has to be inserted before this loop: inserting later could move the strings and
    // leave the pointers dangling. No null pointer ends the array, so the count passed along is
    // its only bound.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(CommandLine, BadInputGetsOneLineAndAnExitCode) {
    // Each row breaks a rule of its own: no link chosen, two links at once, no port, a port above
    // 65535, port 0 for a connection, a silence as long as its interval, a range running
    // backwards, and so on.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--listen", "127.0.0.1:0", "--pty"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--connect", "localhost:0"},
        {"--pty", "--drop-every", "5"},
        {"--listen", "127.0.0.1:0", "--lose-ack", "1.5"},
        {"--listen", "127.0.0.1:0", "--silence-for", "3"},
        {"--listen", "127.0.0.1:0", "--silence-every", "3", "--silence-for", "3"},
        {"--listen", "127.0.0.1:0", "--rooms", "105-101"},
        {"--listen", "127.0.0.1:0", "--rooms", "a<b"},
        {"--listen", "127.0.0.1:0", "--error-msg", "say \"no\""},
        {"--listen", "127.0.0.1:0", "--bogus"},
    };
    for (const auto& args : bad) {
        // The empty row has no last element, and calling back() on it would be undefined.
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        Options o;
        const ParseResult r = Parse(args, o);
        EXPECT_EQ(r.Outcome, ParseOutcome::Exit);
        EXPECT_NE(r.ExitCode, 0);
        // Searching backwards from position 0 can only match at the start, so this is a "starts
        // with" test.
        EXPECT_EQ(r.Output.rfind("pbxsim: ", 0), 0u) << r.Output;
        EXPECT_EQ(r.Output.find('\n'), std::string::npos) << r.Output;
    }
}

// Every option that takes a number of seconds, milliseconds or a
// probability refuses what is not a finite number in its range, on the
// command line and in a scenario file alike.
TEST(CommandLine, TimesAndProbabilitiesMustBeFiniteAndInRange) {
    // The options do not share a unit: --delay takes milliseconds while --drop-every takes
    // seconds. The bad values are chosen to be out of range for either; 1e400 is even beyond the
    // largest double, about 1.8e308.
    const char* const times[] = {"--duration",     "--record-timeout",  "--drop-window", "--charge-every",
                                 "--status-every", "--keepalive-every", "--delay",       "--split-pause",
                                 "--drop-every",   "--silence-every",   "--silence-for"};
    const char* const probabilities[] = {"--lose-ack",      "--error-ack",     "--delay-probability", "--split",
                                         "--noise-outside", "--noise-between", "--noise-inside",      "--sequence-gap"};
    const char* const notFinite[] = {"nan", "NaN", "-nan", "inf", "-inf", "infinity"};
    struct Case {
        std::string Option, Value;
    };
    // The list grows to 175 cases: 11 times with 4 values, 8 probabilities with 2, all 19 options
    // with 6 non-finite spellings, and one zero timeout.
    std::vector<Case> cases;
    for (const char* option : times)
        for (const char* value : {"-1", "-0.001", "1e10", "1e400"}) cases.push_back({option, value});
    for (const char* option : probabilities)
        for (const char* value : {"-0.1", "1.01"}) cases.push_back({option, value});
    // The two arrays differ in length and so in type; copying them into vectors lets one loop walk
    // both.
    for (const auto& list : {std::vector<const char*>(std::begin(times), std::end(times)),
                             std::vector<const char*>(std::begin(probabilities), std::end(probabilities))})
        for (const char* option : list)
            for (const char* value : notFinite) cases.push_back({option, value});
    cases.push_back({"--record-timeout", "0"});  // the wait for an answer must be positive
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Option + " " + c.Value);
        Options o;
        const ParseResult r = Parse({"--listen", "127.0.0.1:0", c.Option, c.Value}, o);
        EXPECT_EQ(r.Outcome, ParseOutcome::Exit);
        EXPECT_EQ(r.ExitCode, 2);
        // A lone --silence-for is refused even with a good value, so the exit code proves little
        // there. The message must open with the option and quote the value, which shows that the
        // value itself was refused.
        EXPECT_EQ(r.Output.rfind("pbxsim: " + c.Option, 0), 0u) << r.Output;
        EXPECT_NE(r.Output.find("'" + c.Value + "'"), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find('\n'), std::string::npos) << r.Output;
    }
    // The scenario file's values meet the same checks.
    const std::string path = testing::TempDir() + "pbxsim_nan_scenario.json";
    {
        // The inner block closes the stream, so the text is on disk before the parser opens the
        // file.
        std::ofstream out(path);
        // JSON has no literal for NaN, so the value can only arrive as a string.
        out << R"({"charge-every": "nan"})";
    }
    Options o;
    const ParseResult r = Parse({"--listen", "127.0.0.1:0", "--scenario", path}, o);
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    EXPECT_NE(r.Output.find("'nan'"), std::string::npos) << r.Output;
    std::remove(path.c_str());
    // The ends of each range are taken.
    Options edges;
    // The largest time, 1e9 seconds, becomes 10^12 milliseconds, which needs a 64-bit field. The
    // timeout of 0.001 seconds becomes exactly one millisecond.
    const ParseResult fine = Parse({"--listen", "127.0.0.1:0", "--duration", "0", "--charge-every", "1e9", "--lose-ack",
                                    "1", "--split", "0", "--record-timeout", "0.001"},
                                   edges);
    ASSERT_EQ(fine.Outcome, ParseOutcome::Run) << fine.Output;
    EXPECT_EQ(edges.Sim.Traffic.ChargeEveryMs, 1000000000000);
    EXPECT_EQ(edges.Sim.RecordTimeoutMs, 1);
}

TEST(CommandLine, HelpExitsZeroWithTheOptions) {
    Options o;
    const ParseResult r = Parse({"--help"}, o);
    // Exit only says that the simulator must not run; the exit code tells help (0) from a refusal.
    EXPECT_EQ(r.Outcome, ParseOutcome::Exit);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Output.find("--listen"), std::string::npos);
    EXPECT_NE(r.Output.find("--noise-inside"), std::string::npos);
}

TEST(CommandLine, SecondsBecomeMillisecondsAndRoomRangesExpand) {
    Options o;
    const ParseResult r = Parse({"--connect", "localhost:4000", "--charge-every", "0.25", "--rooms", "101-103,205",
                                 "--checked-in", "101", "--delay", "40", "--drop-every", "30", "--no-resend"},
                                o);
    ASSERT_EQ(r.Outcome, ParseOutcome::Run) << r.Output;
    EXPECT_EQ(o.Mode, LinkMode::Connect);
    EXPECT_EQ(o.Host, "localhost");
    EXPECT_EQ(o.Port, 4000);
    EXPECT_EQ(o.Sim.Traffic.ChargeEveryMs, 250);
    // A range includes both ends, and the rooms keep the order in which they were written.
    EXPECT_EQ(o.Sim.Traffic.Rooms, (std::vector<std::string>{"101", "102", "103", "205"}));
    EXPECT_EQ(o.Sim.Traffic.CheckedIn, (std::vector<std::string>{"101"}));
    EXPECT_EQ(o.Sim.Faults.DelayMs, 40);
    EXPECT_EQ(o.Sim.Faults.DelayProbability, 1.0);  // --delay alone delays every answer
    EXPECT_EQ(o.Sim.Faults.DropEveryMs, 30000);
    EXPECT_FALSE(o.Sim.Resend);
}

TEST(Scenario, SetsOptionsByTheirLongNamesAndTheCommandLineWins) {
    const std::string path = testing::TempDir() + "pbxsim_scenario.json";
    {
        std::ofstream out(path);
        // Keys are the option names without their dashes. Rooms come as an array instead of a
        // comma list, and a flag without a value is given as true.
        out << R"({"charge-every": 0.5, "status-every": 2, "rooms": ["101", "102"], "lose-ack": 0.1,
                   "no-resend": true, "error-msg": "zauzeto"})";
    }
    Options o;
    const ParseResult r = Parse({"--listen", "127.0.0.1:0", "--scenario", path, "--status-every", "7"}, o);
    ASSERT_EQ(r.Outcome, ParseOutcome::Run) << r.Output;
    EXPECT_EQ(o.Sim.Traffic.ChargeEveryMs, 500);
    EXPECT_EQ(o.Sim.Traffic.StatusEveryMs, 7000);
    EXPECT_EQ(o.Sim.Traffic.Rooms, (std::vector<std::string>{"101", "102"}));
    EXPECT_DOUBLE_EQ(o.Sim.Faults.LoseAck, 0.1);
    EXPECT_FALSE(o.Sim.Resend);
    EXPECT_EQ(o.Sim.Faults.ErrorMsg, "zauzeto");
    std::remove(path.c_str());
}

// pbxsim takes a room and an address by the rule pbxhost takes them with, so
// a room pbxhost queues a job for is one pbxsim can be told of.
TEST(CommandLine, RoomsAndAddressesFollowPbxhostsRule) {
    Options o;
    // Brackets mark off an IPv6 address and are not kept in Host. The hyphen in "A-12 b" does not
    // make a range, and port 0 is accepted when listening.
    ParseResult r = Parse({"--listen", "[::1]:0", "--rooms", "A-12 b,101"}, o);
    ASSERT_EQ(r.Outcome, ParseOutcome::Run) << r.Output;
    EXPECT_EQ(o.Host, "::1");
    EXPECT_EQ(o.Port, 0);
    EXPECT_EQ(o.Sim.Traffic.Rooms, (std::vector<std::string>{"A-12 b", "101"}));
    // Without brackets the last colon could belong to the address or to the port. The other two
    // carry signs that strtol would accept, so the port must be checked as plain digits.
    for (const char* bad : {"::1:5000", "127.0.0.1:-0", "127.0.0.1:+1"}) {
        SCOPED_TRACE(bad);
        Options refused;
        r = Parse({"--listen", bad}, refused);
        EXPECT_EQ(r.Outcome, ParseOutcome::Exit);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_NE(r.Output.find("--listen"), std::string::npos) << r.Output;
    }
}

TEST(Scenario, AnUnknownKeyOrBrokenJsonIsRefusedInOneLine) {
    const std::string path = testing::TempDir() + "pbxsim_bad_scenario.json";
    // A misspelt key, a text cut short, and valid JSON that is an array where an object is needed.
    for (const std::string text : {R"({"charge-evry": 1})", R"({"charge-every": )", R"([1, 2])"}) {
        SCOPED_TRACE(text);
        {
            // Opening the stream truncates the file, so each pass replaces the text of the one
            // before.
            std::ofstream out(path);
            out << text;
        }
        Options o;
        const ParseResult r = Parse({"--listen", "127.0.0.1:0", "--scenario", path}, o);
        EXPECT_EQ(r.Outcome, ParseOutcome::Exit);
        EXPECT_NE(r.ExitCode, 0);
        EXPECT_EQ(r.Output.find('\n'), std::string::npos) << r.Output;
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace pbxsim
