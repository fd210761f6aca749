// command_run.cpp: `run`: the link's options checked, then the driver run.
#include "../common/checks.h"
#include "commands.h"
#include "link.h"
#include "texts.h"

namespace pbxhost {

namespace {

int CheckRun(const RunArguments& args, RunOptions* options) {
    const int links = !args.Connect.empty() + !args.Listen.empty() + !args.Serial.empty();
    if (links != 1) return Complain(kUsage, "run needs exactly one of --connect, --listen and --serial");
    LinkOptions& link = options->Link;
    if (!args.Connect.empty()) {
        link.Kind = LinkOptions::Mode::Connect;
        if (!ParseHostPort(args.Connect, &link.Host, &link.Port) || link.Port == 0)
            return Complain(kUsage, "--connect '" + args.Connect + "' is not HOST:PORT");
    } else if (!args.Listen.empty()) {
        link.Kind = LinkOptions::Mode::Listen;
        if (!ParseHostPort(args.Listen, &link.Host, &link.Port))
            return Complain(kUsage, "--listen '" + args.Listen + "' is not ADDRESS:PORT");
        for (const std::string& a : SplitList(args.Allow, ',')) {
            if (!pbxtools::IsNumericAddress(a)) return Complain(kUsage, "--allow '" + a + "' is not a numeric address");
            link.Allow.push_back(a);
        }
    } else {
        link.Kind = LinkOptions::Mode::Serial;
        link.Device = args.Serial;
        if (!BaudSupported(args.Baud))
            return Complain(kUsage, "--baud " + std::to_string(args.Baud) + " is not a serial speed");
        link.Baud = args.Baud;
        link.Parity = args.Parity[0];
        link.DataBits = args.DataBits;
        link.StopBits = args.StopBits;
    }
    if (!ParseInt32(args.TraceNumber, &options->TraceNumber))
        return Complain(kUsage, "--trace-number '" + args.TraceNumber + "' is not a signed 32-bit number");
    std::string why;
    if (!IsValidTraceName(options->TraceName, options->TraceNumber, &why))
        return Complain(kUsage, "--trace-name '" + options->TraceName + "': " + why);
    options->Show = args.Show == "staff"  ? ShowMode::Staff
                    : args.Show == "none" ? ShowMode::None
                    : args.Show == "all"  ? ShowMode::All
                                          : DefaultShowMode();
    return 0;
}

}  // namespace

int RunCommand(const std::string& db, const RunArguments& args, RunOptions options) {
    const int bad = CheckRun(args, &options);
    if (bad != 0) return bad;
    options.Database = db;
    return RunHost(options);
}

}  // namespace pbxhost
