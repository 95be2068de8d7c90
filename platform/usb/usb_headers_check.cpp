// Compiles the USB headers on their own, so a header that stops standing alone fails the build.
#include "usb.h"
#include "usb/cdc.h"
