// What the notification engine owns on a function object: its IRP, URBs and buffers, and the
// stop of notification processing.
#pragma once

#include "classes/cdc/cdc_function.h"

// Initialises FunctionLock, StartCount, StartMutex and IrpIdleEvent, then allocates the
// interrupt IRP (with a device extension only), the interrupt URB and the reset URB. Any
// failed allocation frees all of them: STATUS_INSUFFICIENT_RESOURCES.
[[nodiscard]] NTSTATUS VESKCDC_AllocateIo(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function);
// Frees the IRP, both URBs and the transfer, reassembly and MCPC buffers; STATUS_SUCCESS.
NTSTATUS VESKCDC_FreeIo(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function);

// Ends one start of notification processing: STATUS_SUCCESS for a NULL object,
// STATUS_INVALID_PARAMETER without an extension, STATUS_UNSUCCESSFUL when it is not started.
// A start beyond the first is counted down; the last one cancels the interrupt transfer and
// returns once its IRP is idle, cancels every waiter and frees the engine's buffers.
NTSTATUS VESKCDC_StopNotificationProcessingExGen(PVESKCDC_FUNCTION Function);
