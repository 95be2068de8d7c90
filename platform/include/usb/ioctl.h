// Internal IOCTLs of the USB stack, port status bits and the idle-notification callback record.
#pragma once

#include "km/basetypes.h"
#include "km/io.h"

#define FILE_DEVICE_USB_INTERNAL FILE_DEVICE_UNKNOWN
#define USB_INTERNAL_IOCTL(function, method) CTL_CODE(FILE_DEVICE_USB_INTERNAL, (function), (method), FILE_ANY_ACCESS)

// Parameters.Others.Argument1 of the stack location carries the argument (URB, ULONG*, ...).
#define IOCTL_INTERNAL_USB_SUBMIT_URB               USB_INTERNAL_IOCTL(0, METHOD_NEITHER)      // 0x220003
#define IOCTL_INTERNAL_USB_RESET_PORT               USB_INTERNAL_IOCTL(1, METHOD_NEITHER)      // 0x220007
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO          USB_INTERNAL_IOCTL(3, METHOD_NEITHER)      // 0x22000F
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS          USB_INTERNAL_IOCTL(4, METHOD_NEITHER)      // 0x220013
#define IOCTL_INTERNAL_USB_ENABLE_PORT              USB_INTERNAL_IOCTL(5, METHOD_NEITHER)      // 0x220017
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT            USB_INTERNAL_IOCTL(6, METHOD_NEITHER)      // 0x22001B
#define IOCTL_INTERNAL_USB_CYCLE_PORT               USB_INTERNAL_IOCTL(7, METHOD_NEITHER)      // 0x22001F
#define IOCTL_INTERNAL_USB_GET_HUB_NAME             USB_INTERNAL_IOCTL(8, METHOD_BUFFERED)     // 0x220020
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION USB_INTERNAL_IOCTL(9, METHOD_NEITHER)      // 0x220027
#define IOCTL_INTERNAL_USB_GET_BUS_INFO             USB_INTERNAL_IOCTL(264, METHOD_BUFFERED)   // 0x220420
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME      USB_INTERNAL_IOCTL(265, METHOD_BUFFERED)   // 0x220424
#define IOCTL_INTERNAL_USB_GET_BUSGUID_INFO         USB_INTERNAL_IOCTL(266, METHOD_BUFFERED)   // 0x220428
#define IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO      USB_INTERNAL_IOCTL(267, METHOD_BUFFERED)   // 0x22042C

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit URB");
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013, "port status");
static_assert(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F, "cycle port");
static_assert(IOCTL_INTERNAL_USB_GET_HUB_NAME == 0x220020, "hub name");
static_assert(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION == 0x220027, "idle notification");
static_assert(IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO == 0x22042C, "parent hub info");

// ULONG answer of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
#define USBD_PORT_ENABLED   0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Parameters.Others.Argument1 of IOCTL_INTERNAL_USB_GET_BUS_INFO.
typedef enum _USB_NOTIFICATION_TYPE {
    EnumerationFailure = 0,
    InsufficentBandwidth,
    InsufficentPower,
    OverCurrent,
    ResetOvercurrent,
    AcquireBusInfo,
    AcquireHubName,
    AcquireControllerName,
    HubOvercurrent,
    HubPowerChange,
    HubNestedTooDeeply,
    ModernDeviceInLegacyHub
} USB_NOTIFICATION_TYPE;

typedef struct _USB_BUS_NOTIFICATION {
    USB_NOTIFICATION_TYPE NotificationType;
    ULONG TotalBandwidth;         // bits per second
    ULONG ConsumedBandwidth;      // mean bits per second already reserved
    ULONG ControllerNameLength;   // bytes of the controller's name, without the terminating NUL
} USB_BUS_NOTIFICATION, *PUSB_BUS_NOTIFICATION;

// The name answer of IOCTL_INTERNAL_USB_GET_HUB_NAME (system buffer) and
// IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME (Argument1, with the buffer's length in Argument2):
// ActualLength is the size the whole record needs.
typedef struct _USB_HUB_NAME {
    ULONG ActualLength;
    WCHAR HubName[1];
} USB_HUB_NAME, *PUSB_HUB_NAME;

// Called by the stack, at PASSIVE_LEVEL, when the device may be suspended.
typedef void (*USB_IDLE_CALLBACK)(PVOID Context);

// Type3InputBuffer (Parameters.DeviceIoControl) of IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION.
typedef struct _USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;
