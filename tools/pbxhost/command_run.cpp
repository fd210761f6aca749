// command_run.cpp: `run`: the link's and the HTTP API's options checked,
// then the driver run, with the API beside it when --http is given.
#include "../common/checks.h"
#include "api/api_context.h"
#include "commands.h"
#include "api/event_feed.h"
#include "api/group_commit.h"
#include "link.h"
#include "api/live_status.h"
#include "api/metrics.h"
#include "api/mover.h"
#include "api/server.h"
#include "texts.h"

#include <malloc.h>

namespace pbxhost {

namespace {

// How long the API's own writes wait for another connection's lock before
// the request is answered 503 with Retry-After.
constexpr int kApiBusyMilliseconds = 2000;
// Read-only connections kept open between requests: one for each of the
// server's threads, since every request with a token reads it; a
// connection opened per request (the schema parsed again each time) cost
// 32 keep-alive clients four fifths of their rate.
constexpr size_t kApiIdleReaders = static_cast<size_t>(api::kServerThreads);

// The HTTP API of one run: its connections, feed, counters, mover and
// server, stopped in the reverse order when dropped.
struct ApiServices {
    std::unique_ptr<api::ReadPool> Reads;
    std::unique_ptr<Store> Writes;
    std::unique_ptr<api::GroupCommit> Commits;
    std::unique_ptr<api::EventFeed> Feed;
    api::Metrics Counters;
    api::ApiContext Context;
    std::unique_ptr<api::Mover> Moves;
    api::ApiServer Server;

    ~ApiServices() {
        Server.Stop();
        if (Moves) Moves->Stop();
        if (Feed) Feed->Stop();
    }
};

std::shared_ptr<void> StartApi(const api::ApiServerOptions& http, const RunServices& run, std::string* error) {
    auto services = std::make_shared<ApiServices>();
    const std::string& database = run.Options.Database;
    services->Reads = std::make_unique<api::ReadPool>(database, kApiIdleReaders);
    // A connection of the API's own: the run's posting callbacks never wait
    // on it.
    services->Writes = Store::Open(database, OpenMode::ExistingOnly, error);
    if (!services->Writes) return nullptr;
    services->Writes->SetBusyTimeout(kApiBusyMilliseconds);
    services->Feed = std::make_unique<api::EventFeed>(services->Reads.get());

    api::ApiContext& context = services->Context;
    context.DatabasePath = AbsolutePath(database);
    context.Reads = services->Reads.get();
    context.Writes = services->Writes.get();
    services->Commits = std::make_unique<api::GroupCommit>(services->Writes.get());
    context.Commits = services->Commits.get();
    context.Feed = services->Feed.get();
    context.Counters = &services->Counters;
    context.NowUnix = [] { return NowInstant(); };
    const Link* link = &run.LinkInUse;
    const api::DriverIdentity driver = api::IdentifyDriver(run.Driver, run.DriverPath);
    context.Live = [link, driver] { return api::MakeLiveStatus(*link, driver); };
    services->Moves = std::make_unique<api::Mover>(context);
    context.Moves = services->Moves.get();

    // The routes subscribe what they need to the feed before it starts.
    if (!services->Server.Start(http, context, error)) return nullptr;
    services->Feed->Start();
    services->Moves->Start();
    const std::string shown = http.Address.find(':') != std::string::npos ? "[" + http.Address + "]" : http.Address;
    run.Print("http " + shown + ":" + std::to_string(services->Server.Port()));
    return services;
}

// --http and the options that go with it.
int CheckHttp(const RunArguments& args, RunOptions* options) {
    if (args.Http.empty()) {
        if (!args.HttpAllow.empty() || !args.TlsCert.empty() || !args.TlsKey.empty() || args.HttpInsecure)
            return Complain(kUsage, "--http-allow, --tls-cert, --tls-key and --http-insecure go with --http");
        return 0;
    }
    api::ApiServerOptions http;
    if (!ParseHostPort(args.Http, &http.Address, &http.Port) ||
        (http.Address != "localhost" && !pbxtools::IsNumericAddress(http.Address)))
        return Complain(kUsage, "--http '" + args.Http + "' is not ADDR:PORT (a numeric address, [V6ADDR]:PORT or "
                                                         "localhost:PORT)");
    if (!args.HttpAllow.empty()) http.Allow = SplitList(args.HttpAllow, ',');
    http.TlsCert = args.TlsCert;
    http.TlsKey = args.TlsKey;
    http.Insecure = args.HttpInsecure;
    std::string why;
    if (!api::CheckServerOptions(http, &why)) return Complain(kUsage, why);
    options->StartServices = [http](const RunServices& run, std::string* error) { return StartApi(http, run, error); };
    return 0;
}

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
    return CheckHttp(args, options);
}

}  // namespace

int RunCommand(const std::string& db, const RunArguments& args, RunOptions options) {
    const int bad = CheckRun(args, &options);
    if (bad != 0) return bad;
    options.Database = db;
    // glibc gives each thread that allocates an arena of its own, and the
    // HTTP server's pool has dozens: their free memory is kept, not
    // returned, so the resident set crept up for many minutes under steady
    // traffic. A few arenas shared by all keep it flat.
    mallopt(M_ARENA_MAX, 2);
    return RunHost(options);
}

}  // namespace pbxhost
