/*
 * Turns a handflow record into line state bits; any nonzero RTS mode counts as RTS on.
 */
#include "port/context/port_context.h"

UCHAR VESKMODEM_HandflowToLineState(PDEVICE_OBJECT, const SERIAL_HANDFLOW* HandFlow) {
    UCHAR state = 0;
    ULONG dtr = HandFlow->ControlHandShake & SERIAL_DTR_MASK;
    if (dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE) state |= 0x01;
    if ((HandFlow->FlowReplace & SERIAL_RTS_MASK) != 0) state |= 0x02;
    return state;
}
