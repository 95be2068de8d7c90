// The bus driver's configuration hooks: on every start, before the framework selects the
// configuration, the scenario's readiness poll and start command go to the unconfigured device.
// Neither can fail the start. The poll and the start command themselves are not built yet and
// report STATUS_NOT_IMPLEMENTED when a scenario asks for them.
#pragma once

#include "bus/context/bus_context.h"

// The descriptor's ConfigureDevice hook: the poll, then the framework's configuration step.
[[nodiscard]] NTSTATUS CDCBUS_ConfigureDevice(PDEVICE_OBJECT Fdo);
// The descriptor's SelectConfiguration hook: the start command, then the default selection.
[[nodiscard]] NTSTATUS CDCBUS_SelectConfiguration(PVESKUSB_DEVICE_EXTENSION Extension);
NTSTATUS CDCBUS_PollCr6293(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Scenario);
NTSTATUS CDCBUS_SendSetupPacket(PDEVICE_OBJECT Fdo, PUCHAR Packet, ULONG Length);

// "Scenarios\Scenario" of the driver key.
[[nodiscard]] NTSTATUS CDCBUS_ReadScenarioNumber(PVESKUSB_DEVICE_EXTENSION Extension, PULONG Scenario);
// A value of the scenario's subkey: Name formatted into "Scenarios\scenario_<N>\<Name>".
[[nodiscard]] NTSTATUS CDCBUS_FormatScenarioPath(PUNICODE_STRING Path, ULONG Scenario, PCWSTR Name);
