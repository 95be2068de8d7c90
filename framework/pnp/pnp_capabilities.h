// Rewriting of the device capabilities on their way up the stack.
#pragma once

#include "framework/driver/extension.h"

// Completion routine of IRP_MN_QUERY_CAPABILITIES (context: the device object). Drops the
// handler's I/O reference.
NTSTATUS VESKUSB_QueryCapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// The same routine of the OS code 1 handler: no rewriting.
NTSTATUS VESKUSB_LegacyCapabilitiesCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// "PowerHeuristics" read as nibbles, bit 0 first: mode, wake index, then the device states of
// S0 to S4 (0 keeps the reported state, 1 = D0 ... 4 = D3).
constexpr ULONG VESKUSB_HeuristicsMode(ULONG Value) { return Value & 0xF; }
constexpr ULONG VESKUSB_HeuristicsWakeIndex(ULONG Value) { return (Value >> 4) & 0xF; }
// System state S0 + Index (0 to 4).
constexpr ULONG VESKUSB_HeuristicsState(ULONG Value, ULONG Index) { return (Value >> (8 + 4 * Index)) & 0xF; }
#define VESKUSB_HEURISTICS_STATE_COUNT 5

// Applies the value to the capabilities, all or nothing: a check that fails leaves them as
// reported. The steps work on the caller's copy.
void VESKUSB_ApplyPowerHeuristics(PDEVICE_OBJECT DeviceObject, ULONG Value, PDEVICE_CAPABILITIES Capabilities);
BOOLEAN VESKUSB_CheckPowerHeuristicsMode(ULONG Value, const DEVICE_CAPABILITIES* Capabilities);
BOOLEAN VESKUSB_CheckPowerHeuristicsStates(ULONG Value);
BOOLEAN VESKUSB_ApplyPowerHeuristicsStates(ULONG Value, PDEVICE_CAPABILITIES Capabilities);
BOOLEAN VESKUSB_ApplyPowerHeuristicsWake(ULONG Value, const DEVICE_CAPABILITIES* Reported,
                                         PDEVICE_CAPABILITIES Capabilities);

// Completion of a D0 request carried by IRP_MN 0x17 under OS code 1: a success is told to the
// driver and recorded. Drops the handler's reference.
NTSTATUS VESKUSB_LegacyPowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
