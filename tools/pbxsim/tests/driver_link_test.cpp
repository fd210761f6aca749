// The driver against a running pbxsim, over TCP on loopback.
//
// The test is a host like any other: it links the driver's shared library
// and includes its public header alone. It starts pbxsim, connects, runs
// the driver with a short hotel day of jobs and stops it once everything
// it waits for has come (or after a cap of a few seconds), then reconciles
// what the driver reported with pbxsim's log.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pbxlink/driver_context.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A running pbxsim; stopped with SIGTERM when the test is done with it.
struct SimProcess {
    pid_t Pid = -1;
    int Port = 0;
    std::string LogPath;
    std::string Duration = "30";  // seconds: a cap, should the test never stop it
    int ExitStatus = -1;

    // Listening on a free loopback port, which Port then names.
    bool Start(const std::vector<std::string>& extra, std::string& why) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string line;
        if (!Spawn(args, line, why)) return false;
        const std::string prefix = "listening 127.0.0.1:";
        if (line.rfind(prefix, 0) != 0) {
            why = "pbxsim said \"" + line + "\"";
            return false;
        }
        Port = std::stoi(line.substr(prefix.size()));
        return true;
    }

    // Any link; line is pbxsim's first line on stdout.
    bool Spawn(const std::vector<std::string>& extra, std::string& line, std::string& why) {
        LogPath = testing::TempDir() + "pbxsim_driver_" + std::to_string(getpid()) + ".jsonl";
        std::vector<std::string> args = {PBXSIM_PATH, "--log", LogPath, "--duration", Duration};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            why = std::string("cannot start pbxsim: ") + std::strerror(rc);
            close(out[0]);
            return false;
        }
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
            char c[256];
            const ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<size_t>(n));
        }
        close(out[0]);
        line = line.substr(0, line.find('\n'));
        return true;
    }

    void Stop(int signal = SIGTERM) {
        if (Pid <= 0) return;
        kill(Pid, signal);
        int status = 0;
        waitpid(Pid, &status, 0);
        ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        Pid = -1;
    }
    ~SimProcess() {
        Stop();
        if (!LogPath.empty()) std::remove(LogPath.c_str());
    }

    std::vector<Json> Log() const {
        std::vector<Json> lines;
        std::ifstream in(LogPath);
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }
};

// Days since 30 December 1899 of a local time.
DateTime ToDateTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    // Days from the civil date (proleptic Gregorian).
    auto daysFromCivil = [](int y, unsigned m, unsigned d) {
        y -= m <= 2;
        const int era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<int>(doe) - 719468;
    };
    const int days = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                   static_cast<unsigned>(local.tm_mday)) -
                     daysFromCivil(1899, 12, 30);
    DateTime v{};
    v.Days = days + (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
    v.Status = 0;
    return v;
}

struct JobSpec {
    std::string Code, Room;
    std::time_t WakeUp = 0;
};

struct Released {
    std::string Code, Room, Outcome;  // confirmed, refused, unconfirmed
};

struct Charge {
    std::string Room, Number;
    double Amount = 0;
    long Seconds = 0;
};

// The host: a TCP client to pbxsim, a job queue, and a record of all the
// driver reported. Every callback runs on the thread that called Run.
struct LinkHost {
    int Port = 0;
    int Fd = -1;
    bool NewLink = false;
    bool WasUp = false;
    std::string In;
    size_t InAt = 0;
    std::deque<JobSpec> Jobs;
    std::vector<std::string> Messages;
    size_t MessagesAtJob = 0;
    JobSpec Current;
    std::vector<Released> Done;
    std::vector<Charge> Charges;
    std::vector<std::string> Statuses, WakeUps;
    std::vector<int> Alarms;
    int Connections = 0;
    std::function<bool(const LinkHost&)> Enough;
    std::function<int()> Open;  // opens the link; by default a TCP client to Port
    SteadyClock::time_point Deadline = SteadyClock::now() + std::chrono::seconds(12);
    SteadyClock::time_point NextConnect{};

    void Close() {
        if (Fd >= 0) close(Fd);
        Fd = -1;
        In.clear();
        InAt = 0;
    }
    ~LinkHost() { Close(); }

    static LinkHost& Of(void* host) { return *static_cast<LinkHost*>(host); }

    static int ConnectTo(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        return fd;
    }

    static int32_t GetLinkState(void* h) {
        LinkHost& s = Of(h);
        // A link that was up is reported down at least once before it is
        // opened again, as a real host's is.
        if (s.Fd < 0 && s.WasUp) {
            s.WasUp = false;
            return -1;
        }
        if (s.Fd < 0 && SteadyClock::now() >= s.NextConnect) {
            s.NextConnect = SteadyClock::now() + std::chrono::milliseconds(100);
            const int fd = s.Open ? s.Open() : ConnectTo(s.Port);
            if (fd >= 0) {
                s.Fd = fd;
                s.NewLink = true;
                s.WasUp = true;
                ++s.Connections;
            }
        }
        if (s.Fd < 0) {
            poll(nullptr, 0, 5);  // paces the loop while the link is down
            return -1;
        }
        if (s.NewLink) {
            s.NewLink = false;
            return 1;
        }
        return 0;
    }
    static int32_t ResetLink(void* h) {
        Of(h).Close();
        return 0;
    }
    static int32_t ReadByte(void* h, unsigned char* byte) {
        LinkHost& s = Of(h);
        if (s.Fd < 0) return -99;
        if (s.InAt == s.In.size()) {
            s.In.clear();
            s.InAt = 0;
            pollfd p{s.Fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) return 1;
            char bytes[4096];
            const ssize_t n = read(s.Fd, bytes, sizeof bytes);
            if (n <= 0) {
                s.Close();
                return -99;
            }
            s.In.assign(bytes, static_cast<size_t>(n));
        }
        *byte = static_cast<unsigned char>(s.In[s.InAt++]);
        return 0;
    }
    static int32_t WriteData(void* h, const char* bytes, int32_t count) {
        LinkHost& s = Of(h);
        if (s.Fd < 0) return -99;
        int32_t done = 0;
        while (done < count) {
            ssize_t n = send(s.Fd, bytes + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = write(s.Fd, bytes + done, static_cast<size_t>(count - done));
            if (n <= 0) return -99;
            done += static_cast<int32_t>(n);
        }
        return 0;
    }
    static int32_t GetJob(void* h, JobRecord* job) {
        LinkHost& s = Of(h);
        if (s.Jobs.empty()) return 1;
        s.Current = s.Jobs.front();
        s.Jobs.pop_front();
        std::snprintf(job->Code, sizeof job->Code, "%s", s.Current.Code.c_str());
        std::snprintf(job->Extension, sizeof job->Extension, "%s", s.Current.Room.c_str());
        if (s.Current.WakeUp != 0) {
            job->WakeUpDay = ToDateTime(s.Current.WakeUp);
            job->WakeUpTime = job->WakeUpDay;
        }
        s.MessagesAtJob = s.Messages.size();
        return 0;
    }
    static int32_t ReleaseJob(void* h, JobRecord*) {
        LinkHost& s = Of(h);
        std::string outcome = "unconfirmed";
        for (size_t i = s.MessagesAtJob; i < s.Messages.size(); ++i) {
            if (s.Messages[i] == "Primljen je ACK") outcome = "confirmed";
            if (s.Messages[i].rfind("Primljen je odgovor gre", 0) == 0) outcome = "refused";
        }
        s.Done.push_back({s.Current.Code, s.Current.Room, outcome});
        return 0;
    }
    static int32_t SetJobError(void*, const char*, JobRecord*) { return 0; }
    static int32_t IsStopRequested(void* h) {
        const LinkHost& s = Of(h);
        return SteadyClock::now() >= s.Deadline || (s.Enough && s.Enough(s)) ? 1 : 0;
    }
    static int32_t PostCallCharge(void* h, int32_t, const DateTime*, const DateTime*, const DateTimeSpan* duration,
                                  const char* room, int32_t, double charge, const char* number) {
        Of(h).Charges.push_back({room, number, charge, std::lround(duration->Days * 86400.0)});
        return 0;
    }
    static int32_t PostRoomStatus(void* h, const char*, const DateTime*, const DateTime*, const char* room, const char*,
                                  const char*) {
        Of(h).Statuses.push_back(room);
        return 0;
    }
    static int32_t PostWakeUpEvent(void* h, const char* code, const DateTime*, const DateTime*, const char* room,
                                   const DateTime*, const char*) {
        if (std::strcmp(code, "22") == 0) Of(h).WakeUps.push_back(room);
        return 0;
    }
    static int32_t ShowMessage(void* h, const DateTime*, const char* text) {
        Of(h).Messages.push_back(text);
        return 0;
    }
    static int32_t SetAlarm(void* h, int32_t raised) {
        Of(h).Alarms.push_back(raised);
        return 0;
    }

    int32_t Run() {
        DriverContext ctx{};
        ctx.Host = this;
        ctx.GetJob = GetJob;
        ctx.ReleaseJob = ReleaseJob;
        ctx.SetJobError = SetJobError;
        ctx.ReadByte = ReadByte;
        ctx.WriteData = WriteData;
        ctx.IsStopRequested = IsStopRequested;
        ctx.PostCallCharge = PostCallCharge;
        ctx.PostRoomStatus = PostRoomStatus;
        ctx.PostWakeUpEvent = PostWakeUpEvent;
        ctx.ShowMessage = ShowMessage;
        ctx.SetAlarm = SetAlarm;
        ctx.GetLinkState = GetLinkState;
        ctx.ResetLink = ResetLink;
        ctx.TraceName = "pbxsimtest";
        ctx.TraceNumber = 1;
        return ::Run(&ctx);
    }
};

std::vector<Json> OfKind(const std::vector<Json>& log, const std::string& kind) {
    std::vector<Json> out;
    for (const Json& j : log)
        if (j["kind"] == kind) out.push_back(j);
    return out;
}

// The key a charge is known by on both sides.
std::string ChargeKey(const std::string& room, const std::string& number, long seconds, double amount) {
    return room + "|" + number + "|" + std::to_string(seconds) + "|" + std::to_string(std::lround(amount * 100));
}

const char* CommandOf(const std::string& code) {
    static const std::map<std::string, const char*> commands = {{"78", "CheckIn"},   {"79", "CheckOut"},
                                                                {"66", "Enable"},    {"67", "Disable"},
                                                                {"64", "SetWakeUp"}, {"65", "CancelWakeUp"}};
    return commands.at(code);
}

TEST(DriverLink, AHotelDayReconcilesWithTheSimulatorsLog) {
    SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.Start(
        {"--seed",          "7",       "--charge-every", "0.05", "--status-every", "0.3", "--keepalive-every", "0.4",
         "--rooms",         "101-103", "--split",        "0.3",  "--split-pause",  "5",   "--noise-outside",   "0.3",
         "--noise-between", "0.3",     "--batch",        "3",    "--sequence-gap", "0.2"},
        why))
        << why;
    LinkHost host;
    host.Port = sim.Port;
    const std::time_t wake = std::time(nullptr) + 1;
    // 102's outside line is barred before it is checked in, so it never calls.
    host.Jobs = {{"67", "102"},
                 {"78", "101"},
                 {"78", "102"},
                 {"64", "101", wake},
                 {"64", "103", wake + 3600},
                 {"65", "103", wake + 3600}};
    host.Enough = [](const LinkHost& h) {
        return h.Jobs.empty() && h.Done.size() == 6 && h.Charges.size() >= 20 && !h.WakeUps.empty() &&
               !h.Statuses.empty();
    };
    EXPECT_EQ(host.Run(), 0);
    sim.Stop();
    EXPECT_EQ(sim.ExitStatus, 0);
    ASSERT_TRUE(host.Enough(host)) << "jobs done " << host.Done.size() << ", charges " << host.Charges.size()
                                   << ", wake-ups " << host.WakeUps.size();

    const std::vector<Json> log = sim.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["kind"], "summary");

    // Every job the driver saw confirmed was confirmed by the simulator,
    // with the same room, and the other way round.
    const std::vector<Json> jobs = OfKind(log, "job");
    std::multiset<std::string> simConfirmed, hostConfirmed;
    for (const Json& j : jobs)
        if (j["outcome"] == "confirmed" && j["command"] != "KeepAlive")
            simConfirmed.insert(j["command"].get<std::string>() + " " + j["items"].value("Room", ""));
    for (const Released& r : host.Done) {
        EXPECT_EQ(r.Outcome, "confirmed") << r.Code << " " << r.Room;
        hostConfirmed.insert(std::string(CommandOf(r.Code)) + " " + r.Room);
    }
    EXPECT_EQ(simConfirmed, hostConfirmed);

    // Charges: every one the driver posted is one the simulator sent and
    // saw acknowledged, exactly once; only the rooms that could call did.
    std::multiset<std::string> sent;
    for (const Json& r : OfKind(log, "record")) {
        if (r["command"] != "PostCharge") continue;
        const Json& i = r["items"];
        EXPECT_NE(i["Room"], "102") << "a barred line made a call";
        EXPECT_NE(i["Room"], "103") << "a room not checked in made a call";
        if (r["outcome"] == "acknowledged")
            sent.insert(ChargeKey(i["Room"], i["CalledNumber"], std::stol(i["Duration"].get<std::string>()),
                                  std::stod(i["Charge"].get<std::string>())));
    }
    std::multiset<std::string> posted;
    for (const Charge& c : host.Charges) posted.insert(ChargeKey(c.Room, c.Number, c.Seconds, c.Amount));
    for (const std::string& key : posted) EXPECT_EQ(sent.count(key), 1u) << key;
    // The driver may post a charge whose acknowledgment it wrote just as the
    // run stopped; all the others were posted.
    EXPECT_GE(posted.size() + 1, sent.size());

    // The wake-up for 101 was reported at its time; 103's was cancelled.
    EXPECT_EQ(host.WakeUps, std::vector<std::string>{"101"});
    const Json& summary = log.back();
    EXPECT_EQ(summary["connections"], 1);
    // A record can only be lost to the stop itself: one sent just as the
    // driver stopped reading.
    for (const Json& r : OfKind(log, "record"))
        if (r["outcome"] == "lost") {
            EXPECT_EQ(r["reason"], "exit") << r.dump();
        }
    EXPECT_EQ(summary["stray_answers"], 0);
    EXPECT_EQ(summary["unparsed"], 0);
    // The driver never lost its link: the alarm was only ever cleared.
    for (int a : host.Alarms) EXPECT_EQ(a, 0);
}

TEST(DriverLink, ErrorAnswersReachTheDriverAsRefusals) {
    SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.Start({"--error-ack", "1", "--error-code", "7", "--error-msg", "busy", "--charge-every", "0"}, why))
        << why;
    LinkHost host;
    host.Port = sim.Port;
    host.Jobs = {{"78", "101"}, {"66", "101"}};
    host.Enough = [](const LinkHost& h) { return h.Done.size() == 2; };
    EXPECT_EQ(host.Run(), 0);
    sim.Stop();
    ASSERT_EQ(host.Done.size(), 2u);
    for (const Released& r : host.Done) EXPECT_EQ(r.Outcome, "refused");
    EXPECT_NE(std::find(host.Messages.begin(), host.Messages.end(),
                        "Primljen je odgovor gre\x9A" "ke 7:busy"),
              host.Messages.end());
    int refused = 0;
    for (const Json& j : OfKind(sim.Log(), "job"))
        if (j["command"] != "KeepAlive") {
            EXPECT_EQ(j["outcome"], "refused");
            ++refused;
        }
    EXPECT_EQ(refused, 2);
}

TEST(DriverLink, ADroppedLinkRaisesTheAlarmAndTheNextConnectionClearsIt) {
    SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.Start({"--drop-every", "1", "--charge-every", "0.02", "--checked-in", "101", "--window", "8"}, why))
        << why;
    LinkHost host;
    host.Port = sim.Port;
    host.Enough = [](const LinkHost& h) {
        // Raised by the drop, then cleared by the next connection's keep-alive.
        for (size_t i = 0; i + 1 < h.Alarms.size(); ++i)
            if (h.Alarms[i] == 1 && h.Alarms[i + 1] == 0) return h.Connections >= 2;
        return false;
    };
    EXPECT_EQ(host.Run(), 0);
    sim.Stop();
    ASSERT_TRUE(host.Enough(host)) << "connections " << host.Connections;
    EXPECT_NE(std::find(host.Messages.begin(), host.Messages.end(), "Prekinuta je veza sa telefonskom centralom"),
              host.Messages.end());

    // Each charge the driver posted was sent; one posted twice was sent
    // again after the drop (its first answer fell in the drop window).
    const std::vector<Json> log = sim.Log();
    std::map<std::string, std::set<uint64_t>> idsOfKey;
    std::set<uint64_t> resentAfterDrop;
    for (const Json& r : OfKind(log, "record")) {
        const Json& i = r["items"];
        idsOfKey[ChargeKey(i["Room"], i["CalledNumber"], std::stol(i["Duration"].get<std::string>()),
                           std::stod(i["Charge"].get<std::string>()))]
            .insert(r["id"].get<uint64_t>());
        if (r["drop_window"] == true) resentAfterDrop.insert(r["id"].get<uint64_t>());
    }
    std::map<std::string, int> posted;
    for (const Charge& c : host.Charges) ++posted[ChargeKey(c.Room, c.Number, c.Seconds, c.Amount)];
    for (const auto& [key, times] : posted) {
        ASSERT_EQ(idsOfKey.count(key), 1u) << key;
        ASSERT_EQ(idsOfKey[key].size(), 1u) << key;
        if (times > 1) {
            EXPECT_EQ(resentAfterDrop.count(*idsOfKey[key].begin()), 1u) << key;
        }
    }
    EXPECT_GE(log.back()["drops"].get<int>(), 1);
}

// The driver's side of a serial line, for pbxsim --pty: raw, as a serial
// host sets its port.
int OpenSerial(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
}

TEST(DriverLink, ASerialLineThroughAPseudoTerminalCarriesJobsAndCharges) {
    SimProcess sim;
    std::string line, why;
    ASSERT_TRUE(sim.Spawn({"--pty", "--charge-every", "0.05", "--split", "0.5", "--split-pause", "3"}, line, why))
        << why;
    ASSERT_EQ(line.rfind("pty /dev/", 0), 0u) << line;
    const std::string path = line.substr(4);
    LinkHost host;
    host.Open = [&] { return OpenSerial(path); };
    host.Jobs = {{"78", "101"}};
    host.Enough = [](const LinkHost& h) { return h.Done.size() == 1 && h.Charges.size() >= 5; };
    EXPECT_EQ(host.Run(), 0);
    host.Close();
    // SIGINT stops it as cleanly as SIGTERM: exit 0 and the summary last.
    sim.Stop(SIGINT);
    EXPECT_EQ(sim.ExitStatus, 0);
    ASSERT_TRUE(host.Enough(host)) << "jobs " << host.Done.size() << ", charges " << host.Charges.size();
    EXPECT_EQ(host.Done[0].Outcome, "confirmed");
    const std::vector<Json> log = sim.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["kind"], "summary");
    EXPECT_GE(log.back()["records_acknowledged"].get<int>(), 5);
}

TEST(DriverLink, PbxsimConnectsToAHostThatListens) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);

    SimProcess sim;
    std::string line, why;
    ASSERT_TRUE(sim.Spawn(
        {"--connect", "127.0.0.1:" + std::to_string(port), "--checked-in", "101", "--charge-every", "0.05"}, line, why))
        << why;
    EXPECT_EQ(line, "connecting 127.0.0.1:" + std::to_string(port));
    LinkHost host;
    host.Open = [&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) return -1;
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    };
    host.Jobs = {{"66", "101"}};
    host.Enough = [](const LinkHost& h) { return h.Done.size() == 1 && h.Charges.size() >= 3; };
    EXPECT_EQ(host.Run(), 0);
    sim.Stop();
    close(listener);
    ASSERT_TRUE(host.Enough(host)) << "charges " << host.Charges.size();
    EXPECT_EQ(host.Done[0].Outcome, "confirmed");
}

TEST(DriverLink, UnderNoiseSplitsBatchesGapsAndDropsEveryPostedChargeWasSent) {
    SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.Start(
        {"--seed",           "3",   "--checked-in",      "101-104", "--charge-every", "0.01", "--window",        "6",
         "--batch",          "3",   "--split",           "0.3",     "--split-pause",  "2",    "--noise-outside", "0.3",
         "--noise-between",  "0.3", "--noise-inside",    "0.1",     "--sequence-gap", "0.2",  "--drop-every",    "0.6",
         "--record-timeout", "0.3", "--keepalive-every", "0"},
        why))
        << why;
    LinkHost host;
    host.Port = sim.Port;
    host.Enough = [](const LinkHost& h) { return h.Charges.size() >= 60 && h.Connections >= 3; };
    EXPECT_EQ(host.Run(), 0);
    sim.Stop();
    EXPECT_EQ(sim.ExitStatus, 0);
    ASSERT_TRUE(host.Enough(host)) << "charges " << host.Charges.size() << ", connections " << host.Connections;

    const std::vector<Json> log = sim.Log();
    std::map<std::string, uint64_t> idOfKey;
    std::set<uint64_t> mayRepeat;  // ids sent again after a drop or a damaged copy
    int damaged = 0;
    for (const Json& r : OfKind(log, "record")) {
        const Json& i = r["items"];
        const uint64_t id = r["id"].get<uint64_t>();
        idOfKey[ChargeKey(i["Room"], i["CalledNumber"], std::stol(i["Duration"].get<std::string>()),
                          std::stod(i["Charge"].get<std::string>()))] = id;
        if (r["drop_window"] == true || r["damaged"] == true) mayRepeat.insert(id);
        if (r["damaged"] == true) ++damaged;
    }
    std::map<std::string, int> posted;
    for (const Charge& c : host.Charges) ++posted[ChargeKey(c.Room, c.Number, c.Seconds, c.Amount)];
    int unknown = 0;
    for (const auto& [key, times] : posted) {
        const auto it = idOfKey.find(key);
        if (it == idOfKey.end()) {
            ++unknown;  // only a damaged record can reach the driver changed
            continue;
        }
        if (times > 1) {
            EXPECT_EQ(mayRepeat.count(it->second), 1u) << key << " posted " << times << " times";
        }
    }
    EXPECT_LE(unknown, damaged);
    const Json& summary = log.back();
    EXPECT_GE(summary["drops"].get<int>(), 2);
    EXPECT_GT(summary["frames_split"].get<int>(), 0);
    EXPECT_GT(summary["noise_inside"].get<int>(), 0);
    EXPECT_GT(summary["sequence_gaps"].get<int>(), 0);
}

// Every lost answer costs the driver its whole wait (16 seconds) and a link
// restart, so this test runs only under libfaketime with a speed-up, where
// CTest starts it with PBXSIM_FAKETIME set (both processes then run on the
// sped-up clocks); the plain run skips it.
TEST(DriverLink, LostAnswersLeaveJobsUnconfirmedAndRestartTheLink) {
    if (std::getenv("PBXSIM_FAKETIME") == nullptr) GTEST_SKIP() << "runs under libfaketime only";
    SimProcess sim;
    sim.Duration = "600";
    std::string why;
    ASSERT_TRUE(sim.Start(
        {"--seed", "5", "--lose-ack", "0.3", "--charge-every", "0", "--status-every", "0", "--keepalive-every", "0"},
        why))
        << why;
    LinkHost host;
    host.Port = sim.Port;
    host.Deadline = SteadyClock::now() + std::chrono::seconds(300);  // sped-up seconds
    host.Jobs = {{"78", "101"}, {"78", "102"}, {"78", "103"}, {"78", "104"}};
    host.Enough = [](const LinkHost& h) { return h.Done.size() == 4; };
    EXPECT_EQ(host.Run(), 0);
    sim.Stop();
    ASSERT_EQ(host.Done.size(), 4u);

    // The simulator's lines for the jobs, in the order they came (lines are
    // written as they settle, a lost answer's at once).
    std::vector<Json> jobs;
    for (const Json& j : OfKind(sim.Log(), "job"))
        if (j["command"] == "CheckIn") jobs.push_back(j);
    std::sort(jobs.begin(), jobs.end(), [](const Json& a, const Json& b) { return a["ms"] < b["ms"]; });
    ASSERT_EQ(jobs.size(), host.Done.size());
    int lost = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i]["items"]["Room"], host.Done[i].Room);
        if (jobs[i]["outcome"] == "ack-lost") {
            ++lost;
            EXPECT_EQ(host.Done[i].Outcome, "unconfirmed");
        } else {
            EXPECT_EQ(jobs[i]["outcome"], "confirmed");
            EXPECT_EQ(host.Done[i].Outcome, "confirmed");
        }
    }
    ASSERT_GT(lost, 0) << "the seed lost no answer to a job";
    // Each lost answer timed the job out once, and the driver restarted the
    // link (the last restart may come after the test stopped it).
    EXPECT_EQ(std::count(host.Messages.begin(), host.Messages.end(),
                         "Istek vremena za odgovor: Telefonska Centrala se ne odaziva"),
              lost);
    EXPECT_GE(host.Connections, lost);
}

}  // namespace
