/*
 * driver_context.h: the whole boundary between a host application and the
 * pbxlink driver.
 *
 * The host fills a DriverContext and calls Run on a thread of its own. Run
 * keeps the PBX link working until IsStopRequested answers nonzero and then
 * returns 0. Every callback receives the context's Host value as its first
 * argument. Texts passed in either direction are NUL-terminated byte strings
 * in Windows-1250; pointers the driver passes are valid only during the call.
 *
 * Every entry of DriverContext is one pointer-sized slot, so entry N lies at
 * offset (N-1) * sizeof(void*); on a 32-bit host that is a record of 41
 * consecutive 32-bit entries. Slots the driver never reads may be left NULL.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef PBXLINK_DRIVER_CONTEXT_H
#define PBXLINK_DRIVER_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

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

typedef struct DriverContext {
    void* Host;                                                   /*  1 */
    void* Unread2[10];                                            /*  2-11 */
    int32_t (*GetJob)(void* host, JobRecord* job);                /* 12: 0 a job was written */
    void* Unread13;                                               /* 13 */
    int32_t (*ReleaseJob)(void* host, JobRecord* job);            /* 14 */
    int32_t (*SetJobError)(void* host, const char* code, JobRecord* job); /* 15 */
    void* Unread16;                                               /* 16 */
    int32_t (*ReadByte)(void* host, unsigned char* byte);         /* 17: 0 byte, -99 error, else none now */
    int32_t (*WriteData)(void* host, const char* bytes, int32_t count); /* 18: 0 written, -99 error */
    int32_t (*IsStopRequested)(void* host);                       /* 19 */
    void* Unread20;                                               /* 20 */
    int32_t (*PostCallCharge)(void* host, int32_t code, const DateTime* start,
                              const DateTime* startAgain, const DateTimeSpan* duration,
                              const char* room, int32_t zero, double charge,
                              const char* calledNumber);          /* 21 */
    int32_t (*PostRoomStatus)(void* host, const char* code, const DateTime* now,
                              const DateTime* reported, const char* room,
                              const char* employer, const char* status); /* 22 */
    int32_t (*PostWakeUpEvent)(void* host, const char* code, const DateTime* now,
                               const DateTime* wakeUp, const char* room,
                               const DateTime* wakeUpAgain, const char* status); /* 23 */
    void* Unread24[4];                                            /* 24-27 */
    int32_t (*ShowMessage)(void* host, const DateTime* when, const char* text); /* 28 */
    int32_t (*SetAlarm)(void* host, int32_t raised);              /* 29 */
    int32_t (*GetLinkState)(void* host);                          /* 30: -1 down, 0 up, 1 (re-)established */
    int32_t (*ResetLink)(void* host);                             /* 31 */
    void* Unread32[7];                                            /* 32-38 */
    const char* TraceName;                                        /* 39 */
    void* Unread40;                                               /* 40 */
    intptr_t TraceNumber;                                         /* 41: a signed 32-bit value */
} DriverContext;

/* The one export. Returns 0 when the host asked to stop. */
#if defined(_WIN32)
__declspec(dllexport)
#elif defined(__GNUC__)
__attribute__((visibility("default")))
#endif
int32_t Run(DriverContext* context);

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
