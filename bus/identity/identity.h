// Child identities: scenario settings and ID expansion of the parsed functions. Not built yet:
// both report STATUS_NOT_IMPLEMENTED.
#pragma once

#include "bus/functions/functions.h"

[[nodiscard]] NTSTATUS CDCBUS_LoadFunctionSettings(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION First,
                                                   PCDCBUS_BUS_CONTEXT Context);
[[nodiscard]] NTSTATUS CDCBUS_ExpandAllFunctionIds(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION First);
