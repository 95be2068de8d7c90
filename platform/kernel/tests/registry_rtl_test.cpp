// RtlQueryRegistryValues (flags, defaults, DIRECT destinations), RtlWriteRegistryValue,
// RtlDeleteRegistryValue and RtlCheckRegistryKey.
#include "kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// Checks the Rtl registry routines by what they report, store and return. Queries with a routine
// go through Record, which appends its arguments to the vector passed as context, so a test can
// compare the whole sequence of calls; DIRECT queries are judged by the destination they filled.
// The query tests call Populate first and then sim::Run, because RunKernel would clear the values
// again. The write and failure tests use RunKernel and build what they need inside the body.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
    bool operator==(const Call&) const = default;
};

// Copies the name and length bytes of data, so the record does not depend on the routine's
// buffers. An entry's EntryContext may point to an NTSTATUS that is returned instead of success,
// which lets a test make one chosen entry fail. The name must not be NULL, as a string is built
// from it.
NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    auto* d = static_cast<const uint8_t*>(data);
    static_cast<std::vector<Call>*>(context)->push_back(Call{name, type, std::vector<uint8_t>(d, d + length)});
    return entryContext == nullptr ? STATUS_SUCCESS : *static_cast<NTSTATUS*>(entryContext);
}

// The bytes include the terminator: Sz(u"COM7") is 10 bytes, not 8.
std::vector<uint8_t> Sz(const std::u16string& text) { return sim::reg::StringBytes(text); }

// The order of the calls matters: the "every value" case expects the values back in the order they
// were set here. The store is not cleared first.
void Populate() {
    const std::u16string key = kTestKey;
    sim::reg::SetDword(key, u"Dword", 5);
    sim::reg::SetString(key, u"Text", u"hello");
    sim::reg::SetString(key, u"Exp", u"%SystemRoot%\\system32", REG_EXPAND_SZ);
    sim::reg::SetMultiString(key, u"Multi", {u"one", u"two"});
    sim::reg::SetValue(key, u"Bin", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6}));
    sim::reg::SetValue(key, u"Raw", REG_SZ, Bytes({'a', 0, 'b', 0}));   // no terminator
    // Setting the value also creates both missing keys on the way, which SubkeysAndRelativeTo
    // walks through.
    sim::reg::SetDword(key + u"\\Sub\\Deeper", u"Inner", 9);
}

// One table entry and its outcome: the fields from name to defaultLength are copied into the
// entry, while status and calls are what the query must give. Empty calls mean that the routine
// must not be called at all.
struct RoutineCase {
    const char* what;
    const char16_t* name;   // NULL: every value of the key
    ULONG flags;
    ULONG defaultType;
    const void* defaultData;
    // In bytes. With a string type, 0 lets the query measure the default itself: u"dflt" arrives
    // as 10 bytes, terminator included.
    ULONG defaultLength;
    NTSTATUS status;
    std::vector<Call> calls;
};

TEST(RtlQueryRegistryValues, QueryRoutineFlagsTable) {
    static const ULONG kDefaultDword = 77;
    const std::vector<uint8_t> five = Bytes({5, 0, 0, 0});
    // Both strings in one block, "one\0two\0\0": 9 characters or 18 bytes, expected only where
    // NOEXPAND keeps the value whole.
    const std::vector<uint8_t> multi = sim::reg::MultiStringBytes({u"one", u"two"});
    // Without NOEXPAND the type changes along with the data: a multi-string becomes one REG_SZ
    // call per string, and an expandable string arrives expanded as REG_SZ. Defaults are treated
    // the same way. The literal u"x\0yz\0" gets one more zero from the language, which supplies
    // the empty string that ends a multi-string.
    const RoutineCase cases[] = {
        {"dword", u"Dword", 0, REG_NONE, nullptr, 0, STATUS_SUCCESS, {{u"Dword", REG_DWORD, five}}},
        {"multi split", u"Multi", 0, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Multi", REG_SZ, Sz(u"one")}, {u"Multi", REG_SZ, Sz(u"two")}}},
        {"multi whole", u"Multi", RTL_QUERY_REGISTRY_NOEXPAND, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Multi", REG_MULTI_SZ, multi}}},
        {"expanded", u"Exp", 0, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Exp", REG_SZ, Sz(u"C:\\WINDOWS\\system32")}}},
        {"not expanded", u"Exp", RTL_QUERY_REGISTRY_NOEXPAND, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Exp", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\system32")}}},
        {"unterminated string as stored", u"Raw", 0, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Raw", REG_SZ, Bytes({'a', 0, 'b', 0})}}},
        {"missing, no default", u"Nope", 0, REG_NONE, nullptr, 0, STATUS_SUCCESS, {}},
        {"missing, required", u"Nope", RTL_QUERY_REGISTRY_REQUIRED, REG_NONE, nullptr, 0, STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"missing, required wins over default", u"Nope", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, &kDefaultDword, 4,
         STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"missing, default dword", u"Nope", 0, REG_DWORD, &kDefaultDword, 4, STATUS_SUCCESS,
         {{u"Nope", REG_DWORD, Bytes({77, 0, 0, 0})}}},
        {"missing, default string measured", u"Nope", 0, REG_SZ, u"dflt", 0, STATUS_SUCCESS,
         {{u"Nope", REG_SZ, Sz(u"dflt")}}},
        {"missing, default multi split", u"Nope", 0, REG_MULTI_SZ, u"x\0yz\0", 0, STATUS_SUCCESS,
         {{u"Nope", REG_SZ, Sz(u"x")}, {u"Nope", REG_SZ, Sz(u"yz")}}},
        {"missing, default expanded", u"Nope", 0, REG_EXPAND_SZ, u"%SystemRoot%", 0, STATUS_SUCCESS,
         {{u"Nope", REG_SZ, Sz(u"C:\\WINDOWS")}}},
        {"every value", nullptr, RTL_QUERY_REGISTRY_NOEXPAND, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Dword", REG_DWORD, five},
          {u"Text", REG_SZ, Sz(u"hello")},
          {u"Exp", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\system32")},
          {u"Multi", REG_MULTI_SZ, multi},
          {u"Bin", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6})},
          {u"Raw", REG_SZ, Bytes({'a', 0, 'b', 0})}}},
        {"unsupported flag", u"Dword", 0x2, REG_NONE, nullptr, 0, STATUS_INVALID_PARAMETER, {}},
    };
    Populate();
    ExpectClean(sim::Run(sim::Options{}, [&] {
        for (const RoutineCase& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<Call> calls;
            // An entry with neither a routine nor a name ends the table, so the second one is left
            // zero. A NULL name alone does not end it, as the "every value" case has a routine.
            RTL_QUERY_REGISTRY_TABLE table[2] = {};
            table[0].QueryRoutine = Record;
            table[0].Flags = c.flags;
            table[0].Name = const_cast<PWSTR>(c.name);
            table[0].DefaultType = c.defaultType;
            table[0].DefaultData = const_cast<void*>(c.defaultData);
            table[0].DefaultLength = c.defaultLength;
            EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, &calls, nullptr), c.status);
            // Compares number, order, type and bytes of the calls together, so an extra or missing
            // call fails too.
            EXPECT_EQ(calls, c.calls);
        }
    }));
}

TEST(RtlQueryRegistryValues, RoutineFailureStopsTheQuery) {
    Populate();
    ExpectClean(sim::Run(sim::Options{}, [] {
        std::vector<Call> calls;
        NTSTATUS fail = STATUS_INSUFFICIENT_RESOURCES;
        RTL_QUERY_REGISTRY_TABLE table[3] = {};
        // "Multi" would give two calls, but fail reaches Record as the entry's context, so the
        // first call already returns an error.
        table[0] = {Record, 0, const_cast<PWSTR>(u"Multi"), &fail, REG_NONE, nullptr, 0};
        table[1] = {Record, 0, const_cast<PWSTR>(u"Dword"), nullptr, REG_NONE, nullptr, 0};
        // The routine's own status comes back unchanged as the result of the query.
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, &calls, nullptr),
                  STATUS_INSUFFICIENT_RESOURCES);
        ASSERT_EQ(calls.size(), 1u);   // neither "two" nor the next entry
        EXPECT_EQ(calls[0].data, Sz(u"one"));
    }));
}

TEST(RtlQueryRegistryValues, DirectDestinations) {
    Populate();
    ExpectClean(sim::Run(sim::Options{}, [] {
        // Queries one value straight into destination. REQUIRED is added so that a missing value
        // shows up as an error; without it the query would succeed and leave the destination as it
        // was.
        auto direct = [](const char16_t* name, void* destination, ULONG flags = 0) {
            RTL_QUERY_REGISTRY_TABLE table[2] = {};
            table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | flags;
            table[0].Name = const_cast<PWSTR>(name);
            table[0].EntryContext = destination;
            return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, nullptr, nullptr);
        };
        ULONG dword = 0;
        EXPECT_EQ(direct(u"Dword", &dword), STATUS_SUCCESS);
        EXPECT_EQ(dword, 5u);

        // Strings: allocated when Buffer is NULL, else copied into the caller's buffer.
        UNICODE_STRING text = {};
        ASSERT_EQ(direct(u"Text", &text), STATUS_SUCCESS);
        // Lengths count bytes: 5 characters make 10, and MaximumLength adds 2 for the terminator.
        EXPECT_EQ(text.Length, 10u);
        EXPECT_EQ(text.MaximumLength, 12u);
        EXPECT_EQ(std::u16string(text.Buffer), u"hello");
        EXPECT_GT(sim::PoolOutstandingBlocks(0), 0u);
        // The allocated buffer belongs to the caller, who frees it this way; the call also resets
        // Buffer to NULL.
        RtlFreeUnicodeString(&text);
        EXPECT_EQ(text.Buffer, nullptr);

        // 4 characters are 8 bytes, but "hello" with its terminator needs 12.
        WCHAR small[4];
        UNICODE_STRING tooSmall = {0, sizeof small, small};
        EXPECT_EQ(direct(u"Text", &tooSmall), STATUS_BUFFER_TOO_SMALL);
        // Exactly the 12 bytes needed, which pins the limit from the other side: a full buffer is
        // not an error.
        WCHAR exact[6];
        UNICODE_STRING fits = {0, sizeof exact, exact};
        EXPECT_EQ(direct(u"Text", &fits), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(exact, 5), u"hello");

        // The stored value has no terminator and this buffer is not initialised, so reading it
        // back as a plain string works only if the query adds a terminator. Length stays at the 4
        // stored bytes.
        WCHAR raw[8];
        UNICODE_STRING unterminated = {0, sizeof raw, raw};
        EXPECT_EQ(direct(u"Raw", &unterminated), STATUS_SUCCESS);
        EXPECT_EQ(unterminated.Length, 4u);
        EXPECT_EQ(std::u16string(raw), u"ab");

        WCHAR expanded[32];
        UNICODE_STRING exp = {0, sizeof expanded, expanded};
        // No NOEXPAND here, so the text is expanded before it is copied; the 19 resulting
        // characters fit the 32 of the buffer.
        EXPECT_EQ(direct(u"Exp", &exp), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(expanded), u"C:\\WINDOWS\\system32");

        WCHAR whole[16];
        UNICODE_STRING multi = {0, sizeof whole, whole};
        // NOEXPAND keeps the strings together, so one destination can hold them all.
        EXPECT_EQ(direct(u"Multi", &multi, RTL_QUERY_REGISTRY_NOEXPAND), STATUS_SUCCESS);
        // Length leaves out the final terminator: 16 of the 18 bytes, or 8 characters. The
        // explicit counts are needed because the text has zeros inside.
        EXPECT_EQ(std::u16string(whole, multi.Length / 2), std::u16string(u"one\0two\0", 8));

        // Longer binary data: a LONG size first; negative: the data alone, positive: length,
        // type, then the data.
        struct SizeCase {
            LONG size;
            NTSTATUS status;
        };
        // "Bin" holds 6 bytes. As a negative size, -6 just fits and -5 is one byte short. As a
        // positive size, 4 for the length, 4 for the type and 6 of data make 14, so 13 is one byte
        // short.
        for (SizeCase c : {SizeCase{-6, STATUS_SUCCESS}, SizeCase{-5, STATUS_BUFFER_TOO_SMALL},
                           SizeCase{14, STATUS_SUCCESS}, SizeCase{13, STATUS_BUFFER_TOO_SMALL}}) {
            SCOPED_TRACE(c.size);
            uint8_t buffer[16];
            // The filler makes a write past the data visible: in the negative case byte 6 must
            // still be 0xEE.
            std::memset(buffer, 0xEE, sizeof buffer);
            // The size is input and is overwritten by the answer, so it has to be put in again for
            // every case.
            std::memcpy(buffer, &c.size, 4);
            EXPECT_EQ(direct(u"Bin", buffer), c.status);
            // After a failure only the status is checked, not what the buffer holds.
            if (c.status != STATUS_SUCCESS) continue;
            if (c.size < 0) {
                EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 7), Bytes({1, 2, 3, 4, 5, 6, 0xEE}));
            } else {
                ULONG header[2];
                // Copied out rather than read through a ULONG pointer, as a byte array need not be
                // aligned for one.
                std::memcpy(header, buffer, 8);
                EXPECT_EQ(header[0], 6u);
                EXPECT_EQ(header[1], ULONG(REG_BINARY));
                EXPECT_EQ(std::vector<uint8_t>(buffer + 8, buffer + 14), Bytes({1, 2, 3, 4, 5, 6}));
            }
        }

        // A default goes to the destination the same way.
        ULONG fallback = 3, out = 0;
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        // The direct helper cannot be used here: it adds REQUIRED, which wins over a default and
        // would turn the missing value into an error.
        table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Nope"), &out, REG_DWORD, &fallback, 4};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(out, 3u);
    }));
}

TEST(RtlQueryRegistryValues, SubkeysAndRelativeTo) {
    Populate();
    ExpectClean(sim::Run(sim::Options{}, [] {
        ULONG inner = 0, dword = 0;
        RTL_QUERY_REGISTRY_TABLE table[3] = {};
        // A SUBKEY entry moves the entries after it to the named key, so "Inner" is looked up in
        // Sub\Deeper and not in the test key.
        table[0] = {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub\\Deeper"), nullptr, REG_NONE, nullptr, 0};
        table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Inner"), &inner,
                    REG_NONE, nullptr, 0};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(inner, 9u);
        // Only the name is swapped. The variable inner still holds 9 from the query before, so the
        // status alone tells the outcome.
        table[0].Name = const_cast<PWSTR>(u"NoSuchSubkey");
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTestKey, table, nullptr, nullptr),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\Nowhere", table,
                                         nullptr, nullptr),
                  STATUS_OBJECT_NAME_NOT_FOUND);

        // Relative to an open key.
        HANDLE key;
        // Opened for reading only, which is enough for the query and makes the later write fail.
        ASSERT_EQ(Open(&key, kTestKey, KEY_READ), STATUS_SUCCESS);
        RTL_QUERY_REGISTRY_TABLE byHandle[2] = {};
        byHandle[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Dword"), &dword, REG_NONE, nullptr, 0};
        // The handle travels in the path argument, so the table's names are looked up in the key
        // it stands for.
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(key), byHandle, nullptr, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(dword, 5u);
        ULONG one = 1;
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(key), u"W", REG_DWORD, &one, 4),
                  STATUS_ACCESS_DENIED);   // the handle is read-only
        // The Rtl calls leave a handle passed to them open; without this close the run would
        // report a leak.
        ZwClose(key);
    }));
}

TEST(RtlWriteRegistryValue, WellKnownBasesCreateDeleteAndCheck) {
    ExpectClean(RunKernel([] {
        // An array, not a pointer, so that sizeof gives the 10 bytes of the text with its
        // terminator.
        const WCHAR com[] = u"COM7";
        // The backslashes in the third argument are part of a value's name, not a key path.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\Modem0", REG_SZ,
                                        const_cast<WCHAR*>(com), sizeof com),
                  STATUS_SUCCESS);
        auto value = sim::reg::GetValue(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\Modem0");
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->data, Sz(u"COM7"));

        // Text without terminator stays as written.
        const WCHAR settings[] = {'9', '6', '0', '0'};
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_WINDOWS_NT, u"Ports", u"COM7:", REG_SZ,
                                        const_cast<WCHAR*>(settings), sizeof settings),
                  STATUS_SUCCESS);
        value = sim::reg::GetValue(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports", u"COM7:");
        ASSERT_TRUE(value.has_value());
        // 4 characters of 2 bytes; an added terminator would have made it 10.
        EXPECT_EQ(value->data.size(), 8u);

        ULONG one = 1;
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\A\\B", u"V", REG_DWORD,
                                        &one, 4),
                  STATUS_OBJECT_NAME_NOT_FOUND);   // only the last key is created
        // Here only the last key is missing, unlike A\B above, so the write succeeds. The lookup
        // that follows spells the value in lower case to show that case does not matter.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"pn48mdm", u"Start", REG_DWORD, &one, 4), STATUS_SUCCESS);
        EXPECT_TRUE(sim::reg::GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\pn48mdm", u"start"));

        EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_DEVICEMAP, const_cast<PWSTR>(u"SERIALCOMM")), STATUS_SUCCESS);
        // Nothing in this test creates this key; it comes with the skeleton that a cleared store
        // keeps.
        EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"Class")), STATUS_SUCCESS);
        EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_DEVICEMAP, const_cast<PWSTR>(u"Nope")), STATUS_OBJECT_NAME_NOT_FOUND);

        // Deletes by a different spelling; the exact spelling then finds nothing, so both mean the
        // same value.
        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\device\\modem0"), STATUS_SUCCESS);
        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\Modem0"),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"Nope", u"X"), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(sim::reg::OpenHandleCount(), 0u);   // the routines close what they open
    }));
}

// An armed failure hits the named value through each writing routine, changes nothing, is used
// up, and ends with the run.
TEST(RegistryFailureInjection, NamedValueWritesFailUntilUsedUp) {
    ExpectClean(RunKernel([] {
        // The old value 7 is the witness: it must still be there after the three failed attempts.
        sim::reg::SetDword(kTestKey, u"V", 7);
        ULONG one = 1;
        // Key and value are given in lower case, yet match the calls below. The count of 3 is
        // spent by the write, the delete and the Set on "V"; the write to "Other" in between
        // succeeds and uses up none.
        sim::reg::FailValueWrite(u"\\registry\\machine\\software\\regtest", u"v", STATUS_INSUFFICIENT_RESOURCES, 3);
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kTestKey, u"V", REG_DWORD, &one, 4),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kTestKey, u"Other", REG_DWORD, &one, 4), STATUS_SUCCESS);
        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kTestKey, u"V"), STATUS_INSUFFICIENT_RESOURCES);
        HANDLE key = nullptr;
        ASSERT_EQ(Open(&key, kTestKey), STATUS_SUCCESS);
        EXPECT_EQ(Set(key, u"V", REG_DWORD, &one, 4), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sim::reg::GetValue(kTestKey, u"V")->data, Bytes({7, 0, 0, 0}));
        UNICODE_STRING name = Str(u"V");
        // The fourth attempt on "V" goes through and really deletes it, so the later Set creates
        // it anew.
        EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS) << "used up";
        sim::reg::FailValueWrite(kTestKey, u"V", STATUS_ACCESS_DENIED);
        // Drops the failure just armed before any write could meet it, so the next Set succeeds.
        sim::reg::ClearValueWriteFailures();
        EXPECT_EQ(Set(key, u"V", REG_DWORD, &one, 4), STATUS_SUCCESS);
        // Left armed on purpose: the second run writes the same value and must not be hit by it.
        sim::reg::FailValueWrite(kTestKey, u"V", STATUS_ACCESS_DENIED);
        ZwClose(key);
    }));
    ExpectClean(RunKernel([] {
        ULONG one = 1;
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kTestKey, u"V", REG_DWORD, &one, 4), STATUS_SUCCESS)
            << "the failure armed in the last run ended with it";
    }));
}

}  // namespace
