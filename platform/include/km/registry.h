// Registry routines (Zw*, Rtl*Registry*). Filled in with the registry.
#pragma once

#include "km/basetypes.h"
#include "km/ntstatus.h"
