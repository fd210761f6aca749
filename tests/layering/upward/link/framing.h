// A link header that reaches up into the driver: the layering check must
// refuse it.
#include "driver/session.h"
#include "link/own.h"
