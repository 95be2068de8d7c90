// The local serial IOCTL table: the generic handler of every function code; the timeouts and
// purge slots are the receive path's.
#include "port/ioctl/ioctl_table.h"

#include "port/receive/receive.h"

VESKMODEM_SERIAL_IOCTL_TABLE VESKMODEM_LocalIoctlTable = {
    VESKMODEM_LocalSetBaudRate,      // 1 SET_BAUD_RATE
    VESKMODEM_IoctlSetQueueSize,     // 2 SET_QUEUE_SIZE
    VESKMODEM_LocalSetLineControl,   // 3 SET_LINE_CONTROL
    VESKMODEM_IoctlSetBreakOnOff,    // 4 SET_BREAK_ON
    VESKMODEM_IoctlSetBreakOnOff,    // 5 SET_BREAK_OFF
    VESKMODEM_LocalImmediateChar,    // 6 IMMEDIATE_CHAR
    VESKMODEM_SetTimeouts,           // 7 SET_TIMEOUTS
    VESKMODEM_GetTimeouts,           // 8 GET_TIMEOUTS
    VESKMODEM_LocalSetClrDtr,        // 9 SET_DTR
    VESKMODEM_LocalSetClrDtr,        // 10 CLR_DTR
    VESKMODEM_IoctlResetDevice,      // 11 RESET_DEVICE
    VESKMODEM_LocalSetClrRts,        // 12 SET_RTS
    VESKMODEM_LocalSetClrRts,        // 13 CLR_RTS
    VESKMODEM_IoctlSetXoffXon,       // 14 SET_XOFF
    VESKMODEM_IoctlSetXoffXon,       // 15 SET_XON
    VESKMODEM_IoctlGetWaitMask,      // 16 GET_WAIT_MASK
    VESKMODEM_IoctlMaskRequest,      // 17 SET_WAIT_MASK
    VESKMODEM_IoctlMaskRequest,      // 18 WAIT_ON_MASK
    VESKMODEM_Purge,                 // 19 PURGE
    VESKMODEM_IoctlGetBaudRate,      // 20 GET_BAUD_RATE
    VESKMODEM_IoctlGetLineControl,   // 21 GET_LINE_CONTROL
    VESKMODEM_IoctlGetChars,         // 22 GET_CHARS
    VESKMODEM_IoctlSetChars,         // 23 SET_CHARS
    VESKMODEM_IoctlGetHandflow,      // 24 GET_HANDFLOW
    VESKMODEM_IoctlSetHandflow,      // 25 SET_HANDFLOW
    VESKMODEM_IoctlGetModemStatus,   // 26 GET_MODEMSTATUS
    VESKMODEM_IoctlGetCommStatus,    // 27 GET_COMMSTATUS
    VESKMODEM_IoctlXoffCounter,      // 28 XOFF_COUNTER
    VESKMODEM_IoctlGetProperties,    // 29 GET_PROPERTIES
    VESKMODEM_IoctlGetDtrRts,        // 30 GET_DTRRTS
    VESKMODEM_IoctlLsrMstInsert,     // 31 LSRMST_INSERT
    VESKMODEM_IoctlConfigSize,       // 32 CONFIG_SIZE
    VESKMODEM_IoctlCommConfig,       // 33 GET_COMMCONFIG
    VESKMODEM_IoctlCommConfig,       // 34 SET_COMMCONFIG
    VESKMODEM_IoctlGetStats,         // 35 GET_STATS
    VESKMODEM_IoctlClearStats,       // 36 CLEAR_STATS
};
