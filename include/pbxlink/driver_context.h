/*
 * driver_context.h: the whole boundary between a host application and the
 * pbxlink driver, and the one header a host includes.
 *
 * The host fills a DriverContext with its callbacks and calls Run on a
 * thread of its own. Run keeps the PBX link working until IsStopRequested
 * answers nonzero and then returns 0. Every callback receives the context's
 * Host value as its first argument. Texts passed in either direction are
 * NUL-terminated byte strings in Windows-1250; pointers the driver passes
 * are valid only during the call.
 *
 * Every entry of DriverContext is one pointer-sized slot, so entry N lies at
 * offset (N-1) * sizeof(void*); on a 32-bit host that is a record of 41
 * consecutive 32-bit entries. Slots the driver never reads may be left NULL.
 *
 * This header compiles as C11 and as C++. It is written by hand, not
 * generated, so a host may include it straight from the source tree.
 *
 * The staff texts quoted below are Windows-1250 bytes; a letter outside
 * ASCII is written as the C escape of its byte (\x9A is the s with caron).
 *
 * The rules a host most often gets wrong
 * --------------------------------------
 *  1. Threads. The driver calls every callback on the thread that runs Run,
 *     one at a time, and starts no threads, arms no timers and takes no
 *     locks. A callback must not call Run.
 *  2. One Run at a time per process. The driver keeps its link state (the
 *     receive buffer, the sequence numbers) once per loaded library, so two
 *     concurrent Runs would share it. A later Run, after the first returned,
 *     carries on with that state; the next (re)connection resets it.
 *  3. Stopping. IsStopRequested is usually set from another thread (a
 *     window, a signal, a service manager): read a flag that is safe to
 *     share (an atomic, or volatile sig_atomic_t set by a signal handler).
 *     The driver asks at the end of every pass, right after every GetJob
 *     and while it waits for an answer, so Run returns within one pass.
 *  4. A stop in the middle of a pass looks like a time-out. A stop noticed
 *     right after GetJob, or while a job waits for the PBX's answer, ends
 *     that pass through the time-out path, as any unanswered job does: the
 *     staff see "Istek vremena za odgovor: Telefonska Centrala se ne
 *     odaziva", SetAlarm(1) and ResetLink are called, and then Run returns
 *     0. A stop during a keep-alive's wait is an unanswered keep-alive:
 *     SetAlarm(1), and for the periodic one also ResetLink and "Telefonska
 *     centrala ne odgovara na poruku keepAlive". Record what comes after
 *     your stop request as a shutdown, not as a link failure.
 *  5. Pacing. There is no sleep in the driver's loop: its pace is that of
 *     ReadByte. A ReadByte that answers "nothing now" at once spins a core
 *     at 100%. Wait a little (tens of milliseconds, e.g. in poll or select)
 *     for a byte before answering "nothing now".
 *  6. GetLinkState answers 1 once per (re)connection, then 0 while the link
 *     is up and -1 while it is down. Every pass that sees 1 resets the
 *     protocol state and sends a keep-alive instead of doing any work, so a
 *     host that keeps answering 1 never has a job taken.
 *  7. DateTime values in both directions are local time.
 *  8. Time-outs. A packet the driver numbers (a job's command, a keep-alive)
 *     must be acknowledged by the PBX: the driver gives up at the first read
 *     that brings nothing at least 16 s after it sent it (more than 15 whole
 *     seconds). A keep-alive goes out when more than 120 whole seconds have
 *     passed without link activity (121 s at the earliest); activity is a
 *     packet received, a (re)connection or a keep-alive. Time is measured
 *     on a monotonic clock, so changing the system time does not matter.
 *  9. Limits. A packet from the PBX is at most 1 MiB from its "<Msg "
 *     through its "</Msg>", however its bytes are timed and framed; a longer
 *     one is dropped and the staff see "Odba\xE8en je nepotpuni paket" once.
 *     One read of the link takes at most 1 MiB through ReadByte, so a line
 *     that never falls silent cannot hold the driver in it. If memory runs
 *     out during a pass, what was received is dropped, a record whose
 *     handling it cut short is not acknowledged (the PBX sends it again), a
 *     job taken in that pass is handed back (a wake-up with "0001" first),
 *     "Nema dovoljno memorije" is traced and shown, and the next pass goes
 *     on. Nothing is ever thrown out of Run.
 * 10. Texts from the host. A job's texts are read up to their first NUL or
 *     the end of their 64-byte arrays, never further. A room holding a
 *     double quote, "<" or "&" is never sent (it could change the packet):
 *     the staff see "Neuspjelo slanje paketa" and the job counts as not
 *     written.
 *
 * Codes the driver uses
 * ---------------------
 *  Job codes (JobRecord.Code, compared byte for byte):
 *    "78" check-in, "79" check-out, "66" allow the outside line,
 *    "67" bar the outside line, "64" set a wake-up call, "65" cancel one.
 *  Job error codes (SetJobError):
 *    "0001" a wake-up set or cancel the PBX did not confirm (also a wake-up
 *           set whose day or time has no usable value, which is not sent,
 *           and a wake-up job cut short by memory running out);
 *    "0003" a job code the driver does not know.
 *  Record codes (the first argument after Host of a posting callback):
 *    105  PostCallCharge, a call charge;
 *    "21" PostRoomStatus, a room status reported by the PBX;
 *    "22" PostWakeUpEvent, a wake-up result reported by the PBX;
 *    "14" PostWakeUpEvent, a wake-up set that the PBX confirmed;
 *    "15" PostWakeUpEvent, a wake-up cancel that the PBX confirmed.
 */
#ifndef PBXLINK_DRIVER_CONTEXT_H
#define PBXLINK_DRIVER_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

/* The library's version; the soname carries the major part. */
#define PBXLINK_VERSION_MAJOR 0
#define PBXLINK_VERSION_MINOR 1
#define PBXLINK_VERSION_PATCH 0

/* PBXLINK_API marks Run for export. On Windows it is __declspec(dllexport)
 * only while the library itself is built (its build defines
 * PBXLINK_BUILDING) and empty for a host: a host that loads the DLL with
 * LoadLibrary never names Run, one that links the import library reaches Run
 * through the import stub just as well, and an empty mark also lets the
 * driver be linked statically, which __declspec(dllimport) would break.
 * Elsewhere it gives Run default visibility, as the library is built with
 * hidden visibility. */
#if defined(_WIN32)
#if defined(PBXLINK_BUILDING)
#define PBXLINK_API __declspec(dllexport)
#else
#define PBXLINK_API
#endif
#elif defined(__GNUC__)
#define PBXLINK_API __attribute__((visibility("default")))
#else
#define PBXLINK_API
#endif

/* PBXLINK_CALL is the calling convention of Run and of every callback:
 * __cdecl on 32-bit Windows, whatever the host's compiler defaults to, and
 * the platform's one convention elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define PBXLINK_CALL __cdecl
#else
#define PBXLINK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A date-time: days since 30 December 1899 00:00, the fraction being the
 * time of day. Status 0 is valid, anything else invalid. */
typedef struct DateTime {
    double Days;
    int32_t Status;
} DateTime;

/* A duration in days, with the same status convention. */
typedef struct DateTimeSpan {
    double Days;
    int32_t Status;
} DateTimeSpan;

/* Size of every text field of a JobRecord, its NUL included. The driver
 * reads a text up to its first NUL or the end of its array, never further. */
#define PBX_JOB_TEXT_SIZE 64

/* The job record that GetJob fills. The driver zeroes Reserved1 and
 * Reserved15 before GetJob and writes TakenAt; of the rest it reads only
 * Code, Extension, WakeUpDay (its date) and WakeUpTime (its time of day). */
typedef struct JobRecord {
    int32_t Reserved1;
    int32_t Reserved2;
    char Code[PBX_JOB_TEXT_SIZE];
    char Extension[PBX_JOB_TEXT_SIZE];
    char Text5[PBX_JOB_TEXT_SIZE];
    double Value6;
    char Text7[PBX_JOB_TEXT_SIZE];
    char Text8[PBX_JOB_TEXT_SIZE];
    DateTime WakeUpDay;
    DateTime WakeUpTime;
    double Value11;
    DateTime TakenAt;
    int32_t Value13;
    char Text14[PBX_JOB_TEXT_SIZE];
    int32_t Reserved15;
} JobRecord;

/*
 * The callbacks. Unless a callback says otherwise, the driver ignores its
 * result, a NULL slot is simply not called, and every pointer the driver
 * passes (texts, DateTime values, the job record) is the driver's and valid
 * only during that call: copy what you keep.
 *
 * GetJob (12): asked once per pass while the link is up, for at most one
 *   job. Answer 0 after writing a job into *job; any other value means no
 *   job now. The record is the driver's, created empty for every call: all
 *   zero, texts empty, its DateTime fields 0.0 and valid. Fill Code and
 *   Extension (each read up to its first NUL or its 64th byte; a room
 *   telephone's extension as the PBX knows it), and for "64"/"65" the
 *   date part of WakeUpDay and the time-of-day part of WakeUpTime. Keep
 *   the job queued until ReleaseJob: if the host asks to stop just as a job
 *   is taken, that job is neither sent nor released nor reported. NULL:
 *   there are never any jobs.
 * ReleaseJob (14): the job taken by the last GetJob has been attempted;
 *   called once for every job taken, after its command's outcome is known,
 *   with the same record (TakenAt now holds the moment it was taken). The
 *   driver never retries a job: retrying is the host's decision. For "78",
 *   "79", "66" and "67" nothing else is reported: the outcome is in the
 *   messages shown between GetJob and ReleaseJob ("Primljen je ACK" when
 *   the PBX confirmed, "Primljen je odgovor gre\x9Ake " followed by the
 *   PBX's error code, ":" and its error text when it refused; neither when
 *   it did not answer or the packet was not written). For a wake-up the
 *   outcome also comes through SetJobError or PostWakeUpEvent.
 * SetJobError (15): the job failed, with the error code "0001" or "0003"
 *   (see the codes above) and the job's record. For a wake-up the PBX did
 *   not confirm it comes after ReleaseJob; for a wake-up that was not sent
 *   (unusable time) and for an unknown code it comes before ReleaseJob.
 * ReadByte (17): store the next byte from the PBX in *byte and answer 0;
 *   answer -99 for a system error on the link; any other value means no
 *   byte now. Called one byte at a time, again and again: wait a little
 *   for a byte before answering "nothing now" (rule 5). NULL: nothing is
 *   ever received (and nothing paces the loop).
 * WriteData (18): write count bytes (not NUL-terminated; the whole packet
 *   in one call) to the PBX and answer 0 when all are written; -99 for a
 *   system error on the link; any other value means not written (the staff
 *   see "Neuspjelo slanje paketa"). The driver never retries. NULL: nothing
 *   is ever written.
 * IsStopRequested (19): answer nonzero to make Run return (rules 3 and 4).
 *   NULL: Run never returns.
 *
 * The posting callbacks and the PBX's acknowledgment. The driver
 *   acknowledges a record from the PBX (a call charge, a room status, a
 *   wake-up result) only after the posting callback has returned, and the
 *   PBX never sends an acknowledged record again: from that moment the host
 *   holds the only copy. So a posting callback should return only once the
 *   record is safe (stored: committed to a local database, or written and
 *   flushed to a local file), and should store locally, never call a
 *   remote system: while the callback runs the PBX waits for its
 *   acknowledgment and the driver does nothing else, and a callback that
 *   returns before the record is stored loses it if storing then fails.
 *   The callback's return value is ignored, whatever it is: the record is
 *   acknowledged once the callback has returned. A record the driver shows
 *   but does not post (no usable start, no positive amount) or drops
 *   without a word (no room, no status) is acknowledged all the same, once
 *   the driver is done with it. A record whose handling is cut short
 *   (memory running out) is not acknowledged, and the PBX sends it again.
 *   The "14" and "15" wake-up postings are the driver's own report of a job
 *   the PBX confirmed; no acknowledgment follows them.
 * PostCallCharge (21): a call charge from the PBX for billing: the code
 *   105, the start of the call, the start again (the same value), the
 *   duration (a span of exactly the reported seconds), the room, the number
 *   0, the amount and the number dialled. Posted only for a record with a
 *   room, a valid start and an amount above 0, before the PBX gets its
 *   acknowledgment (see above). The driver does not look for duplicates: a
 *   record the PBX sends again (when the acknowledgment was not written or
 *   did not reach it, e.g. across a reconnection) is posted again, so a
 *   billing host should recognise it.
 * PostRoomStatus (22): a room status from the PBX: the code "21", now, the
 *   moment of the event (now when the PBX gave none or an unusable one), the
 *   room, the employer ("0001" when the PBX gave none) and the status text,
 *   passed on as the PBX sent it. Posted only with a room and a status,
 *   before the PBX gets its acknowledgment (see above).
 * PostWakeUpEvent (23): a wake-up event: the code, now, the wake-up moment,
 *   the room, the wake-up moment again and a status text. "22": a result
 *   from the PBX (the moment it reported, or now; its status as sent),
 *   posted before the PBX gets its acknowledgment (see above); "14"/"15":
 *   a wake-up set/cancel job the PBX confirmed (the job's moment; the
 *   status empty).
 * ShowMessage (28): one line for the hotel staff, with its local date-time:
 *   what was sent and received, link events, errors. Fixed Croatian texts
 *   in Windows-1250, some with the PBX's own text inside; the call-charge
 *   lines end with a line feed. It is the only report of a plain job's
 *   outcome (see ReleaseJob); a host that reads outcomes from it compares
 *   whole texts or prefixes, never a search inside, since every received
 *   packet is echoed after "Primljen je paket: ".
 * SetAlarm (29): 1 raises the link alarm (the link was lost, the PBX did not
 *   answer, a keep-alive after a reconnection was not acknowledged), 0
 *   clears it (a keep-alive was answered).
 * GetLinkState (30): asked at the start of every pass. -1 the link is down
 *   (the first such pass reports the loss once and calls ResetLink); 0 the
 *   link is up; 1 the link has just been (re)established: answer it once
 *   per connection (rule 6). Any other value counts as up but does not
 *   re-arm the loss report. NULL: the link is always up.
 * ResetLink (31): drop the link and connect again: answer -1 from
 *   GetLinkState until it is back, then 1 once. Called on the first pass
 *   that sees the link down, when a job's answer timed out (a stop included,
 *   rule 4) and when a keep-alive went unanswered. Reconnect without
 *   blocking the driver's thread for long.
 * TraceName (39), TraceNumber (41): name the daily trace file
 *   <YYYYMMDD>-<TraceName>-<TraceNumber>.trace, one line per frame
 *   received, packet sent and link event. NULL counts as an empty name; a
 *   name holding '/' or '\' is refused: nothing is written and the staff
 *   see "Nije uspjelo zapisivanje u TRACE datoteku", as for any failed
 *   trace write. TraceNumber is read as a signed 32-bit number.
 *
 * Where the trace goes: the file is written in the directory of the host's
 *   executable, unless the environment variable PBXLINK_TRACE_DIR is set
 *   and not empty: then in the directory it names, taken as it stands (an
 *   installed host lives where it may not write, in /usr/bin say, so set
 *   it there; the packaged pbxhost service sets it to /var/log/pbxlink).
 *   The driver reads it once, at its first trace line, where it would find
 *   the executable's directory, and keeps the answer while the library
 *   stays loaded (later Runs included): set it before the first Run. A
 *   directory that is missing or not writable makes every trace line fail
 *   with the message above, as any failed write does; the driver goes on,
 *   and makes no directory. The refused TraceNames stay refused.
 *
 * How large a day's trace grows: at most PBXLINK_TRACE_MAX_BYTES bytes (a
 *   positive decimal count; unset or anything else: 268435456, 256 MiB),
 *   read once with PBXLINK_TRACE_DIR. The line that would take the day's
 *   file past it (its size on disk, whatever else appended to it) is
 *   written as "HH:MM:SS TRACE datoteka je puna za danas; zapisivanje se
 *   nastavlja sutra" instead, the staff see "Nije uspjelo zapisivanje u
 *   TRACE datoteku" once, and nothing more goes into that day's file; the
 *   next day's file is written again. A day's file never passes the limit
 *   by more than that one line. These two are the driver's only
 *   environment variables.
 */
typedef struct DriverContext {
    void* Host;                                                                       /*  1 */
    void* Unread2[10];                                                                /*  2-11 */
    int32_t(PBXLINK_CALL* GetJob)(void* host, JobRecord* job);                        /* 12: 0 a job was written */
    void* Unread13;                                                                   /* 13 */
    int32_t(PBXLINK_CALL* ReleaseJob)(void* host, JobRecord* job);                    /* 14 */
    int32_t(PBXLINK_CALL* SetJobError)(void* host, const char* code, JobRecord* job); /* 15 */
    void* Unread16;                                                                   /* 16 */
    int32_t(PBXLINK_CALL* ReadByte)(void* host, unsigned char* byte); /* 17: 0 byte, -99 error, else none */
    int32_t(PBXLINK_CALL* WriteData)(void* host, const char* bytes, int32_t count); /* 18: 0 written, -99 error */
    int32_t(PBXLINK_CALL* IsStopRequested)(void* host);                             /* 19: nonzero stop */
    void* Unread20;                                                                 /* 20 */
    int32_t(PBXLINK_CALL* PostCallCharge)(void* host, int32_t code, const DateTime* start, const DateTime* startAgain,
                                          const DateTimeSpan* duration, const char* room, int32_t zero, double charge,
                                          const char* calledNumber); /* 21 */
    int32_t(PBXLINK_CALL* PostRoomStatus)(void* host, const char* code, const DateTime* now, const DateTime* reported,
                                          const char* room, const char* employer, const char* status); /* 22 */
    int32_t(PBXLINK_CALL* PostWakeUpEvent)(void* host, const char* code, const DateTime* now, const DateTime* wakeUp,
                                           const char* room, const DateTime* wakeUpAgain, const char* status); /* 23 */
    void* Unread24[4];                                                                      /* 24-27 */
    int32_t(PBXLINK_CALL* ShowMessage)(void* host, const DateTime* when, const char* text); /* 28 */
    int32_t(PBXLINK_CALL* SetAlarm)(void* host, int32_t raised);                            /* 29 */
    int32_t(PBXLINK_CALL* GetLinkState)(void* host); /* 30: -1 down, 0 up, 1 (re)connected */
    int32_t(PBXLINK_CALL* ResetLink)(void* host);    /* 31 */
    void* Unread32[7];                               /* 32-38 */
    const char* TraceName;                           /* 39 */
    void* Unread40;                                  /* 40 */
    intptr_t TraceNumber;                            /* 41: a signed 32-bit value */
} DriverContext;

/* The one export. Runs the driver on the calling thread until
 * IsStopRequested answers nonzero, then returns 0; it has no other result
 * and reports no error (a NULL context returns 0 at once). The context must
 * stay valid and unchanged while Run runs. */
PBXLINK_API int32_t PBXLINK_CALL Run(DriverContext* context);

/* The type of Run, for a host that looks it up with dlsym or GetProcAddress. */
typedef int32_t(PBXLINK_CALL* PbxlinkRunFunction)(DriverContext* context);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define PBX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PBX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define PBX_ENTRY_OFFSET(n) ((size_t)((n) - 1) * sizeof(void*))
PBX_STATIC_ASSERT(offsetof(DriverContext, Host) == PBX_ENTRY_OFFSET(1), "Host");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetJob) == PBX_ENTRY_OFFSET(12), "GetJob");
PBX_STATIC_ASSERT(offsetof(DriverContext, ReleaseJob) == PBX_ENTRY_OFFSET(14), "ReleaseJob");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetJobError) == PBX_ENTRY_OFFSET(15), "SetJobError");
PBX_STATIC_ASSERT(offsetof(DriverContext, ReadByte) == PBX_ENTRY_OFFSET(17), "ReadByte");
PBX_STATIC_ASSERT(offsetof(DriverContext, WriteData) == PBX_ENTRY_OFFSET(18), "WriteData");
PBX_STATIC_ASSERT(offsetof(DriverContext, IsStopRequested) == PBX_ENTRY_OFFSET(19), "IsStopRequested");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostCallCharge) == PBX_ENTRY_OFFSET(21), "PostCallCharge");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostRoomStatus) == PBX_ENTRY_OFFSET(22), "PostRoomStatus");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostWakeUpEvent) == PBX_ENTRY_OFFSET(23), "PostWakeUpEvent");
PBX_STATIC_ASSERT(offsetof(DriverContext, ShowMessage) == PBX_ENTRY_OFFSET(28), "ShowMessage");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetAlarm) == PBX_ENTRY_OFFSET(29), "SetAlarm");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetLinkState) == PBX_ENTRY_OFFSET(30), "GetLinkState");
PBX_STATIC_ASSERT(offsetof(DriverContext, ResetLink) == PBX_ENTRY_OFFSET(31), "ResetLink");
PBX_STATIC_ASSERT(offsetof(DriverContext, TraceName) == PBX_ENTRY_OFFSET(39), "TraceName");
PBX_STATIC_ASSERT(offsetof(DriverContext, TraceNumber) == PBX_ENTRY_OFFSET(41), "TraceNumber");
PBX_STATIC_ASSERT(sizeof(DriverContext) == PBX_ENTRY_OFFSET(42), "41 slots");

/* The records the driver and the host exchange by pointer, as a 64-bit host
 * lays them out: every double on an 8-byte boundary, so DateTime and
 * DateTimeSpan end in 4 bytes of padding after Status; JobRecord has none. */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
PBX_STATIC_ASSERT(offsetof(DateTime, Days) == 0, "DateTime.Days");
PBX_STATIC_ASSERT(offsetof(DateTime, Status) == 8, "DateTime.Status");
PBX_STATIC_ASSERT(sizeof(DateTime) == 16, "DateTime size");
PBX_STATIC_ASSERT(offsetof(DateTimeSpan, Days) == 0, "DateTimeSpan.Days");
PBX_STATIC_ASSERT(offsetof(DateTimeSpan, Status) == 8, "DateTimeSpan.Status");
PBX_STATIC_ASSERT(sizeof(DateTimeSpan) == 16, "DateTimeSpan size");
PBX_STATIC_ASSERT(offsetof(JobRecord, Reserved1) == 0, "JobRecord.Reserved1");
PBX_STATIC_ASSERT(offsetof(JobRecord, Reserved2) == 4, "JobRecord.Reserved2");
PBX_STATIC_ASSERT(offsetof(JobRecord, Code) == 8, "JobRecord.Code");
PBX_STATIC_ASSERT(offsetof(JobRecord, Extension) == 72, "JobRecord.Extension");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text5) == 136, "JobRecord.Text5");
PBX_STATIC_ASSERT(offsetof(JobRecord, Value6) == 200, "JobRecord.Value6");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text7) == 208, "JobRecord.Text7");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text8) == 272, "JobRecord.Text8");
PBX_STATIC_ASSERT(offsetof(JobRecord, WakeUpDay) == 336, "JobRecord.WakeUpDay");
PBX_STATIC_ASSERT(offsetof(JobRecord, WakeUpTime) == 352, "JobRecord.WakeUpTime");
PBX_STATIC_ASSERT(offsetof(JobRecord, Value11) == 368, "JobRecord.Value11");
PBX_STATIC_ASSERT(offsetof(JobRecord, TakenAt) == 376, "JobRecord.TakenAt");
PBX_STATIC_ASSERT(offsetof(JobRecord, Value13) == 392, "JobRecord.Value13");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text14) == 396, "JobRecord.Text14");
PBX_STATIC_ASSERT(offsetof(JobRecord, Reserved15) == 460, "JobRecord.Reserved15");
PBX_STATIC_ASSERT(sizeof(JobRecord) == 464, "JobRecord size");
#endif

/* ---- Windows -------------------------------------------------------------
 *
 * pbxlink.dll exports Run undecorated, on 32-bit and 64-bit alike, and
 * nothing else. Loading it needs nothing of the host: it registers with no
 * runtime and starts nothing; LoadLibraryA and GetProcAddress(dll, "Run")
 * are all a host does before calling Run.
 *
 * <windows.h> defines GetJob as a macro (GetJobA or GetJobW, the printer
 * API of <winspool.h>). Included before this header, it silently renames
 * the GetJob slot to GetJobA; included after it, every later use of
 * context.GetJob turns into context.GetJobA, which does not exist, and the
 * host does not compile. Define WIN32_LEAN_AND_MEAN before including
 * <windows.h>, which leaves the printer API out, or write #undef GetJob
 * after it and call the printer function, if the host needs it, by its full
 * name GetJobA or GetJobW.
 *
 * A 32-bit Windows host lays the records out as below (Windows compilers put
 * every double of a struct on an 8-byte boundary; 32-bit Linux compilers do
 * not, hence the guard on the system as well as on the pointer size). */
#if defined(_WIN32) && UINTPTR_MAX == 0xFFFFFFFFu
PBX_STATIC_ASSERT(sizeof(void*) == 4, "32-bit entries");
PBX_STATIC_ASSERT(offsetof(DriverContext, Host) == 0, "Host at entry 1");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetJob) == 44, "GetJob at entry 12");
PBX_STATIC_ASSERT(offsetof(DriverContext, ReleaseJob) == 52, "ReleaseJob at entry 14");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetJobError) == 56, "SetJobError at entry 15");
PBX_STATIC_ASSERT(offsetof(DriverContext, ReadByte) == 64, "ReadByte at entry 17");
PBX_STATIC_ASSERT(offsetof(DriverContext, WriteData) == 68, "WriteData at entry 18");
PBX_STATIC_ASSERT(offsetof(DriverContext, IsStopRequested) == 72, "IsStopRequested at entry 19");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostCallCharge) == 80, "PostCallCharge at entry 21");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostRoomStatus) == 84, "PostRoomStatus at entry 22");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostWakeUpEvent) == 88, "PostWakeUpEvent at entry 23");
PBX_STATIC_ASSERT(offsetof(DriverContext, ShowMessage) == 108, "ShowMessage at entry 28");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetAlarm) == 112, "SetAlarm at entry 29");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetLinkState) == 116, "GetLinkState at entry 30");
PBX_STATIC_ASSERT(offsetof(DriverContext, ResetLink) == 120, "ResetLink at entry 31");
PBX_STATIC_ASSERT(offsetof(DriverContext, TraceName) == 152, "TraceName at entry 39");
PBX_STATIC_ASSERT(offsetof(DriverContext, TraceNumber) == 160, "TraceNumber at entry 41");
PBX_STATIC_ASSERT(sizeof(DriverContext) == 164, "41 consecutive 32-bit entries");
PBX_STATIC_ASSERT(offsetof(DateTime, Days) == 0, "DateTime.Days");
PBX_STATIC_ASSERT(offsetof(DateTime, Status) == 8, "DateTime.Status");
PBX_STATIC_ASSERT(sizeof(DateTime) == 16, "DateTime size");
PBX_STATIC_ASSERT(offsetof(DateTimeSpan, Status) == 8, "DateTimeSpan.Status");
PBX_STATIC_ASSERT(sizeof(DateTimeSpan) == 16, "DateTimeSpan size");
PBX_STATIC_ASSERT(offsetof(JobRecord, Reserved1) == 0, "JobRecord.Reserved1");
PBX_STATIC_ASSERT(offsetof(JobRecord, Reserved2) == 4, "JobRecord.Reserved2");
PBX_STATIC_ASSERT(offsetof(JobRecord, Code) == 8, "JobRecord.Code");
PBX_STATIC_ASSERT(offsetof(JobRecord, Extension) == 72, "JobRecord.Extension");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text5) == 136, "JobRecord.Text5");
PBX_STATIC_ASSERT(offsetof(JobRecord, Value6) == 200, "JobRecord.Value6");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text7) == 208, "JobRecord.Text7");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text8) == 272, "JobRecord.Text8");
PBX_STATIC_ASSERT(offsetof(JobRecord, WakeUpDay) == 336, "JobRecord.WakeUpDay");
PBX_STATIC_ASSERT(offsetof(JobRecord, WakeUpTime) == 352, "JobRecord.WakeUpTime");
PBX_STATIC_ASSERT(offsetof(JobRecord, Value11) == 368, "JobRecord.Value11");
PBX_STATIC_ASSERT(offsetof(JobRecord, TakenAt) == 376, "JobRecord.TakenAt");
PBX_STATIC_ASSERT(offsetof(JobRecord, Value13) == 392, "JobRecord.Value13");
PBX_STATIC_ASSERT(offsetof(JobRecord, Text14) == 396, "JobRecord.Text14");
PBX_STATIC_ASSERT(offsetof(JobRecord, Reserved15) == 460, "JobRecord.Reserved15");
PBX_STATIC_ASSERT(sizeof(JobRecord) == 464, "JobRecord size");
#endif

#endif /* PBXLINK_DRIVER_CONTEXT_H */
