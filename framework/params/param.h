// Registry parameters: the table-driven reader, the framework's own table, and the single-value
// readers and writer. All registry access goes through the IoOpenDeviceRegistryKey found at run
// time, on the keys of a physical device object. PASSIVE_LEVEL only.
#pragma once

#include "wdm.h"
#include "framework/driver/extension.h"

#define VESKUSB_PARAMETER_TAG MAKE_POOL_TAG("VUgz")

// One row of a constant parameter table.
typedef struct _VESKUSB_PARAMETER {
    PCWSTR Name;       // registry value name
    ULONG Default;
    PCSTR AsciiName;   // narrow copy of Name; not read
} VESKUSB_PARAMETER, *PVESKUSB_PARAMETER;
typedef const VESKUSB_PARAMETER* PCVESKUSB_PARAMETER;

// Rows of the framework table.
enum VESKUSB_FRAMEWORK_PARAMETER : ULONG {
    VESKUSB_PARAM_MCPC_OPERATIONAL_LINK = 0,
    VESKUSB_PARAM_MCPC_OPERATIONAL_MODE = 1,
    VESKUSB_PARAM_MINIMUM_INT_PIPE_INTERVAL = 2,
    VESKUSB_PARAM_ENABLE_CR3329 = 3,
    VESKUSB_PARAM_ALLOW_REMOTE_WAKEUP = 4,
    VESKUSB_PARAM_ENABLE_SELECTIVE_SUSPEND = 5,
    VESKUSB_PARAM_SS_IDLE_DETECTION_INTERVAL = 6,
    VESKUSB_PARAM_REMOVABLE_CHILDREN = 7,
    VESKUSB_PARAM_ENABLE_CR3840 = 8,
    VESKUSB_PARAM_ENABLE_CR6394 = 9,
    VESKUSB_PARAM_CONFIGURATION = 10,
    VESKUSB_PARAM_DEBUG_LEVEL = 11,
    VESKUSB_PARAM_ENABLE_ASSERT = 12,
    VESKUSB_PARAM_DEVICE_WATCHDOG_INTERVAL = 13,
    VESKUSB_PARAM_CUSBD_TIMEOUT = 14,
    VESKUSB_PARAM_REMOVE_DELAY = 15,
    VESKUSB_PARAM_NOTIFY_IO_RETRIES = 16,
    VESKUSB_PARAM_SS_POWER_UP_RETRIES = 17,
    VESKUSB_PARAM_POWER_HEURISTICS = 18,
    VESKUSB_PARAM_RNDIS_BUG_12630_WORKAROUND = 19,
};
static_assert(VESKUSB_PARAMETER_ROW_COUNT == 20, "framework table rows");
static_assert(VESKUSB_PARAM_REMOVE_DELAY == VESKUSB_PARAMETER_REMOVE_DELAY, "row of RemoveDelayInMsec");

extern const VESKUSB_PARAMETER VESKUSB_FrameworkParameterTable[VESKUSB_PARAMETER_ROW_COUNT];

// ---- single values ----
[[nodiscard]] NTSTATUS VESKUSB_OpenDeviceRegistryKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType,
                                                     ACCESS_MASK Access, PHANDLE KeyHandle);
// REG_DWORD of at least 4 bytes, or REG_BINARY of 1 to 4 bytes read little-endian (more bytes:
// the first 4). Anything else is STATUS_UNSUCCESSFUL with *Value untouched.
[[nodiscard]] NTSTATUS VESKUSB_QueryRegistryDword(HANDLE KeyHandle, PCWSTR ValueName, PULONG Value);
// The same rule over value data already read.
[[nodiscard]] NTSTATUS VESKUSB_DwordFromRegistryData(ULONG Type, const UCHAR* Data, ULONG Length, PULONG Value);
[[nodiscard]] NTSTATUS VESKUSB_ReadDeviceRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType,
                                                       PCWSTR ValueName, PULONG Value);
// On the driver key of the framework device's PhysicalDeviceObject.
[[nodiscard]] NTSTATUS VESKUSB_ReadDriverRegistryDword(PDEVICE_OBJECT DeviceObject, PCWSTR ValueName, PULONG Value);
// A REG_SZ as a NUL-terminated pool copy (tag "VUgz") the caller frees; *Value NULL on failure.
[[nodiscard]] NTSTATUS VESKUSB_ReadDeviceRegistryString(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType,
                                                        PCWSTR ValueName, PWSTR* Value);
// Writes *Value as a 4-byte REG_DWORD, or deletes the value when Value is NULL.
[[nodiscard]] NTSTATUS VESKUSB_WriteDeviceRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType,
                                                        PCWSTR ValueName, PULONG Value);

// ---- parameter arrays ----
// One zeroed element per row; on a read failure other than a missing value the array is kept
// (the rows after the failing one zero) and the failure returned.
[[nodiscard]] NTSTATUS VESKUSB_ReadParameters(PVESKUSB_PARAMETER_VALUE* Array, PCVESKUSB_PARAMETER Table,
                                              ULONG RowCount, HANDLE KeyHandle);
// The same on the driver key of the physical device object.
[[nodiscard]] NTSTATUS VESKUSB_ReadParameterTable(PVESKUSB_PARAMETER_VALUE* Array, PCVESKUSB_PARAMETER Table,
                                                  ULONG RowCount, PDEVICE_OBJECT PhysicalDeviceObject);
ULONG VESKUSB_GetParameter(const VESKUSB_PARAMETER_VALUE* Array, ULONG Index);
BOOLEAN VESKUSB_IsParameterPresent(const VESKUSB_PARAMETER_VALUE* Array, ULONG Index);
BOOLEAN VESKUSB_HasParameter(const VESKUSB_PARAMETER_VALUE* Array, ULONG Index);
void VESKUSB_ClearParameterArray(PVESKUSB_PARAMETER_VALUE* Array);
void VESKUSB_FreeParameterArray(PVESKUSB_PARAMETER_VALUE* Array);
