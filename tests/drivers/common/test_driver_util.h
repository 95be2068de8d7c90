// Helpers shared by the test drivers: a DWORD of the driver key, synchronous forwarding, and
// the log line each driver writes for every IRP it sees (DbgPrint, read back from the trace).
#pragma once

#include "wdm.h"

namespace testdrv {

// A DWORD under the device's driver key, or `fallback`.
ULONG ReadDriverDword(PDEVICE_OBJECT pdo, PCWSTR name, ULONG fallback);
// Sends the IRP down with the current location copied and waits for it; returns its status.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
const char* PnpMinorName(UCHAR minor);
const char* PowerMinorName(UCHAR minor);
// "S3", "D2": the state of a power stack location.
void PowerStateText(PIO_STACK_LOCATION s, char* out, unsigned size);
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status);

}  // namespace testdrv
