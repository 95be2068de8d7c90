// The MCPC operations on a function object: set the operational link, activate and deactivate
// the operational mode, clear the link and stop notification processing.
#include "classes/cdc/mcpc/mcpc_request.h"

#include "classes/cdc/cdc_notify_io.h"
#include "framework/driver/extension.h"
#include "framework/params/param.h"

namespace {

// The common gate of the operations below: a null result means there is nothing to operate on,
// which they report as STATUS_SUCCESS.
PVESKUSB_DEVICE_EXTENSION McpcExtension(PVESKCDC_FUNCTION Function) {
    if (Function == nullptr || Function->DeviceObject == nullptr || !Function->MCPCCapable) return nullptr;
    return VESKUSB_GetExtension(Function->DeviceObject);
}

}  // namespace

NTSTATUS VESKCDC_MCPCSetOperationalLink(PVESKCDC_FUNCTION Function) {
    PVESKUSB_DEVICE_EXTENSION extension = McpcExtension(Function);
    if (extension == nullptr) return STATUS_SUCCESS;
    // Both values are stored before the buffer is checked, so they change even when the call ends
    // with STATUS_DEVICE_NOT_READY. Later activation and link clearing use these stored values,
    // not the parameters.
    Function->OperationalLink =
        (USHORT)VESKUSB_GetParameter(extension->FrameworkParameters, VESKUSB_PARAM_MCPC_OPERATIONAL_LINK);
    Function->OperationalMode =
        (UCHAR)VESKUSB_GetParameter(extension->FrameworkParameters, VESKUSB_PARAM_MCPC_OPERATIONAL_MODE);
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    PUCHAR data = Function->McpcBuffer;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    // Only running notification processing has the buffer, and only it reads the confirmation.
    if (data == nullptr) return STATUS_DEVICE_NOT_READY;
    // An operational mode of 1 is sent as the bytes 02 01.
    data[0] = VESKCDC_MCPC_LINK_DATA_TAG;
    data[1] = Function->OperationalMode;
    return VESKCDC_MCPCSetLink_Sync(Function, Function->OperationalLink, VESKCDC_MCPC_LINK_DATA_LENGTH, data);
}

NTSTATUS VESKCDC_MCPCActivateOperationalMode(PVESKCDC_FUNCTION Function) {
    if (McpcExtension(Function) == nullptr) return STATUS_SUCCESS;
    // LinkSet becomes TRUE only in the confirmation of a SetLink, so a link merely requested is
    // not enough.
    if (!Function->LinkSet) return STATUS_DEVICE_NOT_CONNECTED;
    return VESKCDC_MCPCActivateMode_Sync(Function, Function->OperationalMode);
}

NTSTATUS VESKCDC_MCPCDeactivateMode(PVESKCDC_FUNCTION Function) {
    if (McpcExtension(Function) == nullptr) return STATUS_SUCCESS;
    // A confirmed ActivateMode(0) leaves ModeActive TRUE with ActiveMode 0, so the last test is
    // what stops a second deactivation from being sent.
    if (!Function->LinkSet || !Function->ModeActive || Function->ActiveMode == 0) return STATUS_SUCCESS;
    return VESKCDC_MCPCActivateMode_Sync(Function, 0);
}

NTSTATUS VESKCDC_MCPCClearLinkAndStop(PVESKCDC_FUNCTION Function) {
    if (McpcExtension(Function) == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    // The link has to be cleared before the stop, as notification processing is what reads the
    // confirmation. A failure here is kept for the caller but does not prevent the stop.
    if (Function->LinkSet) status = VESKCDC_MCPCClearLink_Sync(Function, Function->OperationalLink);
    (void)VESKCDC_StopNotificationProcessingExGen(Function);
    return status;
}
