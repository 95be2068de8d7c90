// The local serial IOCTL table. A slot without a generic handler refuses its request with
// STATUS_NOT_IMPLEMENTED.
#include "port/ioctl/ioctl_table.h"

namespace {

NTSTATUS NotImplemented(PDEVICE_OBJECT, PIRP, BOOLEAN*) { return STATUS_NOT_IMPLEMENTED; }

}  // namespace

VESKMODEM_SERIAL_IOCTL_TABLE VESKMODEM_LocalIoctlTable = {
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented,
};
