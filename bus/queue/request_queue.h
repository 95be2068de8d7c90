// The queue that serializes the children's control requests on the composite device. Set up
// with the bus context; carrying requests is not built yet (the start routine reports
// STATUS_NOT_IMPLEMENTED), and nothing is queued while there is no child.
#pragma once

#include "bus/context/bus_context.h"

// Target, empty lists, no current request, the bus's routines and the DPC.
void CDCBUS_InitializeRequestQueue(PCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Fdo, BOOLEAN CompleteCancelledAtDpc);

NTSTATUS CDCBUS_ChildQueueStartIo(PCDCBUS_REQUEST_QUEUE Queue, PDEVICE_OBJECT Target, PIRP Irp,
                                  PIO_STACK_LOCATION Stack, BOOLEAN FromDrain);
// LastOwner: NULL when a request becomes current, the finished request's owner otherwise.
void CDCBUS_ChildQueueNotify(PCDCBUS_REQUEST_QUEUE Queue, PIRP Irp);
// Completes the cancelled IRPs of DpcList, then drops one I/O reference of the bus FDO.
VOID CDCBUS_ChildQueueCompleteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);
