// main.cpp: pbxsim's link and loop around the simulator.
//
// What it guarantees: one link at a time (a TCP connection accepted or
// made, or a pseudo-terminal); writes never block the loop, so a host that
// stops reading cannot freeze the simulator's clock; SIGINT and SIGTERM end
// the loop at once, and every exit path settles the log and writes its
// summary. Lines for programs on stdout, each flushed: "listening
// ADDR:PORT", "pty PATH", "connected PEER", "disconnected REASON".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "options.h"
#include "simulator.h"

namespace {

// Connects a simulator to one byte stream and drives it from a single-threaded loop. Each round in
// main ticks the simulator, gathers its output in a pending buffer, writes what the link takes and
// sleeps in ppoll until there is traffic, a deadline or a signal; received bytes then go to the
// simulator. The helpers above main open the three kinds of link and return a non-blocking
// descriptor or -1. The signal handler does nothing but set this flag, which the loop and
// TryConnect test.
volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only

// 1 MiB of unsent output; main applies the limit to the pseudo-terminal alone.
constexpr size_t kMaxPending = 1 << 20;

extern "C" void OnSignal(int) { g_stop = 1; }

// Ms comes from the steady clock, so deadlines survive a change of the system date; its origin is
// arbitrary, and it has meaning only against another Ms. Wall carries the calendar time.
pbxsim::Clock Now() {
    pbxsim::Clock c;
    c.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count();
    c.Wall = std::chrono::system_clock::now();
    return c;
}

void Say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Into a pipe stdout is fully buffered, and a program waiting for the line would not see it
    // without this.
    std::fflush(stdout);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string Describe(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
    if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    const std::string h = host;
    // A numeric IPv6 address holds colons itself, so brackets keep the port apart: ::1 and 5000
    // give [::1]:5000.
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + port;
}

// Resolves host and port; false with why.
bool Resolve(const pbxsim::Options& o, bool passive, addrinfo** out, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const std::string port = std::to_string(o.Port);
    // On success the list belongs to the caller, who must release it with freeaddrinfo.
    const int rc = getaddrinfo(o.Host.c_str(), port.c_str(), &hints, out);
    if (rc != 0) {
        why = "cannot resolve " + o.Host + ": " + gai_strerror(rc);
        return false;
    }
    return true;
}

// Takes the first resolved address that both binds and listens, then reads the bound address back,
// so port 0 is announced as the port the system picked. The caller closes the descriptor.
int OpenListener(const pbxsim::Options& o, std::string& why) {
    addrinfo* found = nullptr;
    if (!Resolve(o, true, &found, why)) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int yes = 1;
        // Lets a restarted simulator bind while connections of an earlier run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) break;
        // errno is read before close, which may overwrite it.
        why = "cannot listen on " + o.Host + ":" + std::to_string(o.Port) + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
    // The connection that woke ppoll may be gone by the time of accept, which must then fail
    // rather than wait.
    SetNonBlocking(fd);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    Say("listening " + Describe(reinterpret_cast<sockaddr*>(&bound), length));
    return fd;
}

// One attempt; -1 when the host does not answer yet. An attempt gives up
// after two seconds, and SIGINT or SIGTERM cut it short (they are let in
// around it), so a host that never answers cannot keep the simulator from
// stopping.
int TryConnect(const pbxsim::Options& o, const sigset_t& signalsIn, std::string& why) {
    sigset_t saved;
    // main keeps both signals blocked, so without this mask they could not interrupt a connect.
    // Each way out puts the saved mask back.
    sigprocmask(SIG_SETMASK, &signalsIn, &saved);
    addrinfo* found = nullptr;
    if (!Resolve(o, false, &found, why)) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        return -1;
    }
    int fd = -1;
    // Testing the flag here keeps a signal that ended one attempt from being followed by an
    // attempt at the next address.
    for (addrinfo* a = found; a != nullptr && fd < 0 && g_stop == 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const timeval limit{2, 0};
        // On Linux the send timeout also bounds a blocking connect. It applies to each address in
        // turn, so a name with several addresses can take longer than two seconds.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            why = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    // Switched only after the connect, which has to block for its time limit to work.
    if (fd >= 0) SetNonBlocking(fd);
    return fd;
}

// Returns the master, which serves as the link, and hands the slave back through the parameter;
// the caller closes both.
int OpenPty(int& slave, std::string& why) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        why = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) close(master);
        return -1;
    }
    // The result points into a buffer that another ptsname call would overwrite.
    const char* path = ptsname(master);
    // The simulator holds the slave open itself, raw, so the line never
    // echoes and the master never sees a hang-up between two hosts.
    slave = path != nullptr ? open(path, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        why = std::string("cannot open the pseudo-terminal's slave: ") + std::strerror(errno);
        close(master);
        return -1;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    SetNonBlocking(master);
    Say(std::string("pty ") + path);
    return master;
}

}  // namespace

int main(int argc, char** argv) {
    pbxsim::Options options;
    const pbxsim::ParseResult parsed = pbxsim::ParseCommandLine(argc, argv, options);
    if (parsed.Outcome == pbxsim::ParseOutcome::Exit) {
        std::fputs(parsed.Output.c_str(), parsed.ExitCode == 0 ? stdout : stderr);
        if (!parsed.Output.empty() && parsed.Output.back() != '\n')
            std::fputc('\n', parsed.ExitCode == 0 ? stdout : stderr);
        return parsed.ExitCode;
    }

    // The signals are taken only inside ppoll, so none is missed between
    // the test of the flag and the wait.
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // waitMask receives the mask from before the block. With both signals taken out of it, it is
    // the mask that ppoll and TryConnect install while they wait.
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a closed connection then returns EPIPE, which the loop treats as a lost link,
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    pbxsim::JsonLog log;
    if (!options.LogPath.empty() && !log.Open(options.LogPath)) {
        std::fprintf(stderr, "pbxsim: cannot write the log %s: %s\n", options.LogPath.c_str(), std::strerror(errno));
        return 1;
    }

    std::string why;
    int listener = -1, slave = -1, link = -1;
    // A pseudo-terminal reports no connection, so the first bytes read from it count as one;
    // closeLink resets the flag for the next host.
    bool ptyHeard = false;
    if (options.Mode == pbxsim::LinkMode::Listen) {
        listener = OpenListener(options, why);
        if (listener < 0) {
            std::fprintf(stderr, "pbxsim: %s\n", why.c_str());
            return 1;
        }
    } else if (options.Mode == pbxsim::LinkMode::Pty) {
        link = OpenPty(slave, why);
        if (link < 0) {
            std::fprintf(stderr, "pbxsim: %s\n", why.c_str());
            return 1;
        }
    } else {
        Say("connecting " + options.Host + ":" + std::to_string(options.Port));
    }

    const pbxsim::Clock start = Now();
    pbxsim::Simulator sim(options.Sim, log, start);
    // INT64_MAX means no end. A duration of 1.5 puts the end 1500 ms after the start.
    const int64_t endMs =
        options.DurationSeconds > 0 ? start.Ms + static_cast<int64_t>(options.DurationSeconds * 1000.0) : INT64_MAX;
    int64_t nextConnectMs = start.Ms;
    std::string pending;  // bytes the link has not taken yet

    // Ends a connection for the simulator and the link together. A TCP descriptor is closed and
    // the next connect waits 200 ms, while a pseudo-terminal stays open for its next host. Unsent
    // bytes are dropped, so a new host does not begin with the tail of an old frame.
    auto closeLink = [&](const pbxsim::Clock& now, const std::string& reason) {
        if (options.Mode != pbxsim::LinkMode::Pty) {
            if (link >= 0) close(link);
            link = -1;
            nextConnectMs = now.Ms + 200;
        }
        pending.clear();
        // Keeps "disconnected" paired with an earlier "connected": a pseudo-terminal nobody has
        // spoken on reports nothing.
        if (sim.IsConnected()) {
            sim.Disconnected(now, reason);
            Say("disconnected " + reason);
        }
        ptyHeard = false;
    };

    while (g_stop == 0) {
        pbxsim::Clock now = Now();
        if (now.Ms >= endMs) break;
        if (options.Mode == pbxsim::LinkMode::Connect && link < 0 && now.Ms >= nextConnectMs) {
            link = TryConnect(options, waitMask, why);
            if (link >= 0) {
                const int yes = 1;
                setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                sim.Connected(now);
                Say("connected " + options.Host + ":" + std::to_string(options.Port));
            } else {
                // Counted from the start of the attempt, since now was read before it.
                nextConnectMs = now.Ms + 500;
            }
        }
        // Runs with or without a link, so the simulator's time goes on between connections.
        sim.Tick(now);
        if (link >= 0 && sim.DropDue(now)) {
            closeLink(now, "drop");
            continue;
        }
        // A pseudo-terminal is open from the start, so the descriptor alone does not show that a
        // host is there.
        if (link >= 0 && sim.IsConnected()) {
            while (std::optional<std::string> out = sim.TakeOutput(now)) pending += *out;
            // Nobody may be reading a pseudo-terminal's line: what it cannot
            // take is dropped rather than held without bound.
            if (options.Mode == pbxsim::LinkMode::Pty && pending.size() > kMaxPending) pending.clear();
        }
        if (link >= 0 && !pending.empty()) {
            const ssize_t n = write(link, pending.data(), pending.size());
            if (n > 0) {
                // A partial write leaves the rest in pending, and the POLLOUT request below wakes
                // the loop when there is room again.
                pending.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                if (options.Mode == pbxsim::LinkMode::Pty)
                    pending.clear();  // nobody on the line: what was said is gone
                else {
                    closeLink(now, "write-error");
                    continue;
                }
            }
        }

        pollfd fds[2];
        nfds_t count = 0;
        // While a link is up the listener is not polled, and further callers wait in its backlog.
        if (listener >= 0 && link < 0) fds[count++] = {listener, POLLIN, 0};
        // POLLOUT is asked for only with bytes pending; an idle link is nearly always writable,
        // and ppoll would return at once round after round.
        if (link >= 0) fds[count++] = {link, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        int64_t wait = sim.WaitMs(now);
        if (options.Mode == pbxsim::LinkMode::Connect && link < 0)
            wait = std::min<int64_t>(wait, std::max<int64_t>(0, nextConnectMs - now.Ms));
        // The sleep is the shortest of the simulator's own wait, the next connect attempt and the
        // end of the run. The lower bound of 0 matters because a negative timeout makes ppoll
        // fail.
        wait = std::min<int64_t>(wait, std::max<int64_t>(0, endMs - now.Ms));
        // A wait of 1250 ms becomes 1 s and 250000000 ns.
        const timespec timeout{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
        const int ready = ppoll(fds, count, &timeout, &waitMask);
        // A timeout or a signal leads back to the top, where the flag and the deadlines are
        // tested.
        if (ready <= 0) continue;
        // The wait may have been long, so what arrived is stamped with a fresh time.
        now = Now();
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == listener && (fds[i].revents & POLLIN) != 0) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                const int fd =
                    accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) continue;
                const int yes = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                // The array holds no entry for this descriptor yet; its first bytes are read in
                // the next round.
                link = fd;
                sim.Connected(now);
                Say("connected " + Describe(reinterpret_cast<sockaddr*>(&peer), length));
            } else if (fds[i].fd == link && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char bytes[4096];
                // Hang-ups and errors are settled by read too, which hands over data still
                // buffered before it reports the end.
                const ssize_t n = read(link, bytes, sizeof bytes);
                if (n > 0) {
                    if (options.Mode == pbxsim::LinkMode::Pty && !ptyHeard) {
                        ptyHeard = true;
                        // Must come before Received, so the simulator has a connection when the
                        // first bytes reach it.
                        sim.Connected(now);
                        Say("connected pty");
                    }
                    sim.Received(now, std::string_view(bytes, static_cast<size_t>(n)));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    if (options.Mode == pbxsim::LinkMode::Pty) {
                        closeLink(now, "pty-closed");
                    } else {
                        // read returns 0 when the peer closed in order; a reset, for one, comes as
                        // an error.
                        closeLink(now, n == 0 ? "peer-closed" : "read-error");
                    }
                }
            }
        }
    }

    const pbxsim::Clock end = Now();
    // The loop's exits by signal and by duration both arrive here.
    sim.Finish(end);
    if (link >= 0) close(link);
    if (slave >= 0) close(slave);
    if (listener >= 0) close(listener);
    return 0;
}
