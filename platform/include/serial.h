// Serial-port umbrella header: the IOCTL_SERIAL_* codes, the SERIAL_* records and the bit values
// of the Windows serial-port model. Include after (or instead of) "wdm.h".
#pragma once

#include "wdm.h"
#include "serial/ioctls.h"
#include "serial/records.h"
#include "serial/bits.h"
