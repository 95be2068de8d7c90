// The registry's Win32 view over the kernel's store: values set on one side read back on the
// other through the A and W calls, the documented sizes, order and errors.
#include <cstring>

#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "win32_fixture.h"

namespace {

using win32test::InProcess;

// kKey and kSubKey name one key from two sides: the kernel's store takes the full native path, the
// Win32 calls take the part below HKEY_LOCAL_MACHINE. Both have to change together, along with the
// literals the tests spell out in other case, with a further subkey, or relative to SOFTWARE.
const std::u16string kKey = u"\\Registry\\Machine\\SOFTWARE\\pn48view";
constexpr const char* kSubKey = "SOFTWARE\\pn48view";

// Takes its length from the string, not from a NUL, so a string built with an explicit count keeps
// its embedded and trailing NULs as data.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Copies the UTF-16 units as raw bytes in memory order, two per unit, and adds no terminator:
// u"abc" gives 6 bytes, and the same literal taken with length 4 gives 8.
std::vector<uint8_t> Wide(const std::u16string& s) {
    std::vector<uint8_t> out(s.size() * 2);
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

// One value in both of its forms. The read test stores the kernel form and expects the ANSI one
// from the A calls; the write test passes the ANSI form and expects the kernel one, so each row
// has to convert exactly in both directions.
struct ValueCase {
    const char* what;
    std::string name;           // UTF-8
    DWORD type;
    std::vector<uint8_t> stored;    // as the kernel keeps it
    std::vector<uint8_t> ansi;      // as the A calls show it
};

std::vector<ValueCase> Cases() {
    using sim::win32::ToCodePage;
    // The counts beside the literals pull their NULs into the data: "abc" with 4 includes the
    // terminator, while the NoNul row leaves it out and so checks that no conversion adds one.
    // Sizes differ between the forms: the multi-string is 5 units, or 10 bytes, in the store but 6
    // bytes in CP932, where ソ takes the two bytes 83 5C. The second of those equals a backslash,
    // which a bytewise conversion would misread.
    return {
        {"text with its NUL", "Text", REG_SZ, Wide(std::u16string(u"abc", 4)), Bytes(std::string("abc", 4))},
        {"text without its NUL", "NoNul", REG_SZ, Wide(u"abc"), Bytes("abc")},
        {"CP932 name and text", "能力", REG_SZ, Wide(std::u16string(u"ソフト能", 5)),
         Bytes(ToCodePage("ソフト能") + std::string(1, '\0'))},
        {"expandable text", "Path", REG_EXPAND_SZ, Wide(std::u16string(u"%SystemRoot%\\x", 15)),
         Bytes(std::string("%SystemRoot%\\x", 15))},
        {"multi-string", "List", REG_MULTI_SZ, Wide(std::u16string(u"a\0ソ\0\0", 5)),
         Bytes(std::string("a\0\x83\x5c\0\0", 6))},
        {"binary", "Blob", REG_BINARY, {1, 2, 0xFF}, {1, 2, 0xFF}},
        {"dword", "Count", REG_DWORD, {0x10, 0, 0, 0}, {0x10, 0, 0, 0}},
        {"qword", "Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"no data", "Empty", REG_NONE, {}, {}},
        {"default value", "", REG_SZ, Wide(std::u16string(u"d", 2)), Bytes(std::string("d", 2))},
    };
}

// Values go in through the store before the program starts and come out through two handles on the
// same key, one opened by the A call and one by the W call.
TEST(RegistryView, ValuesOfTheKernelViewReadBackThroughTheAAndWCalls) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        // No CreateKey comes first, yet the opens below expect the key to exist, so the test
        // relies on SetValue making it.
        for (const ValueCase& c : Cases()) sim::reg::SetValue(kKey, sim::io::FromUtf8(c.name), c.type, c.stored);
        InProcess([] {
            HKEY a = nullptr, w = nullptr;
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &a), ERROR_SUCCESS);
            // The upper-case spelling has to reach the same key, since registry names compare
            // without regard to case.
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\PN48VIEW", 0, KEY_READ, &w), ERROR_SUCCESS);
            for (const ValueCase& c : Cases()) {
                SCOPED_TRACE(c.what);
                std::string name = sim::win32::ToCodePage(c.name);
                // Both start at 0 for every case, so a type or size left over from the previous
                // value can't satisfy the checks.
                DWORD type = 0, size = 0;
                // A size query, a buffer of exactly the size and one a byte short.
                EXPECT_EQ(RegQueryValueExA(a, name.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
                EXPECT_EQ(type, c.type);
                EXPECT_EQ(size, c.ansi.size());
                // Four spare bytes of 0xCC follow the data. They show an overrun by even one byte,
                // and they keep the buffer pointer non-null for the value without data.
                std::vector<uint8_t> buffer(c.ansi.size() + 4, 0xCC);
                // The size is both input and output: room in the buffer going in, bytes of data
                // coming out. It is set again before each call for that reason.
                size = static_cast<DWORD>(c.ansi.size());
                EXPECT_EQ(RegQueryValueExA(a, name.c_str(), nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
                EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), c.ansi);
                EXPECT_EQ(buffer[c.ansi.size()], 0xCC) << "nothing is written past the data";
                // A value without data has no size one byte short of it: 0 - 1 would wrap round to
                // a huge buffer size.
                if (!c.ansi.empty()) {
                    size = static_cast<DWORD>(c.ansi.size() - 1);
                    EXPECT_EQ(RegQueryValueExA(a, name.c_str(), nullptr, nullptr, buffer.data(), &size), ERROR_MORE_DATA);
                    // A buffer that is too small still learns the full size, so a caller can
                    // allocate that much and ask again.
                    EXPECT_EQ(size, c.ansi.size());
                }
                std::u16string wideName = sim::io::FromUtf8(c.name);
                // The W call hands back the stored bytes unconverted, so the buffer has exactly
                // their size. For the value without data the vector is empty and its pointer may
                // be null, which still has to succeed.
                std::vector<uint8_t> wide(c.stored.size());
                size = static_cast<DWORD>(wide.size());
                EXPECT_EQ(RegQueryValueExW(w, wideName.c_str(), nullptr, &type, wide.data(), &size), ERROR_SUCCESS);
                EXPECT_EQ(wide, c.stored);
            }
            DWORD size = 0;
            EXPECT_EQ(RegQueryValueExA(a, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
            BYTE byte = 0;
            // A data pointer without a size pointer is refused even though the value exists,
            // because the call has no way to learn how much room there is.
            EXPECT_EQ(RegQueryValueExA(a, "Text", nullptr, nullptr, &byte, nullptr), ERROR_INVALID_PARAMETER);
            HKEY missing = nullptr;
            // Opening does not create: the parent key exists, but the missing last part makes the
            // call fail.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\pn48view\\none", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(w), ERROR_SUCCESS);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// The opposite direction: the program writes each case through both call families, and the store
// is read after the program has ended.
TEST(RegistryView, ValuesWrittenThroughTheAAndWCallsAreStoredForTheKernel) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        InProcess([] {
            HKEY k = nullptr;
            DWORD disposition = 0;
            EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                      &k, &disposition),
                      ERROR_SUCCESS);
            // Each test has a machine of its own, so the key made by the read test isn't here and
            // the call reports a new key, not an existing one.
            EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
            for (const ValueCase& c : Cases()) {
                std::string name = sim::win32::ToCodePage(c.name);
                // The ANSI bytes are converted to UTF-16 on the way in for the text types, while
                // binary and number types pass unchanged. The size counts bytes, including a NUL
                // where the row has one.
                EXPECT_EQ(RegSetValueExA(k, name.c_str(), 0, c.type, c.ansi.data(), static_cast<DWORD>(c.ansi.size())), ERROR_SUCCESS)
                    << c.what;
                // The suffix gives the W call a value of its own beside the A call's: "Text" and
                // "TextW". For the default value the A call writes the empty name and the W call
                // writes "W".
                std::u16string wide = sim::io::FromUtf8(c.name + "W");
                EXPECT_EQ(RegSetValueExW(k, wide.c_str(), 0, c.type, c.stored.data(), static_cast<DWORD>(c.stored.size())),
                          ERROR_SUCCESS);
            }
            // A null pointer with a size above zero is refused. The row without data may also pass
            // a null pointer, but with size 0, and that has to succeed.
            EXPECT_EQ(RegSetValueExA(k, "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
            EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
            return 0;
        });
        for (const ValueCase& c : Cases()) {
            SCOPED_TRACE(c.what);
            // Both names are held to the same stored bytes, so the A and W routes have to agree
            // with each other as well as with the table.
            for (const std::string& name : {c.name, c.name + "W"}) {
                auto v = sim::reg::GetValue(kKey, sim::io::FromUtf8(name));
                // The value is dereferenced next, so a missing one has to stop here. ASSERT macros
                // return without a value, which fits this void lambda but not the program lambdas,
                // which return an exit code.
                ASSERT_TRUE(v);
                EXPECT_EQ(v->type, c.type);
                EXPECT_EQ(v->data, c.stored);
            }
        }
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// Subkeys and values are created out of alphabetical order on purpose: the two enumerations then
// have to give different orders, sorted for keys and as created for values.
TEST(RegistryView, EnumeratesSubkeysSortedAndValuesInCreationOrder) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        for (const char16_t* sub : {u"zeta", u"Alpha", u"能"}) sim::reg::CreateKey(kKey + u"\\" + sub);
        for (const char16_t* name : {u"b", u"a", u"ソ"}) sim::reg::SetDword(kKey, name, 1);
        InProcess([] {
            HKEY k = nullptr;
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &k), ERROR_SUCCESS);
            std::vector<std::string> keys, values;
            char name[16];
            DWORD count = sizeof name;
            // The loop ends on whatever error comes first, so the list compared below and the
            // separate call with index 3 confirm that it ended because the keys ran out.
            for (DWORD i = 0; RegEnumKeyExA(k, i, name, &count, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
                EXPECT_EQ(count, std::strlen(name));
                keys.push_back(sim::win32::FromCodePage(name));
                // The count goes in as room including the NUL and comes back as length without it,
                // 16 becoming 5 for "Alpha", so the full room has to be restored for the next
                // name.
                count = sizeof name;
            }
            EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "zeta", "能"}));
            count = sizeof name;
            EXPECT_EQ(RegEnumKeyExA(k, 3, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
            count = 5;   // "Alpha" needs 6 with its NUL
            // Index 0 is "Alpha" again, since a failed or finished enumeration leaves no position
            // behind: each call names its index.
            EXPECT_EQ(RegEnumKeyExA(k, 0, name, &count, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
            BYTE data[4];
            DWORD size = sizeof data;
            count = sizeof name;
            for (DWORD i = 0; RegEnumValueA(k, i, name, &count, nullptr, nullptr, data, &size) == ERROR_SUCCESS; ++i) {
                values.push_back(sim::win32::FromCodePage(name));
                // Without this reset the loop would stop early: "b" leaves the count at 1, and "a"
                // needs 2 with its NUL.
                count = sizeof name;
                size = sizeof data;
            }
            // A sorted list would start with "a"; creation order keeps "b" first.
            EXPECT_EQ(values, (std::vector<std::string>{"b", "a", "ソ"}));
            size = 3;
            count = sizeof name;
            // The name fits but the DWORD doesn't fit in 3 bytes, so the call fails and the size
            // comes back as the 4 bytes needed.
            EXPECT_EQ(RegEnumValueA(k, 0, name, &count, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
            EXPECT_EQ(size, 4u);
            char16_t wide[4];
            // The W call counts the name in characters, so this is the array's length and not its
            // 8 bytes. The data size stays in bytes.
            count = 4;
            size = sizeof data;
            EXPECT_EQ(RegEnumValueW(k, 2, wide, &count, nullptr, nullptr, data, &size), ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(wide), u"ソ");
            EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

// Three handles are used together: one for reading and one with full access on the key, and one on
// its parent, through which the key is deleted while the other two are still open.
TEST(RegistryView, HandlesKeepTheirAccessAndSeeTheirKeyDeleted) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine("{}"), [] {
        sim::reg::SetDword(kKey, u"Count", 1);
        sim::reg::CreateKey(kKey + u"\\child");
        InProcess([] {
            HKEY read = nullptr, all = nullptr, parent = nullptr;
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &read), ERROR_SUCCESS);
            DWORD one = 1;
            // The access asked for at opening stays with the handle. KEY_READ doesn't include
            // setting values, so the write fails although the value exists.
            EXPECT_EQ(RegSetValueExA(read, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
            EXPECT_EQ(RegDeleteValueA(read, "Count"), ERROR_ACCESS_DENIED);
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_ALL_ACCESS, &all), ERROR_SUCCESS);
            // With full access the call gets past the access check and reports the missing value
            // instead.
            EXPECT_EQ(RegDeleteValueA(all, "Missing"), ERROR_FILE_NOT_FOUND);
            // A key with subkeys stays; without them it goes, and its handles see it deleted.
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
            // The handle has full access, so it is the remaining child that causes the refusal
            // here. Deleting the child first makes the same call succeed two lines below.
            EXPECT_EQ(RegDeleteKeyA(parent, "pn48view"), ERROR_ACCESS_DENIED);
            EXPECT_EQ(RegDeleteKeyA(all, "child"), ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteKeyA(parent, "pn48view"), ERROR_SUCCESS);
            DWORD size = 0;
            // An open handle outlives its key. Reading, writing and opening below it all report
            // the deletion, which differs from the not-found error that a lookup by name gives
            // through the parent.
            EXPECT_EQ(RegQueryValueExA(read, "Count", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
            EXPECT_EQ(RegSetValueExA(all, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_KEY_DELETED);
            HKEY sub = nullptr;
            EXPECT_EQ(RegOpenKeyExA(all, "x", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
            EXPECT_EQ(RegDeleteKeyA(parent, "pn48view"), ERROR_FILE_NOT_FOUND);
            // An empty name means the key of the handle itself, here the predefined root, which
            // can't be deleted.
            EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
            // Handles on a deleted key still have to be closed and close normally; a second close
            // of the same handle is an error.
            for (HKEY h : {read, all, parent}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(read), ERROR_INVALID_HANDLE);
            return 0;
        });
        // The deletion made through the Win32 calls has to show in the kernel's store too.
        EXPECT_FALSE(sim::reg::KeyExists(kKey));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
