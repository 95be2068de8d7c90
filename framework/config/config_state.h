// What the configuration model reads from the framework device extension beyond its own fields.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "framework/driver/extension.h"
#include "framework/driver/outside_os_code.h"

// Framework parameter "Configuration": the preferred configuration, 1-based.
#define VESKUSB_PARAMETER_CONFIGURATION 10

constexpr ULONG VESKUSB_TAG_TREE = MAKE_POOL_TAG("VUgz");
constexpr ULONG VESKUSB_TAG_COPY = MAKE_POOL_TAG("VUgp");

// The OS code of the device's driver context (0 without one).
inline ULONG VESKUSB_ConfigOsCode(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension != nullptr && Extension->DriverContext != nullptr ? Extension->DriverContext->OsVersionCode : 0;
}
