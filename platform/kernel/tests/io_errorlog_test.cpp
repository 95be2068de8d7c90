// Error-log entries: fields kept per device, message-table text, dump data and strings.
#include "io_fixture.h"

namespace {

using namespace iotest;

// Sends packets through IoAllocateErrorLogEntry and IoWriteErrorLogEntry inside a simulated
// machine, then reads them back with sim::io::ErrorLog, unfiltered or for one device. The first
// test writes one entry for each of two devices, so a filtered query must return just its own. The
// second covers the size limits and an entry that is allocated but not written. Allocation hands
// out the packet, the test fills it in, and the write call ends the test's use of it.
TEST(ErrorLog, EntriesKeepTheirFieldsAndText) {
    ExpectOk(RunMachine([] {
        PDRIVER_OBJECT driver = MakeDriver(u"\\Driver\\pn48mdm");
        sim::io::RegisterMessageTable(driver, {{0xC0100002UL, "I/O timeout detected."}});
        PDEVICE_OBJECT a = MakeDevice(driver, u"\\Device\\pn48mdm000");
        PDEVICE_OBJECT b = MakeDevice(driver, u"\\Device\\pn48mdm001");

        auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(a, 48));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(sizeof(IO_ERROR_LOG_PACKET), 48u);
        entry->ErrorCode = static_cast<NTSTATUS>(0xC0100002UL);
        entry->UniqueErrorValue = 7;
        entry->FinalStatus = STATUS_IO_TIMEOUT;
        IoWriteErrorLogEntry(entry);

        // An entry with dump data and an insertion string, for the other device.
        const UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + 8 + 12;
        // The size is 48 + 8 + 12 = 68 bytes: the packet, then room for dump data and the string.
        auto* second = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(b, size));
        ASSERT_NE(second, nullptr);
        second->ErrorCode = static_cast<NTSTATUS>(0xC0100099UL);
        second->DumpDataSize = 8;
        second->DumpData[0] = 0x11223344;
        second->DumpData[1] = 0x55667788;
        second->NumberOfStrings = 1;
        // StringOffset counts from the start of the packet; here the string begins right behind
        // the 8 dump bytes.
        second->StringOffset = static_cast<USHORT>(offsetof(IO_ERROR_LOG_PACKET, DumpData) + 8);
        // Ten bytes are four UTF-16 units plus the terminator, which fits the 12 bytes reserved.
        std::memcpy(reinterpret_cast<char*>(second) + second->StringOffset, u"COM3", 10);
        IoWriteErrorLogEntry(second);

        auto all = sim::io::ErrorLog();
        ASSERT_EQ(all.size(), 2u);
        auto forA = sim::io::ErrorLog(a);
        ASSERT_EQ(forA.size(), 1u);
        EXPECT_EQ(static_cast<ULONG>(forA[0].errorCode), 0xC0100002UL);
        EXPECT_EQ(forA[0].text, "I/O timeout detected.");
        EXPECT_EQ(forA[0].uniqueErrorValue, 7u);
        EXPECT_EQ(forA[0].finalStatus, STATUS_IO_TIMEOUT);
        EXPECT_EQ(forA[0].deviceName, u"\\Device\\pn48mdm000");
        EXPECT_TRUE(forA[0].dumpData.empty());
        auto forB = sim::io::ErrorLog(b);
        ASSERT_EQ(forB.size(), 1u);
        EXPECT_EQ(forB[0].text, "");   // not in the table
        ASSERT_EQ(forB[0].dumpData.size(), 8u);
        ULONG words[2];
        std::memcpy(words, forB[0].dumpData.data(), 8);
        EXPECT_EQ(words[0], 0x11223344u);
        EXPECT_EQ(words[1], 0x55667788u);
        ASSERT_EQ(forB[0].strings.size(), 1u);
        EXPECT_EQ(forB[0].strings[0], u"COM3");
    }));
}

TEST(ErrorLog, SizeBoundsAndUnwrittenEntries) {
    sim::RunResult result = RunMachine([] {
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT device = MakeDevice(driver);
        EXPECT_EQ(IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
        // Eight bytes cannot hold the 48-byte packet, so the request returns null.
        EXPECT_EQ(IoAllocateErrorLogEntry(device, 8), nullptr);
        EXPECT_NE(IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE), nullptr);   // never written
    });
    EXPECT_FALSE(result.bugChecked);
    // The two refused requests leave nothing behind; the maximum-size entry is the single leak.
    // ExpectOk would fail on it, so the result is checked by hand.
    ASSERT_EQ(result.leaks.size(), 1u);
    EXPECT_NE(result.leaks[0].find("error-log entry"), std::string::npos);
}

}  // namespace
