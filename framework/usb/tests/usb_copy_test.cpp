/*
 * Runs VESKUSB_CopyToBufferAtOffset through a table of lengths, offsets and counts, and compares
 * both the returned count and every byte of the buffer. The count is clipped to the room behind
 * the offset: length 12, offset 10 and count 5 give 2.
 */
#include <gtest/gtest.h>

#include <vector>

#include "framework/usb/usb_copy.h"

namespace {

TEST(UsbCopy, BoundedCopyTable) {
    const struct {
        const char* name;
        ULONG length, offset, count;
        bool source, buffer;
        ULONG result;
    } rows[] = {
        {"tail of the buffer", 12, 10, 5, true, true, 2},
        {"offset at the end", 12, 12, 5, true, true, 0},
        {"offset past the end", 12, 40, 5, true, true, 0},
        {"fits", 12, 2, 5, true, true, 5},
        {"exact fit", 12, 0, 12, true, true, 12},
        {"nothing to copy", 12, 3, 0, true, true, 0},
        {"zero fill", 12, 4, 6, false, true, 6},
        {"no buffer still counts", 12, 10, 5, true, false, 2},
    };
    const UCHAR source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Four extra bytes behind the stated length keep the 0xEE fill, so a write past the end is
        // noticed without leaving the vector's memory.
        std::vector<UCHAR> buffer(row.length + 4, 0xEE);
        ULONG n = VESKUSB_CopyToBufferAtOffset(row.buffer ? buffer.data() : nullptr, row.length, row.offset,
                                               row.source ? source : nullptr, row.count);
        EXPECT_EQ(n, row.result);
        for (ULONG i = 0; i < buffer.size(); ++i) {
            const bool written = row.buffer && i >= row.offset && i < row.offset + n;
            const UCHAR expected = !written ? 0xEE : (row.source ? source[i - row.offset] : 0);
            EXPECT_EQ(buffer[i], expected) << "byte " << i;
        }
    }
}

}  // namespace
