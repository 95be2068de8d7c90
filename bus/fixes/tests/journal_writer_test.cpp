// The journaled writer on a bus FDO's context: the values it refuses, each with its own status
// and with the value and the journal left as they were.
#include <gtest/gtest.h>

#include "bus/fixes/fixes.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

const std::u16string kSoftware = u"\\Registry\\Machine\\SOFTWARE";

// A bus FDO with just what the writer uses: the PDO with its driver key and a bus context.
struct BusFdo {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    // The FDO extension points straight at this member, so the struct must stay in place and
    // outlive the FDO once Create has run.
    CDCBUS_BUS_CONTEXT context{};

    void Create() {
        pdo = CreatePdo();
        SetDword(pdo, u"Marker", 1);
        ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\busfixes", nullptr, &driver), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver, sizeof(VESKUSB_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
                  STATUS_SUCCESS);
        PVESKUSB_DEVICE_EXTENSION e = Ext(fdo);
        // Zeroing first leaves every field but the two set below null, including DriverContext, so
        // the OS code of this FDO reads as 0.
        RtlZeroMemory(e, sizeof(*e));
        e->PhysicalDeviceObject = pdo;
        e->DriverDeviceContext = &context;
    }
    std::vector<std::u16string> Journal(const char16_t* subkey) const {
        return sim::reg::ValueNames(DriverKeyPath(pdo) + u"\\" + subkey);
    }
    // Closes the journal handles by hand, as no device-added hook runs here. They are still null
    // when the writer refused the call before opening the subkeys, as it does for a wrong type.
    void Destroy() {
        if (context.JournalOldKey != nullptr) ZwClose(context.JournalOldKey);
        if (context.JournalNewKey != nullptr) ZwClose(context.JournalNewKey);
        IoDeleteDevice(fdo);
        sim::io::DeleteDriverObject(driver, false);
        UnloadAll(nullptr);
    }
};

TEST(JournalWriter, RefusedValuesHaveTheirStatusAndStayAsTheyWere) {
    struct Case {
        const char* what;
        std::u16string key;
        ULONG type;
        std::vector<uint8_t> before;   // REG_BINARY data of the value V; empty: no value
        bool failPool;
        NTSTATUS status;
    };
    // "\Registry\Machine\SOFTWARE\" and "\V" take 29 characters of a journal name.
    const std::u16string fits = kSoftware + u"\\" + std::u16string(256 - 29, u'k');
    // One character more than the case above: 228 of k plus 29 make 257, which needs 514 bytes
    // where the name buffer holds 512.
    const std::u16string tooLong = kSoftware + u"\\" + std::u16string(257 - 29, u'k');
    // Read as a little-endian number this is 1, not the 5 being written, so the writer cannot
    // return early on the ground that the value is already right.
    const std::vector<uint8_t> one = {1, 0, 0, 0};
    const std::vector<Case> cases = {
        {"a journal name of 256 characters", fits, REG_DWORD, one, false, STATUS_SUCCESS},
        {"a journal name of 257 characters", tooLong, REG_DWORD, one, false, STATUS_NAME_TOO_LONG},
        {"1024 bytes before", kSoftware + u"\\K", REG_DWORD, std::vector<uint8_t>(1024, 1), false, STATUS_SUCCESS},
        {"1025 bytes before", kSoftware + u"\\K", REG_DWORD, std::vector<uint8_t>(1025, 1), false,
         STATUS_BUFFER_TOO_SMALL},
        {"a type other than REG_DWORD and REG_SZ", kSoftware + u"\\K", REG_BINARY, one, false, STATUS_INVALID_PARAMETER},
        {"a key whose parent is missing", kSoftware + u"\\Missing\\K", REG_SZ, {}, false, STATUS_OBJECT_NAME_NOT_FOUND},
        {"no pool", kSoftware + u"\\K", REG_SZ, one, true, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own run and its own bus, so the entry counts below belong to a single
        // call of the writer, though several cases use the same key K.
        auto result = RunMachine(12, [&] {
            BusFdo bus;
            bus.Create();
            if (!c.before.empty()) sim::reg::SetValue(c.key, u"V", REG_BINARY, c.before);
            // Armed only after the bus and the old value are in place, so that the failure strikes
            // the writer and not the setup.
            if (c.failPool) sim::FailAllocationNumber(1);
            EXPECT_EQ(CDCBUS_WriteSystemValueJournaled(bus.fdo, c.key.c_str(), u"V", c.type, 5), c.status);
            sim::ClearAllocationFailures();
            auto value = sim::reg::GetValue(c.key, u"V");
            // A successful write leaves exactly one new-value entry and a refused one leaves none,
            // even when the refusal comes after the journal subkeys were opened.
            const size_t entries = NT_SUCCESS(c.status) ? 1 : 0;
            EXPECT_EQ(bus.Journal(u"SystemUpdates_NewValues").size(), entries);
            // A previous-value entry also needs a value that was there before; the case with a
            // missing parent key has none to record.
            EXPECT_EQ(bus.Journal(u"SystemUpdates_OriginalValues").size(), c.before.empty() ? 0 : entries);
            if (NT_SUCCESS(c.status)) {
                // Both succeeding cases write REG_DWORD over REG_BINARY data, so the type must
                // change along with the bytes; 5 is stored low byte first.
                EXPECT_EQ(value, (sim::reg::RegValue{REG_DWORD, {5, 0, 0, 0}}));
            } else if (c.before.empty()) {
                // With no value before, a refused write must not leave a new one behind.
                EXPECT_FALSE(value.has_value());
            } else {
                // The old type is compared as well as the bytes, which would catch a value put
                // back under the wrong type.
                EXPECT_EQ(value, (sim::reg::RegValue{REG_BINARY, c.before}));
            }
            bus.Destroy();
        });
        EXPECT_RUN_OK(result);
    }
}

// With no hive that has the Media Center key, the walk ends with STATUS_NO_MORE_ENTRIES.
TEST(JournalWriter, UserHivesWithoutAWriteEndWithNoMoreEntries) {
    auto result = RunMachine(12, [&] {
        BusFdo bus;
        bus.Create();
        // This hive lacks the parents of its Media Center key, so the write into it fails and is
        // not counted; the status that ended the enumeration comes through.
        sim::reg::CreateKey(u"\\Registry\\User\\S-1-5-18\\Software");
        EXPECT_EQ(CDCBUS_DisableUserTelephonyNotifications(bus.fdo), STATUS_NO_MORE_ENTRIES);
        // With the key in place the same walk writes one value, and that success replaces the
        // end-of-list status.
        sim::reg::CreateKey(u"\\Registry\\User\\S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center");
        EXPECT_EQ(CDCBUS_DisableUserTelephonyNotifications(bus.fdo), STATUS_SUCCESS);
        // One entry after two walks: the failed first attempt left nothing in the journal.
        EXPECT_EQ(bus.Journal(u"SystemUpdates_NewValues").size(), 1u);
        bus.Destroy();
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
