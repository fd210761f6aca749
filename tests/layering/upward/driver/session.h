// The driver may include everything below it.
#include "link/own.h"
