// USB umbrella header: standard descriptors, USBD status codes, URBs and their builders, and the
// internal IOCTLs of the USB stack. Include after (or instead of) "wdm.h".
#pragma once

#include "wdm.h"
#include "usb/descriptors.h"
#include "usb/usbd_status.h"
#include "usb/urb.h"
#include "usb/urb_build.h"
#include "usb/ioctl.h"
