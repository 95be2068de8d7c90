// The notification client: the constant record of handlers a port registers on a function
// object, and the port's calls that register it and start and stop notification processing.
#pragma once

#include "classes/cdc/cdc_function.h"

constexpr ULONG VESKCDC_NOTIFICATION_CLIENT_SIGNATURE = 0x498464C0;
constexpr ULONG VESKCDC_NOTIFICATION_CLIENT_END_SIGNATURE = 0xA91811D0;

// Handlers run at DISPATCH_LEVEL in the interrupt transfer's completion. Data handlers get the
// number of data bytes that arrived (never more than the header's wLength) and the data.
typedef void (*PVESKCDC_VALUE_HANDLER)(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT Value);
typedef void (*PVESKCDC_INDEX_HANDLER)(PDEVICE_OBJECT DeviceObject, USHORT Index);
typedef void (*PVESKCDC_DATA_HANDLER)(PDEVICE_OBJECT DeviceObject, USHORT Index, USHORT Length, const UCHAR* Data);
typedef void (*PVESKCDC_VALUE_HANDLER_EX)(PVESKCDC_FUNCTION Function, USHORT Index, USHORT Value);
typedef void (*PVESKCDC_INDEX_HANDLER_EX)(PVESKCDC_FUNCTION Function, USHORT Index);
typedef void (*PVESKCDC_DATA_HANDLER_EX)(PVESKCDC_FUNCTION Function, USHORT Index, USHORT Length, const UCHAR* Data);
// The whole notification (header, its wLength the data bytes that arrived, then the data);
// *Handled starts FALSE.
typedef void (*PVESKCDC_OTHER_HANDLER)(PDEVICE_OBJECT DeviceObject, const UCHAR* Notification, PBOOLEAN Handled);

// Every handler may be NULL; the words are not tested.
typedef struct _VESKCDC_NOTIFICATION_CLIENT {
    ULONG Signature;                                  // VESKCDC_NOTIFICATION_CLIENT_SIGNATURE
    PVESKCDC_VALUE_HANDLER NetworkConnection;         // wIndex, wValue
    PVESKCDC_INDEX_HANDLER ResponseAvailable;         // wIndex
    PVESKCDC_VALUE_HANDLER AuxJackHookState;          // wIndex, wValue
    PVESKCDC_INDEX_HANDLER RingDetect;                // wIndex
    PVESKCDC_VALUE_HANDLER SerialState;               // wIndex, the 16-bit state
    PVESKCDC_DATA_HANDLER CallStateChange;
    PVESKCDC_DATA_HANDLER LineStateChange;
    PVESKCDC_DATA_HANDLER ConnectionSpeedChange;
    PVESKCDC_VALUE_HANDLER_EX NetworkConnectionEx;
    PVESKCDC_INDEX_HANDLER_EX ResponseAvailableEx;
    PVESKCDC_VALUE_HANDLER_EX AuxJackHookStateEx;
    PVESKCDC_INDEX_HANDLER_EX RingDetectEx;
    PVESKCDC_VALUE_HANDLER_EX SerialStateEx;
    PVESKCDC_DATA_HANDLER_EX CallStateChangeEx;
    PVESKCDC_DATA_HANDLER_EX LineStateChangeEx;
    PVESKCDC_DATA_HANDLER_EX ConnectionSpeedChangeEx;
    PVESKCDC_OTHER_HANDLER OtherNotification;
    ULONG EndSignature;                               // VESKCDC_NOTIFICATION_CLIENT_END_SIGNATURE
} VESKCDC_NOTIFICATION_CLIENT, *PVESKCDC_NOTIFICATION_CLIENT;
typedef const VESKCDC_NOTIFICATION_CLIENT* PCVESKCDC_NOTIFICATION_CLIENT;

// The device's function object (the extension's FunctionContext), or NULL.
PVESKCDC_FUNCTION VESKCDC_FunctionOfDevice(PDEVICE_OBJECT DeviceObject);

// The previous record; NULL when the device has no function object.
PCVESKCDC_NOTIFICATION_CLIENT VESKCDC_SetNotificationClient(PDEVICE_OBJECT DeviceObject,
                                                            PCVESKCDC_NOTIFICATION_CLIENT Client);
// Exchanged under FunctionLock; the previous record.
PCVESKCDC_NOTIFICATION_CLIENT VESKCDC_ExchangeNotificationClient(PVESKCDC_FUNCTION Function,
                                                                 PCVESKCDC_NOTIFICATION_CLIENT Client);
// Start of the device's function object; STATUS_UNSUCCESSFUL without one.
[[nodiscard]] NTSTATUS VESKCDC_PortStartNotifications(PDEVICE_OBJECT DeviceObject);
// One stop of the device's function object, when it has one.
void VESKCDC_PortStopNotifications(PDEVICE_OBJECT DeviceObject);
