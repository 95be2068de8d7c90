// Kernel-mode umbrella header of the platform substitute.
#pragma once

#include "km/basetypes.h"
#include "km/ntstatus.h"
#include "km/ke.h"
#include "km/rtl.h"
#include "km/registry.h"
#include "km/io.h"
