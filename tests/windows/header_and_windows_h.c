/* header_and_windows_h.c: the ABI header and <windows.h> in one host, in
 * either order. Compiled (not run) by scripts/check_windows_header.sh with
 * both mingw-w64 compilers:
 *   PBX_WINDOWS_H_FIRST  <windows.h> first, as most hosts have it: the
 *                        GetJob slot is renamed GetJobA throughout, and the
 *                        host still compiles;
 *   PBX_UNDEF_GET_JOB    the header first, then <windows.h> and
 *                        #undef GetJob, as the header advises;
 *   PBX_LEAN             WIN32_LEAN_AND_MEAN, then the header first, as the
 *                        header advises too;
 *   none of them         the header first and <windows.h> after it with no
 *                        remedy, which must not compile: the header's
 *                        warning is true. */
#if defined(PBX_LEAN)
#define WIN32_LEAN_AND_MEAN
#endif

#if defined(PBX_WINDOWS_H_FIRST)
#include <windows.h>
#include "pbxlink/driver_context.h"
#else
#include "pbxlink/driver_context.h"
#include <windows.h>
#if defined(PBX_UNDEF_GET_JOB)
#undef GetJob
#endif
#endif

static int32_t Job(void* host, JobRecord* job) {
    (void)host;
    (void)job;
    return 1;
}

int Fill(DriverContext* context) {
    context->GetJob = Job;
    return context->GetJob != 0 && offsetof(DriverContext, GetJob) == 11 * sizeof(void*);
}
