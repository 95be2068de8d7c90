// The CDC ACM modem record as far as the port core exists: the local IOCTL table, the generic
// SelectPipes and reader operations and the hooks list. The modem's own operations join with
// their code; until then their slots are NULL and mean what a NULL slot means.
#include "port/driver/port_driver.h"
#include "port/protocols/protocols.h"
#include "port/receive/receive.h"

const VESKMODEM_PROTOCOL VESKMODEM_CdcAcmModemProtocol = {
    VESKMODEM_PROTOCOL_SIGNATURE,
    VESKMODEM_LocalIoctlTable,
    VESKMODEM_IOCTL_COUNT,
    &VESKMODEM_ModemHooksList,
    nullptr,                   // Attach
    nullptr,                   // Detach
    nullptr,                   // Open
    nullptr,                   // Close
    nullptr,                   // PrepareRxUrb
    nullptr,                   // FilterRx
    VESKMODEM_ReturnSuccess,   // ReservedOp
    nullptr,                   // FormatTx
    nullptr,                   // CountTx
    VESKMODEM_SelectPipes,
    VESKMODEM_AllocRxBuffer,
    VESKMODEM_StartReading,
    VESKMODEM_RxRoomCheck,
    VESKMODEM_RestartReading,
    VESKMODEM_StopReading,
    nullptr,                   // SendAtCmd
    VESKMODEM_PROTOCOL_END_SIGNATURE,
};
