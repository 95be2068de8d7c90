// The bus driver's descriptor: the framework made into the composite device's bus.
#pragma once

#include "framework/driver/descriptor.h"

extern const VESKUSB_DRIVER_DESCRIPTOR PN48BUS_Descriptor;
