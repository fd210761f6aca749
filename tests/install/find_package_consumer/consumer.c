/* consumer.c: links the installed library through find_package, checks that
 * the header's version is the package's, and runs the driver with a host
 * that asks to stop at once: Run answers 0 after its start trace line,
 * which lands beside this executable. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include "pbxlink/driver_context.h"

static int stopQuestions = 0;

static int32_t PBXLINK_CALL StopAtOnce(void* host) {
    (void)host;
    ++stopQuestions;
    return 1;
}

/* True when the executable's directory holds a trace file of this run. */
static int TraceWritten(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == NULL) return 0;
    int found = 0;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        size_t n = strlen(entry->d_name);
        const char* suffix = "-consumer-7.trace";
        if (n > strlen(suffix) && strcmp(entry->d_name + n - strlen(suffix), suffix) == 0) found = 1;
    }
    closedir(dir);
    return found;
}

int main(int argc, char** argv) {
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", PBXLINK_VERSION_MAJOR, PBXLINK_VERSION_MINOR, PBXLINK_VERSION_PATCH);
    if (strcmp(version, PACKAGE_VERSION_TEXT) != 0) {
        printf("header %s, package %s\n", version, PACKAGE_VERSION_TEXT);
        return 1;
    }
    DriverContext context;
    memset(&context, 0, sizeof context);
    context.IsStopRequested = StopAtOnce;
    context.TraceName = "consumer";
    context.TraceNumber = 7;
    int32_t result = Run(&context);
    if (result != 0 || stopQuestions != 1) {
        printf("Run answered %d after %d stop questions\n", (int)result, stopQuestions);
        return 1;
    }
    if (argc > 1 && !TraceWritten(argv[1])) {
        printf("no trace file in %s\n", argv[1]);
        return 1;
    }
    printf("find_package consumer: pbxlink %s ran\n", version);
    return 0;
}
