/* header_version.c: the version the public header carries is the project's
 * version (PROJECT_MAJOR, _MINOR and _PATCH come from the build). */
#include <stdio.h>

#include "pbxlink/driver_context.h"

int main(void) {
    if (PBXLINK_VERSION_MAJOR != PROJECT_MAJOR || PBXLINK_VERSION_MINOR != PROJECT_MINOR ||
        PBXLINK_VERSION_PATCH != PROJECT_PATCH) {
        printf("the header says %d.%d.%d, the project %d.%d.%d\n", PBXLINK_VERSION_MAJOR, PBXLINK_VERSION_MINOR,
               PBXLINK_VERSION_PATCH, PROJECT_MAJOR, PROJECT_MINOR, PROJECT_PATCH);
        return 1;
    }
    printf("header and project are %d.%d.%d\n", PROJECT_MAJOR, PROJECT_MINOR, PROJECT_PATCH);
    return 0;
}
