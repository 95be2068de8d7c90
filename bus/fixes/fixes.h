// System-setting fixes made when a bus FDO is added, each change journaled under the driver key
// (journal_format.h). A fix is off while its configuration value is 0 or absent. PASSIVE_LEVEL,
// inside the device-added hook; the journal handles stay open until the hook closes them.
#pragma once

#include "bus/context/bus_context.h"

// A DWORD configuration value of the device's driver key; 0 when absent or unreadable.
ULONG CDCBUS_ReadFixSetting(PDEVICE_OBJECT Fdo, PCWSTR Name);

// "VESK_TCPWindowSizeFix_MinValue": raises the system's TCP receive window to that minimum.
NTSTATUS CDCBUS_FixTcpWindowSize(PDEVICE_OBJECT Fdo);
// "VESK_TcpWindowSize_Override": sets "TcpWindowSize" to that number on OS codes 4 and 5.
NTSTATUS CDCBUS_OverrideTcpWindowSize(PDEVICE_OBJECT Fdo);
// "VESK_MCECIDFix" on a Media Center system: flag 2 turns off the telephony notifications of
// every loaded user hive, then flag 4 the Media Center service's telephony.
NTSTATUS CDCBUS_FixMediaCenterTelephony(PDEVICE_OBJECT Fdo);
// STATUS_SUCCESS when at least one hive's write succeeded, else the status that ended the walk
// of \Registry\User (STATUS_NO_MORE_ENTRIES after a full walk).
NTSTATUS CDCBUS_DisableUserTelephonyNotifications(PDEVICE_OBJECT Fdo);

// Creates or opens both journal subkeys into the bus context's JournalOldKey and JournalNewKey.
NTSTATUS CDCBUS_OpenSystemUpdateKeys(PDEVICE_OBJECT Fdo);
// Sets the value Name of the absolute key KeyPath to Number, as REG_DWORD or as REG_SZ decimal
// text, and journals the change. A failure leaves the value and the journal as they were.
NTSTATUS CDCBUS_WriteSystemValueJournaled(PDEVICE_OBJECT Fdo, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type,
                                          ULONG Number);
