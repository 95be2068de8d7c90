/*
 * Small shared routines for the test drivers: read settings from a device's driver key, pass an
 * IRP down and get it back, and turn PnP and power codes into log text. ForwardAndWait hands the
 * IRP back uncompleted, so its caller finishes the job, for instance with CompleteIrp. Nothing
 * here keeps state between calls.
 */
#include "test_driver_util.h"

#include <cstdio>

namespace testdrv {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion at this driver, so the IRP stays
// valid for ForwardAndWait to read once the event is set.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

ULONG ReadDriverDword(PDEVICE_OBJECT pdo, PCWSTR name, ULONG fallback) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) return fallback;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG length = 0;
    ULONG value = fallback;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // A missing value, another type or another size leaves `value` at the fallback. A value too
    // long for the buffer fails the query and ends the same way.
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&value, info->Data, sizeof(ULONG));
    ZwClose(key);
    return value;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // The event lives on this stack frame, so a pending IRP must be waited for before returning.
    // The KernelMode wait also keeps the stack resident.
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

const char* PnpMinorName(UCHAR minor) {
    // Indexed by the minor code itself, so the unassigned 0x0E needs a placeholder to keep
    // READ_CONFIG at 0x0F.
    static const char* const names[] = {"START_DEVICE", "QUERY_REMOVE_DEVICE", "REMOVE_DEVICE",
                                        "CANCEL_REMOVE_DEVICE", "STOP_DEVICE", "QUERY_STOP_DEVICE",
                                        "CANCEL_STOP_DEVICE", "QUERY_DEVICE_RELATIONS", "QUERY_INTERFACE",
                                        "QUERY_CAPABILITIES", "QUERY_RESOURCES", "QUERY_RESOURCE_REQUIREMENTS",
                                        "QUERY_DEVICE_TEXT", "FILTER_RESOURCE_REQUIREMENTS", "0x0E",
                                        "READ_CONFIG", "WRITE_CONFIG", "EJECT", "SET_LOCK", "QUERY_ID",
                                        "QUERY_PNP_DEVICE_STATE", "QUERY_BUS_INFORMATION",
                                        "DEVICE_USAGE_NOTIFICATION", "SURPRISE_REMOVAL"};
    return minor < sizeof(names) / sizeof(names[0]) ? names[minor] : "OTHER";
}

const char* PowerMinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_WAIT_WAKE: return "WAIT_WAKE";
        case IRP_MN_POWER_SEQUENCE: return "POWER_SEQUENCE";
        case IRP_MN_SET_POWER: return "SET_POWER";
        case IRP_MN_QUERY_POWER: return "QUERY_POWER";
        default: return "OTHER";
    }
}

// The enums start with an unspecified value at 0, hence the minus one: PowerSystemSleeping3 is 4
// and prints S3, PowerDeviceD0 is 1 and prints D0.
void PowerStateText(PIO_STACK_LOCATION s, char* out, unsigned size) {
    if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
        std::snprintf(out, size, "S%d", (int)s->Parameters.WaitWake.PowerState - 1);
    } else if (s->Parameters.Power.Type == SystemPowerState) {
        int st = (int)s->Parameters.Power.State.SystemState;
        std::snprintf(out, size, "S%d", st == PowerSystemShutdown ? 5 : st - 1);
    } else {
        std::snprintf(out, size, "D%d", (int)s->Parameters.Power.State.DeviceState - 1);
    }
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 0);
    // Returns the argument, since the IRP may already be freed once it is completed.
    return status;
}

}  // namespace testdrv
