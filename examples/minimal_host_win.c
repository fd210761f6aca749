/* minimal_host_win.c: a complete, minimal Windows host for pbxlink.dll.
 *
 * It loads the DLL with LoadLibraryA, finds Run, connects to the PBX (or a
 * simulator) over TCP with Winsock, queues one check-in job, and runs the
 * driver until the PBX closes the link. It prints every message the driver
 * shows, every record the driver posts and every job outcome, one line each.
 *
 *   minimal_host_win.exe PORT [ADDRESS] [DLL]
 *
 * ADDRESS defaults to 127.0.0.1 and DLL to pbxlink.dll (found beside the
 * program, as Windows looks there first). Build with mingw-w64:
 *
 *   x86_64-w64-mingw32-gcc -Iinclude examples/minimal_host_win.c -lws2_32
 *
 * What every host must get right, and this one shows:
 *   - ReadByte waits a little (50 ms here) before answering "nothing now",
 *     so the driver's loop does not spin a core;
 *   - GetLinkState answers 1 once per connection, 0 while it lasts, -1 once
 *     it is gone;
 *   - every callback runs on the thread that called Run, so this host needs
 *     no lock;
 *   - texts the driver passes are valid during the call only.
 */
#define WIN32_LEAN_AND_MEAN /* leaves out the printer API and its GetJob macro */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pbxlink/driver_context.h"

typedef int32_t(PBXLINK_CALL* RunFunction)(DriverContext* context);

typedef struct Host {
    SOCKET Link;
    int Announced; /* GetLinkState has answered 1 for this connection */
    int Closed;    /* the PBX closed the link: time to stop */
    int JobTaken;  /* the one queued job has been handed out */
} Host;

static Host* Me(void* host) { return (Host*)host; }

static int32_t PBXLINK_CALL GetJob(void* host, JobRecord* job) {
    Host* h = Me(host);
    if (h->JobTaken) return 1; /* no job now */
    h->JobTaken = 1;
    strcpy(job->Code, "78"); /* check-in */
    strcpy(job->Extension, "101");
    return 0;
}

static int32_t PBXLINK_CALL ReleaseJob(void* host, JobRecord* job) {
    (void)host;
    printf("host: job %.*s %.*s released\n", PBX_JOB_TEXT_SIZE, job->Code, PBX_JOB_TEXT_SIZE, job->Extension);
    return 0;
}

static int32_t PBXLINK_CALL SetJobError(void* host, const char* code, JobRecord* job) {
    (void)host;
    printf("host: job %.*s %.*s error %s\n", PBX_JOB_TEXT_SIZE, job->Code, PBX_JOB_TEXT_SIZE, job->Extension, code);
    return 0;
}

static int32_t PBXLINK_CALL ReadByte(void* host, unsigned char* byte) {
    Host* h = Me(host);
    fd_set readable;
    struct timeval wait = {0, 50 * 1000};
    int ready;
    int got;
    if (h->Closed) return -99;
    FD_ZERO(&readable);
    FD_SET(h->Link, &readable);
    ready = select(0, &readable, NULL, NULL, &wait);
    if (ready == 0) return 1; /* nothing now */
    if (ready == SOCKET_ERROR) return -99;
    got = recv(h->Link, (char*)byte, 1, 0);
    if (got == 1) return 0;
    h->Closed = 1; /* 0: the PBX closed the link; below 0: an error */
    return -99;
}

static int32_t PBXLINK_CALL WriteData(void* host, const char* bytes, int32_t count) {
    Host* h = Me(host);
    while (count > 0) {
        int sent = send(h->Link, bytes, count, 0);
        if (sent == SOCKET_ERROR) return -99;
        bytes += sent;
        count -= sent;
    }
    return 0;
}

static int32_t PBXLINK_CALL IsStopRequested(void* host) { return Me(host)->Closed; }

static long Seconds(const DateTimeSpan* span) { return (long)(span->Days * 86400.0 + (span->Days < 0 ? -0.5 : 0.5)); }

static int32_t PBXLINK_CALL PostCallCharge(void* host, int32_t code, const DateTime* start, const DateTime* startAgain,
                                           const DateTimeSpan* duration, const char* room, int32_t zero, double charge,
                                           const char* calledNumber) {
    (void)host;
    (void)start;
    (void)startAgain;
    (void)zero;
    printf("host: charge %d room %s number %s charge %.2f duration %ld\n", (int)code, room, calledNumber, charge,
           Seconds(duration));
    return 0;
}

static int32_t PBXLINK_CALL PostRoomStatus(void* host, const char* code, const DateTime* now, const DateTime* reported,
                                           const char* room, const char* employer, const char* status) {
    (void)host;
    (void)now;
    (void)reported;
    printf("host: room status %s room %s employer %s status %s\n", code, room, employer, status);
    return 0;
}

static int32_t PBXLINK_CALL PostWakeUpEvent(void* host, const char* code, const DateTime* now, const DateTime* wakeUp,
                                            const char* room, const DateTime* wakeUpAgain, const char* status) {
    (void)host;
    (void)now;
    (void)wakeUp;
    (void)wakeUpAgain;
    printf("host: wake-up %s room %s status %s\n", code, room, status);
    return 0;
}

static int32_t PBXLINK_CALL ShowMessage(void* host, const DateTime* when, const char* text) {
    (void)host;
    (void)when;
    printf("host: message %s\n", text);
    return 0;
}

static int32_t PBXLINK_CALL SetAlarm(void* host, int32_t raised) {
    (void)host;
    printf("host: alarm %s\n", raised ? "raised" : "cleared");
    return 0;
}

static int32_t PBXLINK_CALL GetLinkState(void* host) {
    Host* h = Me(host);
    if (h->Closed) return -1;
    if (!h->Announced) {
        h->Announced = 1;
        return 1; /* just established: once per connection */
    }
    return 0;
}

static int32_t PBXLINK_CALL ResetLink(void* host) {
    (void)host;
    printf("host: the driver asks for a new link\n");
    return 0;
}

int main(int argc, char** argv) {
    const char* address = argc > 2 ? argv[2] : "127.0.0.1";
    const char* dllName = argc > 3 ? argv[3] : "pbxlink.dll";
    WSADATA winsock;
    struct sockaddr_in peer;
    HMODULE dll;
    RunFunction run;
    DriverContext context;
    Host host;
    int32_t result;

    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [ADDRESS] [DLL]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0); /* each line out as it happens */

    dll = LoadLibraryA(dllName);
    if (dll == NULL) {
        fprintf(stderr, "cannot load %s (error %lu)\n", dllName, (unsigned long)GetLastError());
        return 1;
    }
    run = (RunFunction)(void (*)(void))GetProcAddress(dll, "Run");
    if (run == NULL) {
        fprintf(stderr, "%s has no Run\n", dllName);
        return 1;
    }

    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 1;
    memset(&host, 0, sizeof host);
    host.Link = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons((u_short)atoi(argv[1]));
    if (host.Link == INVALID_SOCKET || inet_pton(AF_INET, address, &peer.sin_addr) != 1 ||
        connect(host.Link, (struct sockaddr*)&peer, sizeof peer) != 0) {
        fprintf(stderr, "cannot connect to %s:%s (error %d)\n", address, argv[1], WSAGetLastError());
        return 1;
    }
    printf("host: connected to %s:%s\n", address, argv[1]);

    memset(&context, 0, sizeof context); /* slots the driver never reads stay NULL */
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

    result = run(&context); /* returns once IsStopRequested answers nonzero */
    printf("host: Run returned %d\n", (int)result);

    closesocket(host.Link);
    WSACleanup();
    FreeLibrary(dll);
    return result == 0 ? 0 : 1;
}
