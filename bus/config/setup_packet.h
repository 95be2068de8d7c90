// Raw USB setup packets sent on the bus FDO's default pipe: the translation of a packet into the
// URB the USB stack takes, and the sending of one host-to-device packet with its data.
#pragma once

#include "bus/context/bus_context.h"

// Fills a zeroed URB with room for any control request from the packet and the data buffer.
// Class and vendor requests to the device, an interface, an endpoint or "other"; the standard
// GET_STATUS, CLEAR_FEATURE and SET_FEATURE to the same four; GET_DESCRIPTOR and SET_DESCRIPTOR
// to the device; GET_CONFIGURATION from the device and GET_INTERFACE from an interface, both
// device-to-host. Anything else is STATUS_INVALID_PARAMETER and leaves the URB untouched.
[[nodiscard]] NTSTATUS CDCBUS_SetupPacketToUrb(PURB Urb, PUSB_DEFAULT_PIPE_SETUP_PACKET SetupPacket, PVOID Buffer,
                                               ULONG BufferLength);

// Checks one stored packet (8 setup bytes, then exactly wLength bytes of data, host-to-device)
// and translates it with its data into the zeroed URB. STATUS_INVALID_PARAMETER for no packet,
// fewer than 8 bytes, a length other than 8 + wLength or a device-to-host packet.
[[nodiscard]] NTSTATUS CDCBUS_StoredPacketToUrb(PURB Urb, PUCHAR Packet, ULONG Length);

// Sends one stored packet with stall recovery and the default timeout; the request's status.
NTSTATUS CDCBUS_SendSetupPacket(PDEVICE_OBJECT Fdo, PUCHAR Packet, ULONG Length);
