// The bus FDO's power and idle hooks. The composite device may idle only when every started
// child holds an idle request; child power coordination is not built yet, so with no child
// there is nothing to hold, complete or wake.
#pragma once

#include "bus/context/bus_context.h"

// The IdlePredicate of a bus FDO configured for selective suspend.
BOOLEAN CDCBUS_CanIdle(PVESKUSB_DEVICE_EXTENSION Extension);
// The IdleWorkRoutine; queued only after CDCBUS_CanIdle held.
VOID CDCBUS_IdleWorkRoutine(PVOID Parameter);
// Descriptor hooks DevicePowerChanged and PowerFailure.
void CDCBUS_DevicePowerChanged(PDEVICE_OBJECT Fdo, ULONG Powered);
void CDCBUS_PowerFailure(PDEVICE_OBJECT Fdo, PIRP Irp, ULONG Kind, ULONG Detail);
