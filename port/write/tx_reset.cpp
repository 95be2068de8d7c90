// The bulk-OUT pipe reset. The write path that owns TxIrp is not built yet, so a reset is
// refused with STATUS_NOT_IMPLEMENTED (after the checks that need no write path).
#include "port/write/write.h"

#include "port/context/port_context.h"

NTSTATUS VESKMODEM_ResetTxPipe(PVESKUSB_DEVICE_EXTENSION Extension) {
    auto port = Extension != nullptr ? static_cast<PVESKMODEM_PORT_CONTEXT>(Extension->DriverDeviceContext) : nullptr;
    if (port == nullptr || port->OutPipe == nullptr) return STATUS_INVALID_PARAMETER;
    port->TxResetNotForWrite = FALSE;
    return STATUS_NOT_IMPLEMENTED;
}
