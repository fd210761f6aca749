// options.h: pbxsim's command line and scenario file.
//
// What it guarantees: ParseCommandLine either fills a complete Options or
// says why not in one line; a scenario file is a JSON object whose keys are
// the long option names (without the dashes) and whose values are what the
// option takes, and the command line wins over it.
#ifndef PBXSIM_OPTIONS_H
#define PBXSIM_OPTIONS_H

#include <string>
#include <vector>

#include "simulator.h"

namespace pbxsim {

enum class LinkMode { Listen, Connect, Pty };

struct Options {
    LinkMode Mode = LinkMode::Listen;
    std::string Host;  // the address to listen on, or the host to connect to
    int Port = 0;
    std::string LogPath;
    double DurationSeconds = 0;  // 0: until SIGINT or SIGTERM
    SimOptions Sim;
};

enum class ParseOutcome { Run, Exit };

struct ParseResult {
    ParseOutcome Outcome = ParseOutcome::Run;
    int ExitCode = 0;
    std::string Output;  // help text (stdout) or the one error line (stderr)
};

// Parses argv into options. Outcome Exit: print Output (to stdout when
// ExitCode is 0, else to stderr) and exit with ExitCode.
ParseResult ParseCommandLine(int argc, const char* const* argv, Options& options);

// "101,102" and "101-105" into a list of rooms; false with why on a bad
// range or a room the driver would refuse to send.
bool ExpandRooms(const std::vector<std::string>& entries, std::vector<std::string>& rooms, std::string& why);

// "ADDR:PORT" by the rule pbxhost takes it with (checks.h: "[::1]:0" for
// IPv6).
bool SplitHostPort(const std::string& text, std::string& host, int& port);

}  // namespace pbxsim

#endif
