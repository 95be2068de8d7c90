// The port's SERIAL_COMMPROP and the line-control masks checked against it.
#include "port/context/port_context.h"

namespace {

constexpr ULONG kProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK |
                                    SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS |
                                    SERIAL_PCF_INTTIMEOUTS;
constexpr ULONG kSettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                                  SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT;
// The low 19 bits match the 19 entries of the baud-rate table, and the user bit admits rates
// outside it.
constexpr ULONG kSettableBaud = 0x0007FFFFUL | SERIAL_BAUD_USER;   // every standard rate and any other
constexpr USHORT kSettableData = SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
// One word carries two groups: stop bits in the low byte (0x07) and parity in the high byte
// (0x1F00), together 0x1F07.
constexpr USHORT kSettableStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                                       SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                                       SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE;
// Pins the values callers see, so adding or dropping a flag above fails the build until this line
// is changed too.
static_assert(kProvCapabilities == 0xFF && kSettableParams == 0x7F && kSettableStopParity == 0x1F07, "masks");

}  // namespace

void VESKMODEM_GetCommProperties(PVESKMODEM_PORT_CONTEXT Port, PSERIAL_COMMPROP Properties) {
    // Fields not assigned below, such as CurrentTxQueue, then read as 0 and not as old buffer
    // contents.
    RtlZeroMemory(Properties, sizeof(SERIAL_COMMPROP));
    Properties->PacketLength = static_cast<USHORT>(sizeof(SERIAL_COMMPROP));
    Properties->PacketVersion = 2;
    Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    // The maximum is given as the user-defined bit, not a fixed rate, in line with the user bit in
    // kSettableBaud.
    Properties->MaxBaud = SERIAL_BAUD_USER;
    Properties->ProvSubType = SERIAL_SP_RS232;
    Properties->ProvCapabilities = kProvCapabilities;
    Properties->SettableParams = kSettableParams;
    Properties->SettableBaud = kSettableBaud;
    Properties->SettableData = kSettableData;
    Properties->SettableStopParity = kSettableStopParity;
    // Reports the configured RingSize, not how many bytes are waiting; GET_COMMSTATUS gives the
    // fill.
    Properties->CurrentRxQueue = Port->RingSize;
}

// Yields one bit to test against SettableData. An unknown length gives 0, which matches no mask.
// The value 16 converts, but its bit is not in kSettableData.
USHORT VESKMODEM_WordLengthToMask(UCHAR WordLength) {
    switch (WordLength) {
        case 5: return SERIAL_DATABITS_5;
        case 6: return SERIAL_DATABITS_6;
        case 7: return SERIAL_DATABITS_7;
        case 8: return SERIAL_DATABITS_8;
        case 16: return SERIAL_DATABITS_16;
        default: return 0;
    }
}

// The result lies in the high byte of SettableStopParity, so it cannot be confused with a stop-bit
// mask. No parity has a bit of its own, and 0 means an unknown value.
USHORT VESKMODEM_ParityToMask(UCHAR Parity) {
    switch (Parity) {
        case NO_PARITY: return SERIAL_PARITY_NONE;
        case ODD_PARITY: return SERIAL_PARITY_ODD;
        case EVEN_PARITY: return SERIAL_PARITY_EVEN;
        case MARK_PARITY: return SERIAL_PARITY_MARK;
        case SPACE_PARITY: return SERIAL_PARITY_SPACE;
        default: return 0;
    }
}

USHORT VESKMODEM_StopBitsToMask(UCHAR StopBits) {
    switch (StopBits) {
        case STOP_BIT_1: return SERIAL_STOPBITS_10;
        case STOP_BITS_1_5: return SERIAL_STOPBITS_15;
        case STOP_BITS_2: return SERIAL_STOPBITS_20;
        default: return 0;
    }
}

NTSTATUS VESKMODEM_IoctlGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    PVOID buffer = nullptr;
    // The request takes no input and needs room for a full SERIAL_COMMPROP; on failure nothing is
    // written.
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, 0, sizeof(SERIAL_COMMPROP), &buffer);
    if (status != STATUS_SUCCESS) return status;
    VESKMODEM_GetCommProperties(VESKMODEM_GetPortContext(DeviceObject), static_cast<PSERIAL_COMMPROP>(buffer));
    Irp->IoStatus.Information = sizeof(SERIAL_COMMPROP);
    return STATUS_SUCCESS;
}
