// Serial-port umbrella header: the IOCTL_SERIAL_* codes, the SERIAL_* records, the bit values and
// the device-interface class of the Windows serial-port model. Include after (or instead of)
// "wdm.h".
#pragma once

#include "wdm.h"
#include "serial/ioctls.h"
#include "serial/records.h"
#include "serial/bits.h"
#include "serial/interfaces.h"
