// Registry parameters and counted strings over the registry fixture of a PDO's driver key.
#include <gtest/gtest.h>

#include "framework/params/strings.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// Exercises the registry readers, the writer and the counted strings, each test running its body
// inside RunMachine and checking the outcome of the run afterwards. The registry tests create a
// PDO, place values in its driver key through the fixture, and call the functions as a driver
// would. Besides the status they check what the output holds after a failure: an untouched number,
// a NULL pointer, an emptied string or a partly filled array. The cases of the first test share
// one value name and differ in type and data.
struct DwordCase {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
    NTSTATUS status;
    ULONG value;   // expected; 0xDEADBEEF means untouched
};

TEST(QueryRegistryDword, TypeAndLengthRules) {
    const DwordCase cases[] = {
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, STATUS_SUCCESS, 0x12345678},
        {"long dword uses four bytes", REG_DWORD, {1, 0, 0, 0, 9, 9}, STATUS_SUCCESS, 1},
        {"short dword", REG_DWORD, {1, 2, 3}, STATUS_UNSUCCESSFUL, 0xDEADBEEF},
        {"one-byte binary", REG_BINARY, {0x7F}, STATUS_SUCCESS, 0x7F},
        {"three-byte binary, top byte zero", REG_BINARY, {0x01, 0x02, 0x03}, STATUS_SUCCESS, 0x030201},
        {"six-byte binary uses four bytes", REG_BINARY, {1, 2, 3, 4, 5, 6}, STATUS_SUCCESS, 0x04030201},
        {"empty binary", REG_BINARY, {}, STATUS_UNSUCCESSFUL, 0xDEADBEEF},
        {"string", REG_SZ, {'1', 0, 0, 0}, STATUS_UNSUCCESSFUL, 0xDEADBEEF},
        {"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, 0xDEADBEEF},
    };
    auto result = RunMachine(12, [&] {
        PDEVICE_OBJECT pdo = CreatePdo();
        for (const DwordCase& c : cases) {
            SetValue(pdo, u"Value", c.type, c.data);
            // Set afresh for each case, so a failing read that leaves the output alone shows this
            // marker and not the previous case's result.
            ULONG value = 0xDEADBEEF;
            EXPECT_EQ(VESKUSB_ReadDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"Value", &value), c.status) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
        }
        ULONG value = 0xDEADBEEF;
        // A missing value has to keep its own status, since VESKUSB_ReadParameters uses exactly
        // this one to choose the default.
        EXPECT_EQ(VESKUSB_ReadDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"Missing", &value),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(value, 0xDEADBEEFu);
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

TEST(ParameterTable, DefaultsPresenceAndAFailingRow) {
    auto result = RunMachine(12, [] {
        PDEVICE_OBJECT pdo = CreatePdo();
        SetDword(pdo, u"SSIdleDetectionInterval", 7000);
        // Stores the same 0 that the table has as default, so only Present can tell this row from
        // a missing one.
        SetDword(pdo, u"EnableAssert", 0);
        PVESKUSB_PARAMETER_VALUE values = nullptr;
        ASSERT_EQ(VESKUSB_ReadParameterTable(&values, VESKUSB_FrameworkParameterTable, VESKUSB_PARAMETER_ROW_COUNT, pdo),
                  STATUS_SUCCESS);
        // Default comes from the table even when the registry has a value: row 6 holds Default
        // 5000 beside Value 7000.
        for (ULONG i = 0; i < VESKUSB_PARAMETER_ROW_COUNT; ++i)
            EXPECT_EQ(values[i].Default, VESKUSB_FrameworkParameterTable[i].Default) << i;
        EXPECT_EQ(VESKUSB_GetParameter(values, VESKUSB_PARAM_SS_IDLE_DETECTION_INTERVAL), 7000u);
        EXPECT_TRUE(VESKUSB_IsParameterPresent(values, VESKUSB_PARAM_SS_IDLE_DETECTION_INTERVAL));
        EXPECT_EQ(VESKUSB_GetParameter(values, VESKUSB_PARAM_CUSBD_TIMEOUT), 30000u);
        EXPECT_FALSE(VESKUSB_HasParameter(values, VESKUSB_PARAM_CUSBD_TIMEOUT));
        EXPECT_TRUE(VESKUSB_HasParameter(values, VESKUSB_PARAM_ENABLE_ASSERT));
        EXPECT_EQ(VESKUSB_GetParameter(values, VESKUSB_PARAM_REMOVABLE_CHILDREN), 1u);
        VESKUSB_FreeParameterArray(&values);
        EXPECT_EQ(values, nullptr);

        // A string where a number belongs stops the read; the rows before it are kept.
        SetValue(pdo, u"Configuration", REG_SZ, sim::reg::StringBytes(u"2"));
        // Configuration is row 10, so rows 0 to 9 have been read by the time its REG_SZ is
        // refused, and rows 11 to 19 are not reached.
        ASSERT_EQ(VESKUSB_ReadParameterTable(&values, VESKUSB_FrameworkParameterTable, VESKUSB_PARAMETER_ROW_COUNT, pdo),
                  STATUS_UNSUCCESSFUL);
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(values[VESKUSB_PARAM_SS_IDLE_DETECTION_INTERVAL].Value, 7000u);
        // Rows 13 and 14 make this check count: their table defaults are 1000 and 30000, so a zero
        // Default shows that the loop did not go on. The failing row is left out because its
        // Default is copied before its query.
        for (ULONG i = VESKUSB_PARAM_CONFIGURATION + 1; i < VESKUSB_PARAMETER_ROW_COUNT; ++i) {
            EXPECT_EQ(values[i].Value, 0u) << i;
            EXPECT_EQ(values[i].Default, 0u) << i;
            EXPECT_FALSE(values[i].Present) << i;
        }
        // The failed read still handed over an allocation, so it is freed like a complete one.
        VESKUSB_FreeParameterArray(&values);

        // The key is opened before the row count is checked, so this case also takes the path that
        // closes the key after a refused read.
        EXPECT_EQ(VESKUSB_ReadParameterTable(&values, VESKUSB_FrameworkParameterTable, 0, pdo), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(values, nullptr);
        sim::FailAllocationNumber(1);
        EXPECT_EQ(VESKUSB_ReadParameterTable(&values, VESKUSB_FrameworkParameterTable, 3, pdo),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(values, nullptr);
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

TEST(ParameterTable, NoDriverKeyOrNoLookupFailsWithTheOpenStatus) {
    auto result = RunMachine(12, [] {
        // The status expected here comes from opening the key. It is the same code that means "use
        // the default" for a single value, but from the open it fails the whole read and no array
        // is allocated.
        PDEVICE_OBJECT pdo = CreatePdo(false);
        PVESKUSB_PARAMETER_VALUE values = nullptr;
        EXPECT_EQ(VESKUSB_ReadParameterTable(&values, VESKUSB_FrameworkParameterTable, VESKUSB_PARAMETER_ROW_COUNT, pdo),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(values, nullptr);
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);

    result = RunMachine(12, [] {
        PDEVICE_OBJECT pdo = CreatePdo();
        PVESKUSB_PARAMETER_VALUE values = nullptr;
        NTSTATUS status =
            VESKUSB_ReadParameterTable(&values, VESKUSB_FrameworkParameterTable, VESKUSB_PARAMETER_ROW_COUNT, pdo);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(values, nullptr);
        ULONG value = 5;
        // Both readers open the key through VESKUSB_OpenDeviceRegistryKey, so they must fail
        // alike. The test compares the two statuses and does not fix which failure it is.
        EXPECT_EQ(VESKUSB_ReadDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"X", &value), status);
        UnloadAll(nullptr);
    }, {"VESKWH_FindIoOpenDeviceRegistryKey"});
    EXPECT_RUN_OK(result);
}

TEST(RegistryValues, StringReadAndDwordWriteAndDelete) {
    auto result = RunMachine(12, [] {
        PDEVICE_OBJECT pdo = CreatePdo();
        SetValue(pdo, u"Name", REG_SZ, sim::reg::StringBytes(u"Modem", false));   // stored without terminator
        PWSTR text = nullptr;
        ASSERT_EQ(VESKUSB_ReadDeviceRegistryString(pdo, PLUGPLAY_REGKEY_DRIVER, u"Name", &text), STATUS_SUCCESS);
        // The u16string constructor reads up to a zero character, so this holds only if the reader
        // terminated the copy itself.
        EXPECT_EQ(std::u16string(text), u"Modem");
        // The string belongs to the caller and carries the same tag as the parameter arrays.
        ExFreePoolWithTag(text, VESKUSB_PARAMETER_TAG);

        SetDword(pdo, u"Number", 3);
        // A start value other than NULL shows that the failing read really clears the pointer.
        text = reinterpret_cast<PWSTR>(1);
        EXPECT_EQ(VESKUSB_ReadDeviceRegistryString(pdo, PLUGPLAY_REGKEY_DRIVER, u"Number", &text), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(text, nullptr);

        ULONG value = 41;
        EXPECT_EQ(VESKUSB_WriteDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"Written", &value), STATUS_SUCCESS);
        EXPECT_EQ(GetDword(pdo, u"Written"), std::optional<ULONG>(41));
        // A null Value selects deletion, so the lookup below must find no value at all, not a
        // zero.
        EXPECT_EQ(VESKUSB_WriteDeviceRegistryDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"Written", nullptr), STATUS_SUCCESS);
        EXPECT_FALSE(sim::reg::GetValue(DriverKeyPath(pdo), u"Written").has_value());
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

// Length is in bytes, so it is halved to count characters, and the text needs no terminator.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

TEST(CountedStrings, AllocateConcatenateAndFree) {
    auto result = RunMachine(12, [] {
        UNICODE_STRING s{};
        ASSERT_EQ(VESKUSB_AllocateUnicodeString(&s, u"\\Device\\x###", 1), STATUS_SUCCESS);
        EXPECT_EQ(Text(s), u"\\Device\\x###");
        // The 12 characters take 24 bytes, and one extra character brings MaximumLength to 26.
        EXPECT_EQ(s.MaximumLength, s.Length + 2);
        EXPECT_EQ(s.Buffer[s.Length / 2], 0);
        VESKUSB_FreeUnicodeString(&s);
        EXPECT_EQ(s.Buffer, nullptr);
        EXPECT_EQ(s.MaximumLength, 0);

        ASSERT_EQ(VESKUSB_AllocateUnicodeString(&s, u"", 0), STATUS_SUCCESS);
        EXPECT_EQ(s.Length, 0);
        // Empty text with no extra characters has a computed size of 0, which is raised to one
        // character.
        EXPECT_EQ(s.MaximumLength, 2);
        VESKUSB_FreeUnicodeString(&s);

        EXPECT_EQ(VESKUSB_AllocateUnicodeString(&s, u"ab", 0x7FFF), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s.Buffer, nullptr);
        // The extra characters come to 0x1FFFFFFFE bytes, and the text adds 4 to make 0x200000002.
        // Cut to 32 bits that would be 2, less than the text itself, so this case depends on the
        // 64-bit sum.
        EXPECT_EQ(VESKUSB_AllocateUnicodeString(&s, u"ab", 0xFFFFFFFFu), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s.Buffer, nullptr);

        UNICODE_STRING a, b, c;
        RtlInitUnicodeString(&a, u"\\DosDevices\\");
        RtlInitUnicodeString(&b, u"Modem");
        RtlInitUnicodeString(&c, u"xxx");
        ASSERT_EQ(VESKUSB_ConcatUnicodeStrings(&s, &a, &b, &c), STATUS_SUCCESS);
        EXPECT_EQ(Text(s), u"\\DosDevices\\Modemxxx");
        EXPECT_EQ(s.MaximumLength, s.Length + 2);
        VESKUSB_FreeUnicodeString(&s);
        // The string was emptied by the free above, and a missing part must leave it that way.
        EXPECT_EQ(VESKUSB_ConcatUnicodeStrings(&s, &a, nullptr, &c), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s.Buffer, nullptr);

        // Three parts whose sum does not fit 16 bits.
        UNICODE_STRING big{0xFFF0, 0xFFF0, b.Buffer};
        // The sum is 0xFFF0 + 0xFFF0 + 6 + 2 = 0x1FFE8, above the limit of 0xFFFE. The refusal has
        // to come before any copy, because big claims far more bytes than the short text its
        // Buffer points to.
        EXPECT_FALSE(NT_SUCCESS(VESKUSB_ConcatUnicodeStrings(&s, &big, &big, &c)));
        EXPECT_EQ(s.Buffer, nullptr);
        EXPECT_EQ(s.Length, 0);

        sim::FailAllocationNumber(1);
        // The parts are the ones that succeeded above, so only the failed allocation can cause
        // this status.
        EXPECT_EQ(VESKUSB_ConcatUnicodeStrings(&s, &a, &b, &c), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(s.Buffer, nullptr);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
