/*
 * minimal_host.c: a complete host for the pbxlink driver in one C file.
 *
 * It connects to the PBX over TCP, answers every callback of the
 * DriverContext, optionally queues one check-in job, prints what the driver
 * shows and posts, and stops on SIGINT or SIGTERM. docs/integration.md walks
 * through it. Build it against an installed pbxlink:
 *
 *     cc -std=c11 minimal_host.c $(pkg-config --cflags --libs pbxlink) -o minimal_host
 *     ./minimal_host [--once] [--check-in ROOM] HOST PORT
 *
 * --once ends the run when the PBX closes the connection, instead of
 * reconnecting, or when 5 attempts in a row find no PBX. Everything runs on
 * the main thread, which calls Run; the signal handler only sets the flag
 * that IsStopRequested reads.
 *
 * Without a PBX at hand, run it against the simulator, which prints the
 * port it listens on:
 *
 *     pbxsim --listen 127.0.0.1:0 --charge-every 2 &
 *     ./minimal_host --check-in 101 127.0.0.1 PORT
 *
 * The driver writes its trace file beside this program, or into the
 * directory that PBXLINK_TRACE_DIR names when that is set and not empty.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "pbxlink/driver_context.h"

/* How long ReadByte waits for a byte before answering "nothing now". This
 * wait is what paces the driver's loop; without it the loop spins. */
#define READ_WAIT_MS 50
/* The least time between two connection attempts while the link is down. */
#define RECONNECT_SECONDS 1
/* With --once, the attempts in a row after which the host gives up. */
#define ONCE_ATTEMPTS 5

enum { kByteStored = 0, kNothingNow = 1, kSystemError = -99 };
enum { kLinkDown = -1, kLinkUp = 0, kLinkEstablished = 1 };

typedef struct Host {
    const char* address;
    const char* port;
    int fd;                  /* the connection to the PBX; -1 while the link is down */
    int justConnected;       /* GetLinkState answers 1 once per connection */
    int once;                /* stop at the first loss instead of reconnecting */
    int failedAttempts;      /* connection attempts in a row that failed */
    time_t nextAttempt;      /* no connection attempt before this */
    const char* checkInRoom; /* the one job to queue, or NULL */
    int jobDone;             /* released by the driver */
} Host;

/* Set by the signal handler, read by IsStopRequested on the driver's thread. */
static volatile sig_atomic_t stopRequested = 0;

static void OnSignal(int signal) {
    (void)signal;
    stopRequested = 1;
}

/* --- Text and time helpers ---------------------------------------------- */

/* The driver's texts are Windows-1250; this prints them as UTF-8, with the
 * Croatian letters converted and any other byte above 0x7F as '?'. */
static void PrintWindows1250(const char* text) {
    static const struct {
        unsigned char byte;
        const char* utf8;
    } letters[] = {
        {0x8A, "\xC5\xA0"}, {0x9A, "\xC5\xA1"}, /* S, s with caron */
        {0x8E, "\xC5\xBD"}, {0x9E, "\xC5\xBE"}, /* Z, z with caron */
        {0xC8, "\xC4\x8C"}, {0xE8, "\xC4\x8D"}, /* C, c with caron */
        {0xC6, "\xC4\x86"}, {0xE6, "\xC4\x87"}, /* C, c with acute */
        {0xD0, "\xC4\x90"}, {0xF0, "\xC4\x91"}, /* D, d with stroke */
    };
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; ++p) {
        if (*p == '\n') continue; /* the charge lines end with one */
        if (*p < 0x80) {
            putchar(*p);
            continue;
        }
        const char* out = "?";
        for (size_t i = 0; i < sizeof letters / sizeof letters[0]; ++i)
            if (letters[i].byte == *p) out = letters[i].utf8;
        fputs(out, stdout);
    }
}

/* A DateTime counts days since 30 December 1899 in local time; 25569 days
 * later is 1 January 1970. gmtime only splits the count into its parts. */
static void FormatDateTime(const DateTime* value, char* out, size_t size) {
    if (value == NULL || value->Status != 0) {
        snprintf(out, size, "(invalid)");
        return;
    }
    time_t seconds = (time_t)((value->Days - 25569.0) * 86400.0 + (value->Days >= 25569.0 ? 0.5 : -0.5));
    struct tm parts;
    if (gmtime_r(&seconds, &parts) == NULL || strftime(out, size, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        snprintf(out, size, "(invalid)");
}

/* --- The link ------------------------------------------------------------ */

static void CloseLink(Host* host) {
    if (host->fd >= 0) close(host->fd);
    host->fd = -1;
    host->nextAttempt = time(NULL) + RECONNECT_SECONDS;
}

/* One connection attempt. It blocks for as long as connect takes, which is
 * fine here: the driver has nothing to do while the link is down. */
static void Connect(Host* host) {
    if (time(NULL) < host->nextAttempt) {
        poll(NULL, 0, READ_WAIT_MS); /* do not spin while waiting */
        return;
    }
    host->nextAttempt = time(NULL) + RECONNECT_SECONDS;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host->address, host->port, &hints, &found) != 0) return;
    for (struct addrinfo* a = found; a != NULL; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            host->fd = fd;
            host->justConnected = 1;
            host->failedAttempts = 0;
            printf("link: connected to %s:%s\n", host->address, host->port);
            break;
        }
        close(fd);
    }
    freeaddrinfo(found);
    if (host->fd < 0 && ++host->failedAttempts == ONCE_ATTEMPTS && host->once) {
        printf("link: no connection after %d attempts\n", ONCE_ATTEMPTS);
        stopRequested = 1;
    }
}

/* The PBX closed the connection or it failed. */
static void LinkLost(Host* host, const char* why) {
    printf("link: %s\n", why);
    CloseLink(host);
    if (host->once) stopRequested = 1;
}

/* --- The callbacks ------------------------------------------------------- */

static int32_t PBXLINK_CALL GetLinkState(void* context) {
    Host* host = context;
    if (host->fd < 0 && !stopRequested) Connect(host);
    if (host->fd < 0) return kLinkDown;
    if (host->justConnected) {
        host->justConnected = 0;
        return kLinkEstablished;
    }
    return kLinkUp;
}

static int32_t PBXLINK_CALL ResetLink(void* context) {
    Host* host = context;
    if (host->fd >= 0) printf("link: the driver asks for a restart\n");
    CloseLink(host);
    return 0;
}

static int32_t PBXLINK_CALL ReadByte(void* context, unsigned char* byte) {
    Host* host = context;
    if (host->fd < 0) {
        poll(NULL, 0, READ_WAIT_MS);
        return kNothingNow;
    }
    struct pollfd ready = {host->fd, POLLIN, 0};
    int n = poll(&ready, 1, READ_WAIT_MS);
    if (n == 0 || (n < 0 && errno == EINTR)) return kNothingNow;
    if (n < 0) {
        LinkLost(host, "poll failed");
        return kSystemError;
    }
    ssize_t got = recv(host->fd, byte, 1, 0);
    if (got == 1) return kByteStored;
    if (got == 0) {
        LinkLost(host, "the PBX closed the connection");
        return kNothingNow;
    }
    if (errno == EINTR || errno == EAGAIN) return kNothingNow;
    LinkLost(host, "read failed");
    return kSystemError;
}

static int32_t PBXLINK_CALL WriteData(void* context, const char* bytes, int32_t count) {
    Host* host = context;
    if (host->fd < 0) return 1; /* not written */
    while (count > 0) {
        ssize_t sent = send(host->fd, bytes, (size_t)count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            LinkLost(host, "write failed");
            return kSystemError;
        }
        bytes += sent;
        count -= (int32_t)sent;
    }
    return 0;
}

static int32_t PBXLINK_CALL IsStopRequested(void* context) {
    (void)context;
    return stopRequested;
}

static int32_t PBXLINK_CALL GetJob(void* context, JobRecord* job) {
    Host* host = context;
    if (host->checkInRoom == NULL || host->jobDone) return 1; /* no job now */
    /* The record is the driver's and comes zeroed; fill code and room. */
    snprintf(job->Code, sizeof job->Code, "%s", "78");
    snprintf(job->Extension, sizeof job->Extension, "%s", host->checkInRoom);
    return 0;
}

static int32_t PBXLINK_CALL ReleaseJob(void* context, JobRecord* job) {
    Host* host = context;
    host->jobDone = 1; /* the driver never retries; a real host decides */
    printf("job: %s for %s released\n", job->Code, job->Extension);
    return 0;
}

static int32_t PBXLINK_CALL SetJobError(void* context, const char* code, JobRecord* job) {
    (void)context;
    printf("job: %s for %s failed with %s\n", job->Code, job->Extension, code);
    return 0;
}

static int32_t PBXLINK_CALL ShowMessage(void* context, const DateTime* when, const char* text) {
    (void)context;
    char stamp[32];
    FormatDateTime(when, stamp, sizeof stamp);
    printf("message: %s ", stamp);
    PrintWindows1250(text);
    putchar('\n');
    fflush(stdout);
    return 0;
}

static int32_t PBXLINK_CALL SetAlarm(void* context, int32_t raised) {
    (void)context;
    printf("alarm: %s\n", raised ? "raised" : "cleared");
    return 0;
}

static int32_t PBXLINK_CALL PostCallCharge(void* context, int32_t code, const DateTime* start,
                                           const DateTime* startAgain, const DateTimeSpan* duration, const char* room,
                                           int32_t zero, double charge, const char* calledNumber) {
    (void)context;
    (void)startAgain;
    (void)zero;
    char when[32];
    FormatDateTime(start, when, sizeof when);
    printf("charge: code %d room %s number %s start %s seconds %.0f amount %.2f\n", (int)code, room, calledNumber, when,
           duration->Days * 86400.0, charge);
    return 0;
}

static int32_t PBXLINK_CALL PostRoomStatus(void* context, const char* code, const DateTime* now,
                                           const DateTime* reported, const char* room, const char* employer,
                                           const char* status) {
    (void)context;
    (void)now;
    char when[32];
    FormatDateTime(reported, when, sizeof when);
    printf("room status: code %s room %s status %s employer %s at %s\n", code, room, status, employer, when);
    return 0;
}

static int32_t PBXLINK_CALL PostWakeUpEvent(void* context, const char* code, const DateTime* now,
                                            const DateTime* wakeUp, const char* room, const DateTime* wakeUpAgain,
                                            const char* status) {
    (void)context;
    (void)now;
    (void)wakeUpAgain;
    char when[32];
    FormatDateTime(wakeUp, when, sizeof when);
    printf("wake-up: code %s room %s at %s status '%s'\n", code, room, when, status);
    return 0;
}

/* --- Start and stop ------------------------------------------------------ */

static int Usage(void) {
    fprintf(stderr, "usage: minimal_host [--once] [--check-in ROOM] HOST PORT\n");
    return 2;
}

int main(int argc, char** argv) {
    Host host;
    memset(&host, 0, sizeof host);
    host.fd = -1;
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (strcmp(argv[arg], "--once") == 0) {
            host.once = 1;
        } else if (strcmp(argv[arg], "--check-in") == 0 && arg + 1 < argc) {
            host.checkInRoom = argv[++arg];
        } else {
            return Usage();
        }
    }
    if (argc - arg != 2) return Usage();
    host.address = argv[arg];
    host.port = argv[arg + 1];
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* No SA_RESTART: a signal also ends the poll in ReadByte at once. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    /* Slots the driver does not read stay NULL, as may any callback. */
    DriverContext context;
    memset(&context, 0, sizeof context);
    context.Host = &host;
    context.GetJob = GetJob;
    context.ReleaseJob = ReleaseJob;
    context.SetJobError = SetJobError;
    context.ReadByte = ReadByte;
    context.WriteData = WriteData;
    context.IsStopRequested = IsStopRequested;
    context.PostCallCharge = PostCallCharge;
    context.PostRoomStatus = PostRoomStatus;
    context.PostWakeUpEvent = PostWakeUpEvent;
    context.ShowMessage = ShowMessage;
    context.SetAlarm = SetAlarm;
    context.GetLinkState = GetLinkState;
    context.ResetLink = ResetLink;
    context.TraceName = "minimal";
    context.TraceNumber = 1;

    printf("pbxlink %d.%d.%d, PBX at %s:%s\n", PBXLINK_VERSION_MAJOR, PBXLINK_VERSION_MINOR, PBXLINK_VERSION_PATCH,
           host.address, host.port);
    int32_t result = Run(&context); /* returns once IsStopRequested answers nonzero */
    CloseLink(&host);
    printf("stopped: Run returned %d\n", (int)result);
    return result == 0 ? 0 : 1;
}
