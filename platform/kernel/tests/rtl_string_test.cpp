// Counted-string routines.
#include <gtest/gtest.h>

#include <string>

#include "kernel/sim.h"
#include "wdm.h"

namespace {

// Checks the Rtl string calls against text held in the tests' own buffers; just the last test
// needs a simulated run, because it takes its buffer from pool. Most tests loop over a table and
// put the row index in the trace, so a failure names its row. Lengths are in bytes throughout, so
// four characters count as 8. Counted borrows the caller's string, which must outlive the result,
// and sets both lengths to the text size, leaving no room for a terminator.
UNICODE_STRING Counted(std::u16string& text) {
    return UNICODE_STRING{USHORT(text.size() * 2), USHORT(text.size() * 2), text.data()};
}

// The copy steps share one destination, so each starts from what the previous one left in the
// buffer.
TEST(RtlString, InitCopyAndAppend) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"abc");
    EXPECT_EQ(s.Length, 6);
    // MaximumLength counts the terminator, Length doesn't: 3 characters give 6 and 8.
    EXPECT_EQ(s.MaximumLength, 8);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    // Copy truncates to the destination and terminates when there is room.
    WCHAR buffer[8];
    std::u16string source = u"abcdefghij";
    UNICODE_STRING src = Counted(source);
    // The stated maximum is 8 bytes although the array holds 16, so the ten-character source must
    // be cut to four characters.
    UNICODE_STRING dst = {0, 8, buffer};
    RtlCopyUnicodeString(&dst, &src);
    EXPECT_EQ(dst.Length, 8);
    EXPECT_EQ(std::u16string(buffer, 4), u"abcd");
    dst.MaximumLength = sizeof buffer;
    std::u16string shortText = u"xy";
    UNICODE_STRING shortSrc = Counted(shortText);
    RtlCopyUnicodeString(&dst, &shortSrc);
    EXPECT_EQ(dst.Length, 4);
    // This slot held 'c' from the first copy, so a zero here proves that the terminator was
    // written.
    EXPECT_EQ(buffer[2], 0);
    // A null source empties the destination.
    RtlCopyUnicodeString(&dst, nullptr);
    EXPECT_EQ(dst.Length, 0);

    // Append: all or nothing.
    struct Case {
        const char16_t* start;
        const char16_t* append;
        USHORT maximum;
        NTSTATUS status;
        const char16_t* result;
    };
    const Case cases[] = {
        {u"ab", u"cd", 16, STATUS_SUCCESS, u"abcd"},
        {u"ab", u"cd", 8, STATUS_SUCCESS, u"abcd"},          // exactly fits, no room for a terminator
        {u"ab", u"cde", 8, STATUS_BUFFER_TOO_SMALL, u"ab"},  // nothing appended
        {u"", u"", 2, STATUS_SUCCESS, u""},
        {u"ab", nullptr, 4, STATUS_SUCCESS, u"ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        // The array is zeroed and larger than the biggest maximum, 16 bytes or 8 characters, so a
        // stray write lands inside it and can be seen.
        WCHAR text[16] = {};
        std::u16string start = c.start;
        std::memcpy(text, start.data(), start.size() * 2);
        UNICODE_STRING d = {USHORT(start.size() * 2), c.maximum, text};
        EXPECT_EQ(RtlAppendUnicodeToString(&d, c.append), c.status);
        EXPECT_EQ(std::u16string(text, d.Length / 2), c.result);
        // With a maximum of 8 bytes, index 4 is the first character beyond it. In the first row it
        // is simply the place of the terminator.
        EXPECT_EQ(text[4], 0);   // nothing written past the maximum
        // The same row is repeated through the routine that takes a counted string. The row with a
        // null source applies to the first routine alone.
        if (c.append != nullptr) {
            WCHAR text2[16] = {};
            std::memcpy(text2, start.data(), start.size() * 2);
            UNICODE_STRING d2 = {USHORT(start.size() * 2), c.maximum, text2};
            UNICODE_STRING a;
            RtlInitUnicodeString(&a, c.append);
            EXPECT_EQ(RtlAppendUnicodeStringToString(&d2, &a), c.status);
            EXPECT_EQ(std::u16string(text2, d2.Length / 2), c.result);
        }
    }
}

TEST(RtlString, CompareAndEqual) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool insensitive;
        int sign;   // of RtlCompareUnicodeString
    };
    const Case cases[] = {
        {u"abc", u"abc", false, 0},
        {u"abc", u"ABC", false, 1},
        {u"abc", u"ABC", true, 0},
        {u"\\Tsp", u"\\tsp", false, -1},
        {u"ab", u"abc", false, -1},
        {u"abd", u"abc", true, 1},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},   // Latin-1 letters fold too
        {u"\u0434\u0430", u"\u0414\u0410", true, 0},     // and Cyrillic
        {u"", u"", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.insensitive);
        // Reduces the result to -1, 0 or 1, so the table fixes the order without relying on how
        // large the difference is.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Equality must agree with the comparison: TRUE exactly where the sign is 0.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.sign == 0 ? TRUE : FALSE);
    }
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'q'), u'Q');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'7'), u'7');
    // The capital of U+00FF lies outside Latin-1. Subtracting 0x20, which works for the letters
    // near it, would give U+00DF instead.
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00ff'), u'\u0178');
}

TEST(RtlString, UnicodeStringToInteger) {
    struct Case {
        const char16_t* text;
        // Base 0 takes the base from the prefix, and decimal if there is none: "0x1F" gives 1 * 16
        // + 15 = 31 and "0o17" gives 8 + 7 = 15.
        ULONG base;
        NTSTATUS status;
        ULONG value;
    };
    const Case cases[] = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u"65535", 10, STATUS_SUCCESS, 65535},
        {u"12ab", 10, STATUS_SUCCESS, 12},       // stops at the first non-digit
        {u"  -5", 10, STATUS_SUCCESS, ULONG(-5)},
        {u"+7", 0, STATUS_SUCCESS, 7},
        {u"0x1F", 0, STATUS_SUCCESS, 31},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"017", 0, STATUS_SUCCESS, 17},          // no C-style octal
        {u"0x1F", 16, STATUS_SUCCESS, 0},         // a prefix only with base 0
        {u"ff", 16, STATUS_SUCCESS, 255},
        {u"777", 8, STATUS_SUCCESS, 511},
        {u"102", 2, STATUS_SUCCESS, 2},
        {u"", 10, STATUS_SUCCESS, 0},
        {u"abc", 10, STATUS_SUCCESS, 0},
        {u"4294967296", 10, STATUS_SUCCESS, 0},   // wraps
        {u"5", 7, STATUS_INVALID_PARAMETER, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.text);
        // Starting from 99 shows whether the call wrote anything. An unsupported base must leave
        // it alone, while "abc" in base 10 must succeed and store 0.
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
    // Only the counted length is read.
    std::u16string text = u"12345";
    // Length 4 covers two characters although the buffer goes on with digits, so the result is 12,
    // not 12345.
    UNICODE_STRING s{4, 10, text.data()};
    ULONG value = 0;
    RtlUnicodeStringToInteger(&s, 10, &value);
    EXPECT_EQ(value, 12u);
}

TEST(RtlString, IntegerToUnicodeString) {
    struct Case {
        ULONG value;
        ULONG base;
        // In bytes and including the terminator: ten digits need 20 + 2 = 22, and "1234" needs 8 +
        // 2 = 10.
        USHORT maximum;
        NTSTATUS status;
        const char16_t* text;
    };
    const Case cases[] = {
        {0, 10, 16, STATUS_SUCCESS, u"0"},
        {1234, 0, 16, STATUS_SUCCESS, u"1234"},
        {0xBEEF, 16, 16, STATUS_SUCCESS, u"BEEF"},
        {8, 8, 16, STATUS_SUCCESS, u"10"},
        {5, 2, 16, STATUS_SUCCESS, u"101"},
        {4294967295u, 10, 22, STATUS_SUCCESS, u"4294967295"},
        {1234, 10, 10, STATUS_SUCCESS, u"1234"},          // the terminator fits exactly
        {1234, 10, 8, STATUS_BUFFER_OVERFLOW, nullptr},   // no room for the terminator
        {1, 3, 16, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        WCHAR buffer[16];
        UNICODE_STRING s{0, c.maximum, buffer};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status);
        // A null text marks the rows that must fail. Length stays 0 there, and the buffer, which
        // was not initialised, is not read.
        if (c.text == nullptr) {
            EXPECT_EQ(s.Length, 0);
            continue;
        }
        EXPECT_EQ(std::u16string(buffer, s.Length / 2), c.text);
        EXPECT_EQ(buffer[s.Length / 2], 0);
    }
}

// Needs a run because the string's buffer is a pool block, as RtlFreeUnicodeString expects.
TEST(RtlString, FreeReleasesPoolBuffer) {
    auto result = sim::Run(sim::Options{}, [] {
        UNICODE_STRING s;
        s.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 8, MAKE_POOL_TAG("Test")));
        s.Length = 0;
        s.MaximumLength = 8;
        RtlFreeUnicodeString(&s);
        // The cleared pointer is what makes the second call harmless, since nothing is left to
        // release.
        EXPECT_EQ(s.Buffer, nullptr);
        EXPECT_EQ(s.MaximumLength, 0);
        RtlFreeUnicodeString(&s);   // a freed string may be freed again
        // Counting by tag confirms that the block went back to the pool, which the cleared fields
        // alone wouldn't show.
        EXPECT_EQ(sim::PoolOutstandingBlocks(MAKE_POOL_TAG("Test")), 0u);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format();
}

}  // namespace
