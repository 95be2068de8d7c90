/*
 * Sets up the bus driver's state for a newly added device. CDCBUS_DeviceAdded allocates a zeroed
 * context, hangs it on the framework extension, and then registers interfaces and joins the
 * instance registry. Scenario and system fixes follow and cannot fail the addition, while closing
 * the journal keys can. The idle hooks come last and depend on that close succeeding.
 */
#include "bus/hooks/bus_hooks.h"

#include "bus/config/config_hooks.h"
#include "bus/fixes/fixes.h"
#include "bus/instances/instance_registry.h"
#include "bus/power/power_hooks.h"
#include "bus/queue/request_queue.h"
#include "bus/registry/registry_readers.h"
#include "framework/params/param.h"
#include "framework/suspend/suspend.h"

namespace {

// A scenario whose "FakeMissingInterfaces" is set has the configuration's missing interfaces
// filled in. No scenario: nothing to do.
void ApplyScenarioFiller(PVESKUSB_DEVICE_EXTENSION Extension) {
    ULONG scenario = 0;
    if (!NT_SUCCESS(CDCBUS_ReadScenarioNumber(Extension, &scenario))) return;
    UNICODE_STRING path;
    ULONG fill = 0;
    if (NT_SUCCESS(CDCBUS_FormatScenarioPath(&path, scenario, u"FakeMissingInterfaces"))) {
        // A failed read counts as 0, whatever it left in fill.
        if (!NT_SUCCESS(CDCBUS_ReadDeviceKeyDword(Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer,
                                                  &fill)))
            fill = 0;
        // A successful format leaves the path buffer to this function to free.
        ExFreePool(path.Buffer);
    }
    // The flag is only ever raised here; a scenario value of 0 does not clear it.
    if (fill != 0 && !Extension->FillMissingInterfaces) Extension->FillMissingInterfaces = TRUE;
}

void ApplySystemFixes(PDEVICE_OBJECT Fdo) {
    (void)CDCBUS_FixTcpWindowSize(Fdo);
    (void)CDCBUS_OverrideTcpWindowSize(Fdo);
    (void)CDCBUS_FixMediaCenterTelephony(Fdo);
}

// Each handle is cleared after its close, whatever ZwClose reports, so a repeated call closes
// nothing and returns STATUS_SUCCESS.
NTSTATUS CloseJournal(PCDCBUS_BUS_CONTEXT Context) {
    NTSTATUS status = STATUS_SUCCESS;
    if (Context->JournalOldKey != nullptr) {
        status = ZwClose(Context->JournalOldKey);
        Context->JournalOldKey = nullptr;
    }
    if (Context->JournalNewKey != nullptr) {
        status = ZwClose(Context->JournalNewKey);
        Context->JournalNewKey = nullptr;
    }
    return status;
}

}  // namespace

NTSTATUS CDCBUS_DeviceAdded(PDEVICE_OBJECT Fdo) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    Fdo->Flags |= DO_POWER_PAGABLE;

    auto context = static_cast<PCDCBUS_BUS_CONTEXT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_BUS_CONTEXT), CDCBUS_POOL_TAG));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof(*context));
    NTSTATUS status = CDCBUS_QueryParentInstanceId(extension, &context->ParentInstanceId);
    if (!NT_SUCCESS(status)) {
        // The context is not hung on the extension yet, so it has to be freed here.
        ExFreePoolWithTag(context, CDCBUS_POOL_TAG);
        return status;
    }

    // Hung before the calls below, some of which receive only Fdo and can reach the context only
    // through the extension.
    extension->DriverDeviceContext = context;
    context->Fdo = Fdo;
    context->FdoExtension = extension;
    KeInitializeEvent(&context->NoStartedChildEvent, NotificationEvent, FALSE);
    const BOOLEAN atDpc =
        VESKUSB_GetParameter(extension->FrameworkParameters, VESKUSB_PARAM_RNDIS_BUG_12630_WORKAROUND) != 0 ? TRUE : FALSE;
    CDCBUS_InitializeRequestQueue(&context->RequestQueue, Fdo, atDpc);

    // A failure from here on leaves the context hung: the device's deletion releases it.
    status = CDCBUS_RegisterDeviceInterfaces(Fdo);
    if (!NT_SUCCESS(status)) return status;
    status = CDCBUS_JoinInstanceRegistry(context);
    if (!NT_SUCCESS(status)) return status;

    ApplyScenarioFiller(extension);
    ApplySystemFixes(Fdo);
    status = CloseJournal(context);

    // Configured flags of 0 stay 0, and the idle routines are then not installed.
    if (NT_SUCCESS(status) && extension->ConfiguredSelectiveSuspendFlags != 0) {
        extension->ConfiguredSelectiveSuspendFlags |= VESKUSB_SS_TELL_AT_ONCE;
        extension->IdlePredicate = CDCBUS_CanIdle;
        extension->IdleWorkRoutine = CDCBUS_IdleWorkRoutine;
    }
    return status;
}
