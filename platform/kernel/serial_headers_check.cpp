// Compiles the serial header on its own, so a header that stops standing alone fails the build.
#include "serial.h"
