// The shared IOCTL lookup: binary search with the access bits ignored, then an exact match.
#include <gtest/gtest.h>

#include "bus/ioctl/ioctl_table.h"

namespace {

// The handlers are told apart by address only; the tests never call them.
#define HANDLER(name) \
    NTSTATUS name(PVESKUSB_DEVICE_EXTENSION, PIRP, PIO_STACK_LOCATION, BOOLEAN*) { return STATUS_SUCCESS; }
HANDLER(Default)
HANDLER(Submit)
HANDLER(Reset)
HANDLER(PortStatus)
HANDLER(Cycle)
HANDLER(Private)

const CDCBUS_IOCTL_ENTRY kRows[] = {
    {0x220003, Submit, nullptr},  {0x220007, Reset, nullptr},   {0x220013, PortStatus, nullptr},
    {0x22001B, nullptr, nullptr}, {0x22001F, Cycle, nullptr},   {0x222807, Private, nullptr},
    {0x22680B, Private, nullptr},
};
// Rows must stay sorted by code with the access bits cleared: 0x22680B counts as 0x22280B, which
// still follows 0x222807.
const CDCBUS_IOCTL_TABLE kTable = {kRows, sizeof(kRows) / sizeof(kRows[0])};

// Covers both ends, the gaps and the access bits. Code 0x22280B reaches row 0x22680B because their
// keys match, and the exact comparison then turns it down.
TEST(BusIoctlTable, LookupByCode) {
    const struct {
        const char* what;
        ULONG code;
        PCDCBUS_IOCTL_HANDLER handler;
    } cases[] = {
        {"first row", 0x220003, Submit},
        {"middle row", 0x22001F, Cycle},
        {"last row", 0x22680B, Private},
        {"row without handler", 0x22001B, Default},
        {"between rows", 0x22000F, Default},
        {"below the first", 0x000001, Default},
        {"above the last", 0x2FFFFF, Default},
        {"same code with other access bits", 0x22E807, Default},
        {"found with access bits ignored but not equal", 0x22280B, Default},
        {"row with access bits, exact code", 0x22680B, Private},
    };
    for (const auto& c : cases) EXPECT_EQ(CDCBUS_LookupIoctl(&kTable, c.code, Default), c.handler) << c.what;

    const CDCBUS_IOCTL_TABLE empty = {nullptr, 0};
    EXPECT_EQ(CDCBUS_LookupIoctl(&empty, 0x220003, Default), Default);
    // Table lengths from 1 to 7 move the midpoint across different rows. All seven codes are
    // looked up each time, so those past the prefix must give Default: with n = 3, row 4
    // (0x22001F) is outside the table.
    for (ULONG n = 1; n <= 7; ++n) {
        const CDCBUS_IOCTL_TABLE prefix = {kRows, n};
        for (ULONG i = 0; i < 7; ++i) {
            PCDCBUS_IOCTL_HANDLER expected = i < n && kRows[i].Handler != nullptr ? kRows[i].Handler : Default;
            EXPECT_EQ(CDCBUS_LookupIoctl(&prefix, kRows[i].Code, Default), expected) << n << " rows, row " << i;
        }
    }
}

}  // namespace
