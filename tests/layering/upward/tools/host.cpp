// A tool that reaches inside the driver: refused as well.
#include "pbxlink/driver_context.h"
#include "link/own.h"
