// DTR and RTS of the line state from a handflow record.
#include <gtest/gtest.h>

#include "port/context/port_context.h"

namespace {

TEST(LineState, FromHandflow) {
    struct Case {
        ULONG controlHandShake, flowReplace;
        UCHAR lineState;
    };
    // In the expected value bit 0 is DTR and bit 1 is RTS, so 3 means both. The CTS handshake,
    // null stripping, error abort and automatic XON/XOFF flags are mixed in to show that they
    // change neither bit.
    const Case cases[] = {
        {0, 0, 0},
        {SERIAL_DTR_CONTROL, 0, 1},
        {SERIAL_DTR_HANDSHAKE, 0, 1},
        {SERIAL_DTR_MASK, 0, 0},   // no such DTR mode
        {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, 3},
        {0, SERIAL_RTS_HANDSHAKE, 2},
        {0, SERIAL_TRANSMIT_TOGGLE | SERIAL_NULL_STRIPPING, 2},
        {SERIAL_ERROR_ABORT, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 0},
    };
    for (const Case& c : cases) {
        // Both limits are 0 and the first argument is null throughout, so only the two flag words
        // vary.
        SERIAL_HANDFLOW h{c.controlHandShake, c.flowReplace, 0, 0};
        EXPECT_EQ(VESKMODEM_HandflowToLineState(nullptr, &h), c.lineState) << std::hex << c.controlHandShake << " "
                                                                          << c.flowReplace;
    }
}

}  // namespace
