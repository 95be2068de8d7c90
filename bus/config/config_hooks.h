// The bus driver's configuration hooks: on every start, before the framework selects the
// configuration, the scenario's readiness poll and start command go to the unconfigured device
// on its default pipe. Neither can fail the start. PASSIVE_LEVEL only.
#pragma once

#include "bus/context/bus_context.h"

// The descriptor's ConfigureDevice hook: the poll, then the framework's configuration step.
[[nodiscard]] NTSTATUS CDCBUS_ConfigureDevice(PDEVICE_OBJECT Fdo);
// The descriptor's SelectConfiguration hook: the start command, then the default selection.
[[nodiscard]] NTSTATUS CDCBUS_SelectConfiguration(PVESKUSB_DEVICE_EXTENSION Extension);

// Runs the scenario's readiness poll when its "EnableCR6293" is non-zero, with the scenario's
// request values or their defaults; STATUS_SUCCESS when the poll is off.
NTSTATUS CDCBUS_PollCr6293(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Scenario);
// Asks the device up to Count times (0: 2^32 times) whether it is ready, DelayInMs after each
// answer that says not yet. STATUS_SUCCESS when it is ready or the attempts ran out; a failed
// request ends the poll with its status, an answer of another length than 3 bytes with
// STATUS_DEVICE_PROTOCOL_ERROR.
NTSTATUS CDCBUS_SendCr6293Request(PVESKUSB_DEVICE_EXTENSION Extension, USHORT Value, USHORT Index, ULONG DelayInMs,
                                  ULONG Count);

// "Scenarios\Scenario" of the driver key.
[[nodiscard]] NTSTATUS CDCBUS_ReadScenarioNumber(PVESKUSB_DEVICE_EXTENSION Extension, PULONG Scenario);
// A value of the scenario's subkey: Name formatted into "Scenarios\scenario_<N>\<Name>".
[[nodiscard]] NTSTATUS CDCBUS_FormatScenarioPath(PUNICODE_STRING Path, ULONG Scenario, PCWSTR Name);
// The DWORD Name of the scenario's subkey, or Default when it cannot be read.
ULONG CDCBUS_ReadScenarioDword(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Scenario, PCWSTR Name, ULONG Default);
