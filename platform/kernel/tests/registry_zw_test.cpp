// Zw registry routines: value queries and their buffer rules, enumeration, key creation and
// deletion, access checks.
#include "kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// Runs each scenario as a body inside RunKernel and passes the outcome to ExpectClean, so a test
// covers both the status codes it checks and the way the run ended. Every body begins by creating
// kTestKey through Open, works through the handles it gets back, and closes them before it
// returns. Later steps lean on keys and values left by earlier ones, so the statements of a body
// can't be reordered freely. The table that follows drives the first test, which derives its
// buffer lengths from the two sizes in each row.
struct InfoClassCase {
    KEY_VALUE_INFORMATION_CLASS infoClass;
    // Basic and partial information start with three ULONGs, which gives 12 bytes. Full
    // information starts with five, which gives 20.
    ULONG fixed;   // bytes before the name or data
    // The name is counted without a terminator (4 characters, 8 bytes), while the data includes
    // one, so the full class needs 20 + 8 + 8 = 36 bytes.
    ULONG full;    // for the value "Name" = REG_SZ "abc"
};

// Name is 8 bytes, the data 8 bytes ("abc" and its terminator).
const InfoClassCase kInfoClasses[] = {
    {KeyValueBasicInformation, 12, 12 + 8},
    {KeyValueFullInformation, 20, 20 + 8 + 8},
    {KeyValuePartialInformation, 12, 12 + 8},
};

// Walks each information class through buffer lengths on both sides of its two limits. The outcome
// has three bands: below the fixed part, between the fixed part and the full size, and large
// enough for everything.
TEST(RegistryQuery, InfoClassesAndShortBuffers) {
    ExpectClean(RunKernel([] {
        HANDLE key;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        ASSERT_EQ(Set(key, u"Name", REG_SZ, u"abc", 8), STATUS_SUCCESS);
        UNICODE_STRING name = Str(u"nAME");   // names are case-insensitive
        for (const InfoClassCase& c : kInfoClasses) {
            SCOPED_TRACE(c.infoClass);
            // For the full class these are 0, 19, 20, 35, 36 and 52, so each limit is hit exactly
            // and missed by one byte. The last length shows that spare room changes nothing.
            const ULONG lengths[] = {0, c.fixed - 1, c.fixed, c.full - 1, c.full, c.full + 16};
            for (ULONG length : lengths) {
                SCOPED_TRACE(length);
                // The 0xCC fill makes untouched bytes recognisable. 64 bytes cover the largest
                // length tried, 52.
                std::vector<uint8_t> buffer(64, 0xCC);
                ULONG result = 0;
                // A zero length goes with a null buffer, the usual way for a caller to ask for the
                // size first.
                NTSTATUS status = ZwQueryValueKey(key, &name, c.infoClass, length ? buffer.data() : nullptr, length, &result);
                // The required size is reported in all three bands, even when the call fails, so a
                // caller can allocate from it and retry.
                EXPECT_EQ(result, c.full);
                if (length < c.fixed) {
                    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                    EXPECT_EQ(buffer[0], 0xCC);
                    continue;
                }
                // The fixed part is filled whenever it fits; nothing past it unless all fits.
                ULONG type;
                // Type sits at offset 4, after the title index, in all three structures, so one
                // read serves every class. This also holds for a truncated result.
                std::memcpy(&type, buffer.data() + 4, 4);
                EXPECT_EQ(type, ULONG(REG_SZ));
                if (length < c.full) {
                    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
                    // The first byte after the fixed part must keep its fill. At length 35 the
                    // full class would have room for the whole name, yet that isn't written
                    // either.
                    EXPECT_EQ(buffer[c.fixed], 0xCC);
                    continue;
                }
                EXPECT_EQ(status, STATUS_SUCCESS);
                if (c.infoClass == KeyValueBasicInformation) {
                    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
                    EXPECT_EQ(info->NameLength, 8u);
                    EXPECT_EQ(std::u16string(info->Name, 4), u"Name");   // stored case
                } else if (c.infoClass == KeyValueFullInformation) {
                    auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
                    EXPECT_EQ(info->NameLength, 8u);
                    EXPECT_EQ(info->DataLength, 8u);
                    // The data follows the name directly: 20 fixed bytes plus 8 name bytes gives
                    // offset 28.
                    EXPECT_EQ(info->DataOffset, 28u);
                    EXPECT_EQ(std::memcmp(buffer.data() + info->DataOffset, u"abc", 8), 0);
                } else {
                    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
                    EXPECT_EQ(info->DataLength, 8u);
                    EXPECT_EQ(std::memcmp(info->Data, u"abc", 8), 0);
                }
            }
        }
        ZwClose(key);
    }));
}

// Covers lookups that find nothing, then sets, reads and deletes the unnamed value while switching
// between the two ways of naming it.
TEST(RegistryQuery, MissingValuesAndTheDefaultValue) {
    ExpectClean(RunKernel([] {
        HANDLE key;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        UNICODE_STRING missing = Str(u"Missing");
        uint8_t buffer[64];
        ULONG result = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(ZwDeleteValueKey(key, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
        // The unnamed value: an empty name and a NULL name are the same value.
        ULONG seven = 7;
        UNICODE_STRING empty = Str(u"");
        ASSERT_EQ(ZwSetValueKey(key, &empty, 0, REG_DWORD, &seven, 4), STATUS_SUCCESS);
        ASSERT_EQ(ZwQueryValueKey(key, nullptr, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        // The DWORD 7 is stored with its low byte first, so the first data byte is enough to
        // recognise it.
        EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data[0], 7);
        // Deleting through the null name and then querying through the empty one shows that both
        // reach a single value. Two separate values would let the next query succeed.
        EXPECT_EQ(ZwDeleteValueKey(key, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ZwQueryValueKey(key, &empty, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        ZwClose(key);
    }));
}

// Every type keeps its bytes exactly, including strings without a terminator or of odd length.
TEST(RegistryQuery, ValuesAreStoredAsRawBytes) {
    struct Case {
        ULONG type;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {REG_NONE, {}},
        {REG_SZ, Bytes({'a', 0, 'b', 0, 'c', 0})},                // no terminator
        {REG_SZ, Bytes({'a', 0, 'b'})},                           // odd length
        {REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
        {REG_BINARY, Bytes({1, 2, 3})},
        {REG_DWORD, Bytes({1, 2})},                               // short DWORD
        {REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {0x1234, Bytes({9})},
    };
    ExpectClean(RunKernel([&] {
        HANDLE key;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type);
            // Every case overwrites the same value, so type and length must both be replaced.
            // After the 8-byte REG_EXPAND_SZ case, for example, the 3-byte REG_BINARY case must
            // not show leftover bytes.
            ASSERT_EQ(Set(key, u"V", c.type, c.data.data(), ULONG(c.data.size())), STATUS_SUCCESS);
            uint8_t buffer[64];
            ULONG result = 0;
            UNICODE_STRING name = Str(u"V");
            ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                      STATUS_SUCCESS);
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            EXPECT_EQ(info->Type, c.type);
            // Comparing whole vectors checks the length as well as the content. For the REG_NONE
            // case both sides are empty.
            EXPECT_EQ(std::vector<uint8_t>(info->Data, info->Data + info->DataLength), c.data);
        }
        ZwClose(key);
    }));
}

// Reads the names back by index until the entries run out, then checks the size rules and what a
// deletion does to the indexes.
TEST(RegistryEnumerate, ValuesInCreationOrder) {
    ExpectClean(RunKernel([] {
        HANDLE key;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        ULONG v = 1;
        for (const char16_t* name : {u"zeta", u"Alpha", u"mid"}) Set(key, name, REG_DWORD, &v, 4);
        v = 2;
        Set(key, u"ALPHA", REG_DWORD, &v, 4);   // rewriting keeps the place and the first spelling
        UNICODE_STRING mid = Str(u"mid");
        std::vector<std::u16string> names;
        // The bound of 10 ends the loop even if STATUS_NO_MORE_ENTRIES doesn't come. The
        // comparison after it would then fail on the extra names.
        for (ULONG i = 0; i < 10; ++i) {
            uint8_t buffer[64];
            ULONG result = 0;
            NTSTATUS status = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof buffer, &result);
            if (status == STATUS_NO_MORE_ENTRIES) break;
            ASSERT_EQ(status, STATUS_SUCCESS);
            auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
            // NameLength is in bytes and the name has no terminator, so the character count is
            // half of it.
            names.emplace_back(info->Name, info->NameLength / 2);
        }
        EXPECT_EQ(names, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));
        // Short buffers follow the query rules.
        ULONG result = 0;
        EXPECT_EQ(ZwEnumerateValueKey(key, 0, KeyValuePartialInformation, nullptr, 0, &result), STATUS_BUFFER_TOO_SMALL);
        // Index 0 is "zeta", a DWORD: 12 fixed bytes plus 4 data bytes.
        EXPECT_EQ(result, 12u + 4u);
        ASSERT_EQ(ZwDeleteValueKey(key, &mid), STATUS_SUCCESS);
        uint8_t buffer[64];
        // With "mid" gone two values remain, at indexes 0 and 1, so index 2 is now past the end.
        EXPECT_EQ(ZwEnumerateValueKey(key, 2, KeyValueBasicInformation, buffer, sizeof buffer, &result),
                  STATUS_NO_MORE_ENTRIES);
        ZwClose(key);
    }));
}

// Unlike values, subkeys come back in name order whatever order they were created in. The second
// half repeats the short-buffer checks for key information.
TEST(RegistryEnumerate, SubkeysSortedCaseInsensitively) {
    ExpectClean(RunKernel([] {
        HANDLE key;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        // The last name differs from the second only in case, so it opens the existing key. Four
        // opens therefore leave three subkeys, and "Alpha" keeps its first spelling.
        for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"ALPHA"}) {
            HANDLE sub;
            ASSERT_EQ(Open(&sub, name, KEY_ALL_ACCESS, key, true), STATUS_SUCCESS);
            ZwClose(sub);
        }
        std::vector<std::u16string> names;
        for (ULONG i = 0;; ++i) {
            // The loop has no bound of its own, so this assertion stops it if the end status fails
            // to appear.
            ASSERT_LT(i, 10u);
            uint8_t buffer[64];
            ULONG result = 0;
            NTSTATUS status = ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof buffer, &result);
            if (status == STATUS_NO_MORE_ENTRIES) break;
            ASSERT_EQ(status, STATUS_SUCCESS);
            auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
            // The fixed part is an 8-byte write time, a 4-byte title index and a 4-byte name
            // length, 16 in all.
            EXPECT_EQ(result, 16u + info->NameLength);
            names.emplace_back(info->Name, info->NameLength / 2);
        }
        EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

        // "Alpha": 10 name bytes after a 16-byte fixed part.
        uint8_t buffer[64];
        std::memset(buffer, 0xCC, sizeof buffer);
        ULONG result = 0;
        // 15 is one byte short of the fixed part, and the reported size is still 16 + 10 = 26.
        EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 15, &result), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result, 26u);
        EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 25, &result), STATUS_BUFFER_OVERFLOW);
        // At 25 bytes, one short of the total, the fixed part holds the true name length, but the
        // name itself, starting at offset 16, is left out entirely.
        EXPECT_EQ(reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->NameLength, 10u);
        EXPECT_EQ(buffer[16], 0xCC);
        EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 26, &result), STATUS_SUCCESS);
        ZwClose(key);
    }));
}

TEST(RegistryKeys, CreateDispositionsAndRelativeNames) {
    ExpectClean(RunKernel([] {
        HANDLE key, again, sub, rel;
        ULONG disposition = 0;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true, &disposition), STATUS_SUCCESS);
        // Holds only if kTestKey doesn't exist when the run starts.
        EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
        // The path is spelled in other letter case and with a narrower access mask, yet must reach
        // the same key, which the disposition confirms.
        ASSERT_EQ(Open(&again, u"\\REGISTRY\\machine\\software\\regtest", KEY_READ, nullptr, true, &disposition),
                  STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
        ZwClose(again);

        // A missing parent is not created.
        EXPECT_EQ(Open(&sub, u"A\\B", KEY_ALL_ACCESS, key, true), STATUS_OBJECT_NAME_NOT_FOUND);
        ASSERT_EQ(Open(&sub, u"A", KEY_ALL_ACCESS, key, true), STATUS_SUCCESS);
        // The same two-part name that failed before succeeds now that "A" exists, since just the
        // last component is created.
        ASSERT_EQ(Open(&rel, u"A\\B", KEY_ALL_ACCESS, key, true, &disposition), STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
        ZwClose(rel);
        EXPECT_TRUE(sim::reg::KeyExists(u"\\Registry\\Machine\\SOFTWARE\\RegTest\\a\\b"));

        // An empty relative name opens the root key itself.
        ASSERT_EQ(Open(&rel, u"", KEY_ALL_ACCESS, sub, false), STATUS_SUCCESS);
        ULONG one = 1;
        ASSERT_EQ(Set(rel, u"V", REG_DWORD, &one, 4), STATUS_SUCCESS);
        // The value was set through rel and is looked up by the path of "A", which shows that the
        // empty name led to that very key.
        EXPECT_TRUE(sim::reg::GetValue(u"\\Registry\\Machine\\SOFTWARE\\RegTest\\A", u"v").has_value());
        ZwClose(rel);
        ZwClose(sub);

        struct Bad {
            const char16_t* name;
            HANDLE root;
            NTSTATUS status;
        };
        // A name without a root must start with a backslash, and one with a root must not;
        // breaking either rule gives STATUS_OBJECT_NAME_INVALID, as does an empty component. A
        // well-formed name that leads nowhere gives STATUS_OBJECT_NAME_NOT_FOUND.
        const Bad bad[] = {
            {u"\\Registry\\Machine\\SOFTWARE\\Nowhere", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
            {u"\\Registry\\Machine\\SOFTWARE\\", nullptr, STATUS_OBJECT_NAME_INVALID},
            {u"\\Registry\\\\Machine", nullptr, STATUS_OBJECT_NAME_INVALID},
            {u"Registry\\Machine", nullptr, STATUS_OBJECT_NAME_INVALID},
            {u"\\Device\\Foo", nullptr, STATUS_OBJECT_NAME_NOT_FOUND},
            {u"\\A", key, STATUS_OBJECT_NAME_INVALID},
            {u"Missing", key, STATUS_OBJECT_NAME_NOT_FOUND},
        };
        for (const Bad& b : bad) {
            SCOPED_TRACE(&b - bad);
            HANDLE h = nullptr;
            EXPECT_EQ(Open(&h, b.name, KEY_READ, b.root, false), b.status);
            // A failed open must leave no handle behind, which is why h is reset for each row.
            EXPECT_EQ(h, nullptr);
        }
        ZwClose(key);
    }));
}

// Three handles to one key carry different rights, and each call is judged by the handle it is
// given, not by what another handle would allow.
TEST(RegistryKeys, AccessIsCheckedPerHandle) {
    ExpectClean(RunKernel([] {
        HANDLE all, read, write;
        ASSERT_EQ(Open(&all, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        ASSERT_EQ(Open(&read, kTestKey, KEY_READ), STATUS_SUCCESS);
        ASSERT_EQ(Open(&write, kTestKey, KEY_WRITE), STATUS_SUCCESS);
        ULONG one = 1;
        uint8_t buffer[64];
        ULONG result;
        UNICODE_STRING name = Str(u"V");
        EXPECT_EQ(Set(read, u"V", REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
        // This write has to come before the query through the read handle, which would otherwise
        // find no value.
        EXPECT_EQ(Set(write, u"V", REG_DWORD, &one, 4), STATUS_SUCCESS);
        EXPECT_EQ(ZwQueryValueKey(write, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(ZwQueryValueKey(read, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwEnumerateKey(write, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_ACCESS_DENIED);
        // KEY_READ doesn't include the DELETE right.
        EXPECT_EQ(ZwDeleteKey(read), STATUS_ACCESS_DENIED);
        ZwClose(write);
        ZwClose(read);
        ZwClose(all);
    }));
}

// Deletes a key while a second handle to it is open and checks what that handle can still do.
TEST(RegistryKeys, DeletedWhileOpen) {
    ExpectClean(RunKernel([] {
        HANDLE key, other, child;
        ASSERT_EQ(Open(&key, kTestKey, KEY_ALL_ACCESS, nullptr, true), STATUS_SUCCESS);
        ASSERT_EQ(Open(&child, u"Child", KEY_ALL_ACCESS, key, true), STATUS_SUCCESS);
        EXPECT_EQ(ZwDeleteKey(key), STATUS_CANNOT_DELETE);   // it still has a subkey
        ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
        ZwClose(child);
        // The second handle must be opened before the deletion, because the path can't be opened
        // afterwards.
        ASSERT_EQ(Open(&other, kTestKey, KEY_ALL_ACCESS), STATUS_SUCCESS);
        ASSERT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);

        ULONG one = 1;
        uint8_t buffer[64];
        ULONG result;
        UNICODE_STRING name = Str(u"V");
        EXPECT_EQ(Set(other, u"V", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
        EXPECT_EQ(ZwQueryValueKey(other, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
                  STATUS_KEY_DELETED);
        EXPECT_EQ(ZwEnumerateValueKey(other, 0, KeyValueBasicInformation, buffer, sizeof buffer, &result),
                  STATUS_KEY_DELETED);
        EXPECT_EQ(ZwDeleteKey(other), STATUS_KEY_DELETED);
        HANDLE h = nullptr;
        // Creating below the dead handle reports the deleted key, whereas the open by full path
        // that follows finds no such name at all.
        EXPECT_EQ(Open(&h, u"Sub", KEY_ALL_ACCESS, other, true), STATUS_KEY_DELETED);
        EXPECT_EQ(Open(&h, kTestKey, KEY_READ), STATUS_OBJECT_NAME_NOT_FOUND);
        // Closing is the one call that still succeeds on handles to a deleted key here, so the
        // usual cleanup stays valid.
        EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

        // Hive roots stay.
        ASSERT_EQ(Open(&h, u"\\Registry\\User", KEY_ALL_ACCESS), STATUS_SUCCESS);
        EXPECT_EQ(ZwDeleteKey(h), STATUS_CANNOT_DELETE);
        ZwClose(h);
    }));
}

}  // namespace
