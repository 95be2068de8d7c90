// The image loader's reading of a driver image's resource table: well-formed message tables
// and versions are read; a malformed entry is named and skipped, never read past its size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pnp/image_resources.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds message-table and version resources byte by byte and passes them to ReadImageResources
// through a real DRIVER_RESOURCE_TABLE. Put16 and Put32 append little-endian values; MessageTable
// and Version use them to lay out a well-formed block, and Read wraps such blocks in a table for
// the call. The malformed cases start from good blocks and change a byte or cut the end, so each
// one tests a single rule of the reader.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, uint16_t(v));
    Put16(b, uint16_t(v >> 16));
}

// One block of ids low..low+texts-1, 8-bit or UTF-16 texts padded to whole ULONGs.
Bytes MessageTable(uint32_t low, const std::vector<std::u16string>& texts, bool wide) {
    Bytes b;
    // One block follows, so the header is 4 bytes of count plus 12 of LowId, HighId and offset;
    // the entries therefore start at byte 16.
    Put32(b, 1);
    Put32(b, low);
    Put32(b, low + uint32_t(texts.size()) - 1);
    Put32(b, 16);
    for (const std::u16string& t : texts) {
        Bytes text;
        for (char16_t c : t) wide ? Put16(text, c) : text.push_back(uint8_t(c));
        wide ? Put16(text, 0) : text.push_back(0);
        while ((text.size() + 4) % 4 != 0) text.push_back(0);
        // The stored length includes this 4-byte entry header: "one" takes 4 bytes with its
        // terminator and gives 8.
        Put16(b, uint16_t(text.size() + 4));
        Put16(b, wide ? 1 : 0);
        b.insert(b.end(), text.begin(), text.end());
    }
    return b;
}

Bytes Version(uint32_t ms, uint32_t ls) {
    Bytes b;
    // The total is 6 header bytes, 32 for the key with its terminator, 2 of padding and 52 of
    // fixed info.
    Put16(b, 92);
    Put16(b, sizeof(VS_FIXEDFILEINFO));
    Put16(b, 0);
    for (char16_t c : std::u16string(u"VS_VERSION_INFO")) Put16(b, c);
    Put16(b, 0);
    Put16(b, 0);   // padding to the value
    VS_FIXEDFILEINFO info{};
    info.dwSignature = VS_FFI_SIGNATURE;
    info.dwFileVersionMS = ms;
    info.dwFileVersionLS = ls;
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    b.insert(b.end(), p, p + sizeof info);
    return b;
}

sim::pnp::ImageResources Read(const std::vector<std::pair<USHORT, Bytes>>& entries) {
    std::vector<DRIVER_RESOURCE> table;
    // The table borrows the caller's buffers, so entries must outlive the call.
    for (const auto& [type, bytes] : entries) table.push_back({type, 1, bytes.data(), ULONG(bytes.size())});
    DRIVER_RESOURCE_TABLE t{ULONG(table.size()), table.data()};
    return sim::pnp::ReadImageResources(&t);
}

TEST(ImageResources, MessagesAndVersionAreReadFromTheTable) {
    auto r = Read({{RT_MESSAGETABLE, MessageTable(0xC0100002, {u"I/O timeout detected.\r\n", u"Next"}, false)},
                   {RT_MESSAGETABLE, MessageTable(7, {u"\u00e9t\u00e9"}, true)},
                   {RT_VERSION, Version(0x00020001, 0x00030004)}});
    EXPECT_TRUE(r.problem.empty()) << r.problem;
    EXPECT_EQ(r.messages[0xC0100002], "I/O timeout detected.\r\n");
    EXPECT_EQ(r.messages[0xC0100003], "Next");
    // The UTF-16 text comes back as UTF-8: U+00E9 becomes the bytes C3 A9.
    EXPECT_EQ(r.messages[7], "\xc3\xa9t\xc3\xa9");
    ASSERT_TRUE(r.version.has_value());
    EXPECT_EQ(sim::pnp::VersionText(*r.version), "2.1.3.4");
    EXPECT_TRUE(sim::pnp::ReadImageResources(nullptr).messages.empty());
}

TEST(ImageResources, MalformedEntriesAreNamedAndSkipped) {
    Bytes good = MessageTable(1, {u"one"}, false);
    // The entry still claims bytes 16 to 23, but the buffer now ends at 22.
    Bytes truncated(good.begin(), good.end() - 2);
    Bytes manyBlocks = good;
    manyBlocks[0] = 0xFF;
    Bytes longEntry = good;
    longEntry[16] = 0xF0;   // an entry longer than the resource
    Bytes reversed = good;
    reversed[4] = 2;        // LowId above HighId
    Bytes badKey = Version(0x00010000, 0);
    badKey[6] = 'X';
    Bytes badSignature = Version(0x00010000, 0);
    // Offset 40 is the first byte of dwSignature, just past the key and padding.
    badSignature[40] = 0;
    const std::vector<Bytes> cases = {truncated, manyBlocks, longEntry, reversed};
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = Read({{RT_MESSAGETABLE, cases[i]}});
        EXPECT_TRUE(r.messages.empty()) << "case " << i;
        EXPECT_EQ(r.problem, "resource 0 is malformed") << "case " << i;
    }
    for (const Bytes& v : {badKey, badSignature, Bytes(10, 0)}) {
        auto r = Read({{RT_MESSAGETABLE, good}, {RT_VERSION, v}});
        EXPECT_FALSE(r.version.has_value());
        EXPECT_EQ(r.messages[1], "one") << "the good entry is kept";
        // The number is the position in the table, not the name field, which Read sets to 1 for
        // each entry.
        EXPECT_EQ(r.problem, "resource 1 is malformed");
    }
}

}  // namespace
