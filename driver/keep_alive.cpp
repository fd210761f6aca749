// Placeholder until the keep-alive exchange lands: the PBX never answers.
#include "driver/keep_alive.h"

namespace pbxlink {

int32_t SendKeepAlive(const DriverContext*) { return 1; }

}  // namespace pbxlink
