// Communication-device class codes: class-specific descriptors, requests and notifications.
// Not part of the usb.h umbrella: include "usb/cdc.h" where needed.
#pragma once

// Communication interface subclasses.
#define USB_CDC_SUBCLASS_DLCM       0x01
#define USB_CDC_SUBCLASS_ACM        0x02
#define USB_CDC_SUBCLASS_TCM        0x03
#define USB_CDC_SUBCLASS_MCCM       0x04
#define USB_CDC_SUBCLASS_CAPI       0x05
#define USB_CDC_SUBCLASS_ECM        0x06
#define USB_CDC_SUBCLASS_ATM        0x07
#define USB_CDC_SUBCLASS_WHCM       0x08
#define USB_CDC_SUBCLASS_DEVICE_MGMT 0x09
#define USB_CDC_SUBCLASS_MDLM       0x0A
#define USB_CDC_SUBCLASS_OBEX       0x0B
#define USB_CDC_SUBCLASS_MCPC       0x88

// Communication interface protocols.
#define USB_CDC_PROTOCOL_NONE  0x00
#define USB_CDC_PROTOCOL_V25TER 0x01

// Class-specific descriptor types.
#define CS_INTERFACE 0x24
#define CS_ENDPOINT  0x25
// MCPC descriptor type.
#define USB_MCPC_DESCRIPTOR_TYPE 0x44

// Functional descriptor subtypes.
#define USB_CDC_HEADER_SUBTYPE            0x00
#define USB_CDC_CALL_MANAGEMENT_SUBTYPE   0x01
#define USB_CDC_ACM_SUBTYPE               0x02
#define USB_CDC_UNION_SUBTYPE             0x06
#define USB_CDC_COUNTRY_SELECTION_SUBTYPE 0x07
#define USB_CDC_ETHERNET_SUBTYPE          0x0F
#define USB_CDC_WHCM_SUBTYPE              0x11
#define USB_CDC_MDLM_SUBTYPE              0x12
#define USB_CDC_MDLM_DETAIL_SUBTYPE       0x13
#define USB_CDC_DEVICE_MGMT_SUBTYPE       0x14
#define USB_CDC_OBEX_SUBTYPE              0x15
#define USB_CDC_COMMAND_SET_SUBTYPE       0x16
#define USB_CDC_COMMAND_SET_DETAIL_SUBTYPE 0x17
#define USB_CDC_TELEPHONE_CONTROL_SUBTYPE 0x18
#define USB_CDC_OBEX_SERVICE_ID_SUBTYPE   0x19

// Class requests of the communication interface.
#define USB_CDC_SEND_ENCAPSULATED_COMMAND 0x00
#define USB_CDC_GET_ENCAPSULATED_RESPONSE 0x01
#define USB_CDC_SET_COMM_FEATURE          0x02
#define USB_CDC_GET_COMM_FEATURE          0x03
#define USB_CDC_CLEAR_COMM_FEATURE        0x04
#define USB_CDC_SET_LINE_CODING           0x20
#define USB_CDC_GET_LINE_CODING           0x21
#define USB_CDC_SET_CONTROL_LINE_STATE    0x22
#define USB_CDC_SEND_BREAK                0x23

// Communication feature selectors.
#define USB_CDC_ABSTRACT_STATE  0x01
#define USB_CDC_COUNTRY_SETTING 0x02

// Notifications on the interrupt-IN endpoint.
#define USB_CDC_NOTIFY_NETWORK_CONNECTION 0x00
#define USB_CDC_NOTIFY_RESPONSE_AVAILABLE 0x01
#define USB_CDC_NOTIFY_SERIAL_STATE       0x20

// SERIAL_STATE bits (UART state bitmap).
#define USB_CDC_SERIAL_STATE_DCD     0x0001
#define USB_CDC_SERIAL_STATE_DSR     0x0002
#define USB_CDC_SERIAL_STATE_BREAK   0x0004
#define USB_CDC_SERIAL_STATE_RING    0x0008
#define USB_CDC_SERIAL_STATE_FRAMING 0x0010
#define USB_CDC_SERIAL_STATE_PARITY  0x0020
#define USB_CDC_SERIAL_STATE_OVERRUN 0x0040

// SET_CONTROL_LINE_STATE wValue bits.
#define USB_CDC_CONTROL_LINE_DTR 0x0001
#define USB_CDC_CONTROL_LINE_RTS 0x0002
