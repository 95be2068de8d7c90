// The function records the configuration is split into. The parse itself is not built yet:
// it reports STATUS_NOT_IMPLEMENTED, so a start parses nothing and ParseStatus fails.
#pragma once

#include "bus/context/bus_context.h"
#include "framework/config/config_model.h"

typedef struct _CDCBUS_FUNCTION CDCBUS_FUNCTION, *PCDCBUS_FUNCTION;

// The root record of the configuration's functions, or NULL with *Status saying why.
PCDCBUS_FUNCTION CDCBUS_ParseFunctions(NTSTATUS* Status, PVESKUSB_CONFIGURATION Configuration);
// The first top-level function under the root, or NULL.
PCDCBUS_FUNCTION CDCBUS_FirstTopLevelFunction(PCDCBUS_FUNCTION Root);
// Frees every record of the root's allocation ring; NULL does nothing.
void CDCBUS_FreeFunctions(PCDCBUS_FUNCTION Root);
