// COM-port naming: the port offers none and refuses the request; it is reachable through the
// template link that "DisableCommPortRegistration" gives it.
#include "port/naming/naming.h"

NTSTATUS VESKMODEM_RegisterComPort(PDEVICE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
