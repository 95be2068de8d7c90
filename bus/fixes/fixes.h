// System-setting fixes made when a bus FDO is added, each change journaled under the driver
// key. A fix is off while its configuration value is 0 or absent; the fixes and the journal
// writer are not built yet and report STATUS_NOT_IMPLEMENTED when configured.
#pragma once

#include "bus/context/bus_context.h"

NTSTATUS CDCBUS_FixTcpWindowSize(PDEVICE_OBJECT Fdo);
NTSTATUS CDCBUS_FixMediaCenterTelephony(PDEVICE_OBJECT Fdo);
// Type: REG_DWORD or REG_SZ (decimal text).
NTSTATUS CDCBUS_WriteSystemValueJournaled(PDEVICE_OBJECT Fdo, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                          ULONG Number);
