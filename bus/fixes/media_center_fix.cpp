/*
 * Turns off telephony settings chosen by a bit mask, but only where the Media Center key has an
 * "Ident" value. The mask is read first, so a device without the setting never probes the system;
 * a failed probe then ends the fix with its own status. The per-user step runs before the service
 * step and can stop it.
 */
#include "bus/fixes/fixes.h"

namespace {

constexpr PCWSTR kMediaCenter = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
constexpr PCWSTR kMediaCenterService =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";

constexpr ULONG kUserNotificationsFlag = 2;
constexpr ULONG kServiceTelephonyFlag = 4;

// "Ident" of any type and length marks a Media Center system; its data is not read.
NTSTATUS NoteIdent(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_SUCCESS; }

NTSTATUS QueryMediaCenter() {
    RTL_QUERY_REGISTRY_TABLE table[2];
    // The zeroed second entry ends the table for RtlQueryRegistryValues.
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = NoteIdent;
    // Without the REQUIRED flag a missing "Ident" would still give success, and every system would
    // pass the probe.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(u"Ident");
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kMediaCenter, table, nullptr, nullptr);
}

}  // namespace

NTSTATUS CDCBUS_FixMediaCenterTelephony(PDEVICE_OBJECT Fdo) {
    const ULONG flags = CDCBUS_ReadFixSetting(Fdo, u"VESK_MCECIDFix");
    if (flags == 0) return STATUS_SUCCESS;
    NTSTATUS status = QueryMediaCenter();
    if (!NT_SUCCESS(status)) return status;
    // A mask of 6 asks for both steps. If no hive could be written, the status is a failure and
    // the service value is left alone.
    if (flags & kUserNotificationsFlag) {
        status = CDCBUS_DisableUserTelephonyNotifications(Fdo);
        if (!NT_SUCCESS(status)) return status;
    }
    if (flags & kServiceTelephonyFlag)
        status = CDCBUS_WriteSystemValueJournaled(Fdo, kMediaCenterService, u"UseTelephony", REG_DWORD, 0);
    return status;
}
