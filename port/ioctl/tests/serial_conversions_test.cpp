// The conversions between rates, line-control values and SERIAL_COMMPROP bits, and the
// baud-rate check over settable masks.
#include <gtest/gtest.h>

#include "port/context/port_context.h"

namespace {

struct Standard {
    ULONG rate, bit;
};
// Nineteen rates, each with its own bit. The first test relies on this list being complete,
// because it compares the union of the bits with a fixed value.
const Standard kStandard[] = {
    {75, SERIAL_BAUD_075},     {110, SERIAL_BAUD_110},       {134, SERIAL_BAUD_134_5},   {150, SERIAL_BAUD_150},
    {300, SERIAL_BAUD_300},    {600, SERIAL_BAUD_600},       {1200, SERIAL_BAUD_1200},   {1800, SERIAL_BAUD_1800},
    {2400, SERIAL_BAUD_2400},  {4800, SERIAL_BAUD_4800},     {7200, SERIAL_BAUD_7200},   {9600, SERIAL_BAUD_9600},
    {14400, SERIAL_BAUD_14400}, {19200, SERIAL_BAUD_19200},  {38400, SERIAL_BAUD_38400}, {56000, SERIAL_BAUD_56K},
    {57600, SERIAL_BAUD_57600}, {115200, SERIAL_BAUD_115200}, {128000, SERIAL_BAUD_128K},
};

TEST(SerialConversions, StandardRatesBothWays) {
    ULONG all = 0;
    for (const Standard& s : kStandard) {
        EXPECT_EQ(VESKMODEM_BaudRateToMask(s.rate), s.bit) << s.rate;
        EXPECT_EQ(VESKMODEM_MaskToBaudRate(s.bit), s.rate) << s.rate;
        // Catches two rates sharing a bit, which the union alone would only show as a missing one.
        EXPECT_EQ(all & s.bit, 0u) << s.rate;
        all |= s.bit;
    }
    // Nineteen distinct bits fill positions 0 to 18 without a gap.
    EXPECT_EQ(all, 0x0007FFFFu);
    // 135 and 9601 sit one above a standard rate, which shows that matching is exact and not to
    // the nearest. Zero also maps to the user bit here; refusing it is left to the validation.
    for (ULONG rate : {0UL, 1UL, 135UL, 9601UL, 230400UL, 0xFFFFFFFFUL})
        EXPECT_EQ(VESKMODEM_BaudRateToMask(rate), SERIAL_BAUD_USER) << rate;
    // The reverse conversion takes exactly one known bit. Combined masks give 0, even the full
    // mask that includes SERIAL_BAUD_USER, which alone gives the maximum.
    const struct {
        ULONG mask, rate;
    } masks[] = {{SERIAL_BAUD_USER, 0xFFFFFFFF},
                 {0, 0},
                 {SERIAL_BAUD_9600 | SERIAL_BAUD_19200, 0},
                 {0x00080000, 0},   // no standard rate
                 {0xFFFFFFFF, 0}};
    for (const auto& m : masks) EXPECT_EQ(VESKMODEM_MaskToBaudRate(m.mask), m.rate) << std::hex << m.mask;
}

TEST(SerialConversions, ValidateBaudRateOverSettableMasks) {
    // Every standard bit but not SERIAL_BAUD_USER, so 9601 has nothing to cover it.
    const ULONG standardOnly = 0x0007FFFF;
    // Coverage goes by the rate's own bit. SERIAL_BAUD_USER alone accepts 9601 but refuses 9600,
    // which has a bit of its own that the mask lacks. Zero is refused even under the full mask,
    // although it converts to the user bit.
    const struct {
        ULONG mask, rate;
        NTSTATUS status;
    } cases[] = {
        {0xFFFFFFFF, 0, STATUS_INVALID_PARAMETER},      {0xFFFFFFFF, 1, STATUS_SUCCESS},
        {0xFFFFFFFF, 9600, STATUS_SUCCESS},             {0xFFFFFFFF, 4000000, STATUS_SUCCESS},
        {standardOnly, 9600, STATUS_SUCCESS},           {standardOnly, 128000, STATUS_SUCCESS},
        {standardOnly, 9601, STATUS_INVALID_PARAMETER}, {standardOnly, 0, STATUS_INVALID_PARAMETER},
        // A single bit is also the limit.
        {SERIAL_BAUD_9600, 9600, STATUS_SUCCESS},       {SERIAL_BAUD_9600, 4800, STATUS_INVALID_PARAMETER},
        {SERIAL_BAUD_9600, 19200, STATUS_INVALID_PARAMETER},
        {SERIAL_BAUD_USER, 9601, STATUS_SUCCESS},       {SERIAL_BAUD_USER, 9600, STATUS_INVALID_PARAMETER},
    };
    // The null port means these cases must be decided from the rate and mask alone; a check that
    // read the port context would fault here.
    for (const auto& c : cases)
        EXPECT_EQ(VESKMODEM_ValidateBaudRate(nullptr, c.rate, c.mask), c.status) << std::hex << c.mask << " " << std::dec
                                                                                << c.rate;
}

TEST(SerialConversions, LineControlMasks) {
    // The index is the word length: 5 to 8 give 0x1 to 0x8 and 16 gives 0x10. The zeros between
    // and after them pin down that other lengths have no bit.
    const USHORT words[] = {0, 0, 0, 0, 0, 0x1, 0x2, 0x4, 0x8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0};
    for (UCHAR w = 0; w < sizeof(words) / sizeof(words[0]); ++w)
        EXPECT_EQ(VESKMODEM_WordLengthToMask(w), words[w]) << int(w);
    // The index is the parity code, 0 to 4, with one entry past the end. These bits lie above the
    // stop-bit values below, so both kinds fit into one field.
    const USHORT parities[] = {0x100, 0x200, 0x400, 0x800, 0x1000, 0};
    for (UCHAR p = 0; p < sizeof(parities) / sizeof(parities[0]); ++p)
        EXPECT_EQ(VESKMODEM_ParityToMask(p), parities[p]) << int(p);
    const USHORT stops[] = {0x1, 0x2, 0x4, 0};
    for (UCHAR s = 0; s < sizeof(stops) / sizeof(stops[0]); ++s) EXPECT_EQ(VESKMODEM_StopBitsToMask(s), stops[s]) << int(s);
    // The largest UCHAR must also give 0, not just the first code past the valid range.
    EXPECT_EQ(VESKMODEM_ParityToMask(0xFF), 0);
}

}  // namespace
