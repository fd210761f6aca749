// A folder may include its own headers.
#include "pbxlink/driver_context.h"
