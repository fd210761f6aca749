/* abi_header_c.c: the host ABI header compiles as C11 and lays its slots
 * out as a host expects. */
#include <stdio.h>

#include "pbxlink/driver_context.h"

static int32_t Stop(void* host) {
    (void)host;
    return 1;
}

int main(void) {
    DriverContext context = {0};
    context.IsStopRequested = Stop;
    context.TraceName = "abi";
    if (sizeof(context) != 41 * sizeof(void*)) {
        printf("DriverContext has %u bytes\n", (unsigned)sizeof(context));
        return 1;
    }
    if ((const char*)&context.TraceNumber - (const char*)&context != 40 * (long)sizeof(void*)) return 1;
    /* Under Wine the exit code alone proves nothing: the line does. */
    printf("abi header: ok\n");
    return 0;
}
