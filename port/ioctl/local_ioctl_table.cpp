// The local serial IOCTL table. A slot without a generic handler refuses its request with
// STATUS_NOT_IMPLEMENTED.
#include "port/ioctl/ioctl_table.h"

#include "port/receive/receive.h"

namespace {

NTSTATUS NotImplemented(PDEVICE_OBJECT, PIRP, BOOLEAN*) { return STATUS_NOT_IMPLEMENTED; }

}  // namespace

VESKMODEM_SERIAL_IOCTL_TABLE VESKMODEM_LocalIoctlTable = {
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    VESKMODEM_SetTimeouts,   // 7
    VESKMODEM_GetTimeouts,   // 8
    NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    VESKMODEM_Purge,         // 19
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
};
