// The bus registry readers over a PDO's driver key and over absolute paths.
#include <gtest/gtest.h>

#include "bus/registry/registry_readers.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// Preloaded into out values so that a reader which leaves them alone can be told from one that
// writes 0.
constexpr ULONG kUntouched = 0xDEADBEEF;

// The raw bytes of a string value, with or without its NUL, since the registry may hold either
// form.
std::vector<uint8_t> Text(const std::u16string& s, bool terminator) { return sim::reg::StringBytes(s, terminator); }

// One stored value with the status and the out value expected from reading it; failing rows expect
// kUntouched.
struct DwordCase {
    const char* what;
    ULONG type;
    std::vector<uint8_t> data;
    NTSTATUS status;
    ULONG value;
};

// Every row overwrites the same value name and reads it back, so only the type and the bytes
// differ between rows.
TEST(BusReaders, DwordTypesAndLengths) {
    // Binary data is little-endian: 0x34, 0x12 gives 0x34 + 0x12 * 256 = 0x1234. The six-byte row
    // stops after four bytes, hence 0x04030201 again.
    const DwordCase cases[] = {
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, STATUS_SUCCESS, 0x12345678},
        {"one-byte binary", REG_BINARY, {0x7F}, STATUS_SUCCESS, 0x7F},
        {"two-byte binary, high half 0", REG_BINARY, {0x34, 0x12}, STATUS_SUCCESS, 0x1234},
        {"four-byte binary", REG_BINARY, {1, 2, 3, 4}, STATUS_SUCCESS, 0x04030201},
        {"six-byte binary: its first four bytes", REG_BINARY, {1, 2, 3, 4, 5, 6}, STATUS_SUCCESS, 0x04030201},
        {"short dword", REG_DWORD, {1, 2}, STATUS_UNSUCCESSFUL, kUntouched},
        {"empty binary", REG_BINARY, {}, STATUS_UNSUCCESSFUL, kUntouched},
        {"string", REG_SZ, Text(u"5", true), STATUS_UNSUCCESSFUL, kUntouched},
        {"multi-string", REG_MULTI_SZ, {'5', 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, kUntouched},
    };
    auto result = RunMachine(12, [&] {
        PDEVICE_OBJECT pdo = CreatePdo();
        for (const DwordCase& c : cases) {
            SetValue(pdo, u"Value", c.type, c.data);
            // Reset for each row, so the result of an earlier success cannot pass for this one.
            ULONG value = kUntouched;
            EXPECT_EQ(CDCBUS_ReadDeviceKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"Value", &value), c.status) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
        }
        ULONG value = kUntouched;
        // An absent value has its own status, distinct from the STATUS_UNSUCCESSFUL of a value
        // with the wrong type or length.
        EXPECT_EQ(CDCBUS_ReadDeviceKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, u"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(value, kUntouched);
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

// The part of the path before its last backslash names a subkey of the driver key.
TEST(BusReaders, PathsWithAndWithoutSubkey) {
    auto result = RunMachine(12, [&] {
        PDEVICE_OBJECT pdo = CreatePdo();
        // The name Scenario exists both in the driver key (1) and in the subkey (7), so a reader
        // that lost the subkey would return 1 and fail the second row.
        SetDword(pdo, u"Scenario", 1);
        sim::reg::SetDword(DriverKeyPath(pdo) + u"\\Scenarios", u"Scenario", 7);
        sim::reg::SetDword(DriverKeyPath(pdo) + u"\\Scenarios\\Scenario_7\\ifc_02", u"link", 9);
        // The third path has three backslashes and is cut only at the last, which makes the subkey
        // itself a path of several levels. The fourth row lacks the subkey and the fifth only the
        // value, yet both give the same status.
        const struct {
            const char16_t* path;
            NTSTATUS status;
            ULONG value;
        } cases[] = {
            {u"Scenario", STATUS_SUCCESS, 1},
            {u"Scenarios\\Scenario", STATUS_SUCCESS, 7},
            {u"Scenarios\\Scenario_7\\ifc_02\\link", STATUS_SUCCESS, 9},
            {u"Scenarios\\Scenario_8\\ifc_02\\link", STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
            {u"Scenarios\\Missing", STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
        };
        for (const auto& c : cases) {
            ULONG value = kUntouched;
            EXPECT_EQ(CDCBUS_ReadDeviceKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, c.path, &value), c.status)
                << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
            EXPECT_EQ(value, c.value);
        }
        UnloadAll(nullptr);
        // Four of the paths carry a subkey and two of those fail, so the count covers the failing
        // lookups as well as the successful ones.
        EXPECT_EQ(sim::PoolOutstandingBlocks(MAKE_POOL_TAG("VUgp")), 0u) << "the subkey copies are freed";
    });
    EXPECT_RUN_OK(result);
}

// Covers both uses of the binary reader, asking for the length without a buffer and copying into
// one, along with its refusals.
TEST(BusReaders, BinaryLengthCopyAndCapacity) {
    struct Case {
        const char* what;
        ULONG type;
        std::vector<uint8_t> data;
        bool withBuffer;
        ULONG capacity;
        NTSTATUS status;
        ULONG length;
    };
    // Ten bytes fit the capacity of 16 and exceed the capacity of 4. None of them is 0xEE, the
    // fill byte of the buffer below.
    const std::vector<uint8_t> ten = {0x40, 0x01, 0, 0, 0, 0, 2, 0, 0xAA, 0xBB};
    const Case cases[] = {
        {"length without buffer", REG_BINARY, ten, false, 0, STATUS_SUCCESS, 10},
        {"copy into a buffer that fits", REG_BINARY, ten, true, 16, STATUS_SUCCESS, 10},
        {"short capacity: nothing written", REG_BINARY, ten, true, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"empty binary", REG_BINARY, {}, false, 0, STATUS_UNSUCCESSFUL, 0},
        {"dword is not binary", REG_DWORD, {1, 0, 0, 0}, true, 16, STATUS_UNSUCCESSFUL, 0},
    };
    auto result = RunMachine(12, [&] {
        PDEVICE_OBJECT pdo = CreatePdo();
        for (const Case& c : cases) {
            SetValue(pdo, u"Command", c.type, c.data);
            // Larger than the greatest capacity passed in, so a write beyond the capacity would
            // land in bytes that are checked.
            uint8_t buffer[20];
            std::memset(buffer, 0xEE, sizeof(buffer));
            // Starts nonzero because a failure has to set the length to 0, unlike the number
            // reader, which leaves its out value alone.
            ULONG length = kUntouched;
            EXPECT_EQ(CDCBUS_ReadDeviceKeyBinary(pdo, PLUGPLAY_REGKEY_DRIVER, u"Command", c.withBuffer ? buffer : nullptr,
                                                 c.capacity, &length),
                      c.status)
                << c.what;
            EXPECT_EQ(length, c.length) << c.what;
            for (ULONG i = 0; i < sizeof(buffer); ++i) {
                // In the row that fits, bytes 0 to 9 come from the value and 10 to 19 keep the
                // fill. In the other rows all 20 keep it, including the one whose capacity is too
                // short.
                const uint8_t expected = c.withBuffer && NT_SUCCESS(c.status) && i < c.data.size() ? c.data[i] : 0xEE;
                EXPECT_EQ(buffer[i], expected) << c.what << " byte " << i;
            }
        }
        ULONG length = kUntouched;
        EXPECT_EQ(CDCBUS_ReadDeviceKeyBinary(pdo, PLUGPLAY_REGKEY_DRIVER, u"Missing", nullptr, 0, &length),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        // The length is cleared even when the value does not exist and the query routine has
        // nothing to work on.
        EXPECT_EQ(length, 0u);
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

// The copy always ends in a NUL character, whatever the value holds.
TEST(BusReaders, StringsAreAlwaysTerminated) {
    struct Case {
        const char* what;
        ULONG type;
        std::vector<uint8_t> data;
        NTSTATUS status;
        std::u16string text;
    };
    // Five bytes, the last being half a character. The zero fill of the copy completes it, so it
    // reads back as the letter C and the text is ABC.
    std::vector<uint8_t> odd = Text(u"AB", false);
    odd.push_back('C');
    // An empty string value is an invalid parameter, while a wrong type is unsuccessful. The
    // expandable row also shows that such a string is refused and not expanded.
    const Case cases[] = {
        {"with terminator", REG_SZ, Text(u"USB\\VID_%04X", true), STATUS_SUCCESS, u"USB\\VID_%04X"},
        {"without terminator", REG_SZ, Text(u"MI_%02X", false), STATUS_SUCCESS, u"MI_%02X"},
        {"odd length", REG_SZ, odd, STATUS_SUCCESS, u"ABC"},
        {"empty", REG_SZ, {}, STATUS_INVALID_PARAMETER, u""},
        {"expandable string", REG_EXPAND_SZ, Text(u"x", true), STATUS_UNSUCCESSFUL, u""},
    };
    auto result = RunMachine(12, [&] {
        PDEVICE_OBJECT pdo = CreatePdo();
        for (const Case& c : cases) {
            SetValue(pdo, u"Template", c.type, c.data);
            // A marker that is not NULL, so a reader that cleared the pointer on failure would be
            // noticed.
            PWSTR value = reinterpret_cast<PWSTR>(0x1);
            NTSTATUS status = CDCBUS_ReadDeviceKeyString(pdo, PLUGPLAY_REGKEY_DRIVER, u"Template", &value);
            EXPECT_EQ(status, c.status) << c.what;
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(value, reinterpret_cast<PWSTR>(0x1)) << c.what;
                // The marker must be neither read as a string nor freed.
                continue;
            }
            // Building the string relies on the terminator; without one this would read past the
            // copy.
            EXPECT_EQ(std::u16string(value), c.text) << c.what;
            // Each successful read hands over a new buffer, which the caller has to free.
            ExFreePool(value);
        }
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

// The absolute reader also accepts decimal text, which the driver key reader refuses.
TEST(BusReaders, AbsoluteNumbers) {
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    struct Case {
        const char* what;
        ULONG type;
        std::vector<uint8_t> data;
        NTSTATUS status;
        ULONG value;
    };
    // The row without a terminator works because the text is parsed by its byte count. The number
    // 131072 needs more than 16 bits, and the two binary bytes 0x00, 0x20 give 0x2000.
    const Case cases[] = {
        {"decimal text", REG_SZ, Text(u"65535", true), STATUS_SUCCESS, 65535},
        {"decimal text without terminator", REG_SZ, Text(u"8192", false), STATUS_SUCCESS, 8192},
        {"dword", REG_DWORD, {0x00, 0x00, 0x02, 0x00}, STATUS_SUCCESS, 131072},
        {"short binary", REG_BINARY, {0x00, 0x20}, STATUS_SUCCESS, 0x2000},
        {"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, kUntouched},
    };
    auto result = RunMachine(12, [&] {
        for (const Case& c : cases) {
            sim::reg::SetValue(key, u"GlobalMaxTcpWindowSize", c.type, c.data);
            ULONG value = kUntouched;
            // The context may be NULL here because the reader does not use it.
            EXPECT_EQ(CDCBUS_ReadAbsoluteDword(nullptr, key.c_str(), u"GlobalMaxTcpWindowSize", &value), c.status) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
        }
        ULONG value = kUntouched;
        // The key exists by now, so this failure comes from the missing value alone.
        EXPECT_EQ(CDCBUS_ReadAbsoluteDword(nullptr, key.c_str(), u"TcpWindowSize", &value), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(value, kUntouched);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
