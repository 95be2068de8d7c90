// The client record's registration and the port's start and stop of notification processing.
#include "classes/cdc/notify/notify_client.h"

#include "classes/cdc/notify/notify_engine.h"
#include "framework/driver/extension.h"

PVESKCDC_FUNCTION VESKCDC_FunctionOfDevice(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    // Null stands both for a device without an extension and for an extension whose
    // FunctionContext is not set; the callers here treat the two alike.
    return extension != nullptr ? static_cast<PVESKCDC_FUNCTION>(extension->FunctionContext) : nullptr;
}

PCVESKCDC_NOTIFICATION_CLIENT VESKCDC_ExchangeNotificationClient(PVESKCDC_FUNCTION Function,
                                                                 PCVESKCDC_NOTIFICATION_CLIENT Client) {
    // The caller cannot tell this null from the one that means no client was registered before.
    if (Function == nullptr) return nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    // Read and replaced within one hold of the lock, so of two concurrent exchanges each gets
    // exactly the record it displaced. Only the pointer is stored: the record must stay valid
    // while registered, and a dispatch that fetched the old pointer just before the exchange still
    // calls through it.
    PCVESKCDC_NOTIFICATION_CLIENT previous = Function->NotificationClient;
    Function->NotificationClient = Client;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    return previous;
}

PCVESKCDC_NOTIFICATION_CLIENT VESKCDC_SetNotificationClient(PDEVICE_OBJECT DeviceObject,
                                                            PCVESKCDC_NOTIFICATION_CLIENT Client) {
    return VESKCDC_ExchangeNotificationClient(VESKCDC_FunctionOfDevice(DeviceObject), Client);
}

NTSTATUS VESKCDC_PortStartNotifications(PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_FUNCTION function = VESKCDC_FunctionOfDevice(DeviceObject);
    if (function == nullptr) return STATUS_UNSUCCESSFUL;
    return VESKCDC_StartNotificationProcessing(function);
}

void VESKCDC_PortStopNotifications(PDEVICE_OBJECT DeviceObject) {
    PVESKCDC_FUNCTION function = VESKCDC_FunctionOfDevice(DeviceObject);
    // The status is dropped: a stop without a matching start is refused there and leaves the count
    // as it was.
    if (function != nullptr) (void)VESKCDC_StopNotificationProcessingExGen(function);
}
