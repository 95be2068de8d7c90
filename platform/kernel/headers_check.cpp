// Compiles the public headers on their own, so a header that stops standing alone fails the build.
#include "wdm.h"
#include "kernel/sim.h"
