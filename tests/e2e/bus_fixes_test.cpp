// pn48bus's system-setting fixes on the simulated machine: the handset plugged, its FDO added by
// the PnP manager, the system values and the journal under the driver key afterwards, and the
// journal undone the way the uninstaller reads it, which must give back the registry as it was.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/bus_machine.h"

#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "pnp/pnp_sim.h"
#include "usb/usb_sim.h"

namespace sim::reg {
// Type and bytes in failure messages.
inline void PrintTo(const RegValue& value, std::ostream* os) {
    *os << "type " << value.type << " [";
    // The cast makes the byte print as a number and not as a character, and the stream is set back
    // to decimal so that later output isn't changed.
    for (uint8_t b : value.data) *os << ' ' << std::hex << int(b) << std::dec;
    *os << " ]";
}
}  // namespace sim::reg

namespace {

using sim::reg::RegValue;

// Registry paths ignore case, but the journal's entry names are compared here as exact strings.
// These constants therefore carry the spelling expected in the journal, "System", although the
// fixture writes "SYSTEM".
const std::u16string kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::u16string kMstcp = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
const std::u16string kMediaCenter = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const std::u16string kService = kMediaCenter + u"\\Service";
// This path is relative to a user hive and starts with a backslash, so it can be appended straight
// to a hive's root.
const std::u16string kHivePath = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const std::u16string kUserA = u"\\Registry\\User\\S-1-5-21-3623811015-3361044348-30300820-1013";
const std::u16string kUserB = u"\\Registry\\User\\S-1-5-21-3623811015-3361044348-30300820-1014";
// This hive's name begins with that of the first user's hive, but it has no Media Center key, and
// the settings test checks that none is created in it.
const std::u16string kClassesA = kUserA + u"_Classes";
const std::u16string kNotifications = u"EnableTelephonyNotifications";

// Every machine: the TCP keys, a Media Center system, two user hives with the Media Center key
// (the first with notifications on) and a classes hive without it.
const char* kBaseFixture = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters]
"Hostname"="handset-pc"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\VxD\MSTCP]
"EnableDNS"="0"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Media Center]
"Ident"="5.0"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Media Center\Service]
"UseTelephony"=dword:00000001

[HKEY_USERS\S-1-5-21-3623811015-3361044348-30300820-1013\Software\Microsoft\Windows\CurrentVersion\Media Center]
"EnableTelephonyNotifications"=dword:00000001

[HKEY_USERS\S-1-5-21-3623811015-3361044348-30300820-1014\Software\Microsoft\Windows\CurrentVersion\Media Center]

[HKEY_USERS\S-1-5-21-3623811015-3361044348-30300820-1013_Classes\CLSID]
)";

// The bytes are little-endian, as the registry stores a REG_DWORD: 65535 becomes FF FF 00 00.
RegValue Dw(uint32_t n) { return RegValue{REG_DWORD, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}}; }
// Values are compared by type and bytes, so the terminator matters: "65535" takes 10 bytes without
// it and 12 with it.
RegValue Sz(const std::u16string& text, bool terminator = true) {
    return RegValue{REG_SZ, sim::reg::StringBytes(text, terminator)};
}
RegValue Typed(ULONG type, std::vector<uint8_t> data) { return RegValue{type, std::move(data)}; }

// One change of the registry before the plug: a value set, a value deleted (no value), or a
// key deleted (no name and no value).
struct Change {
    std::u16string key, name;
    std::optional<RegValue> value;
};

// The changes run in order. A value is looked for first, so an empty name together with a value
// sets the key's default value, and only an empty name without a value deletes the key.
void Apply(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        if (c.value)
            sim::reg::SetValue(c.key, c.name, c.value->type, c.value->data);
        else if (c.name.empty())
            sim::reg::DeleteKey(c.key);
        else
            sim::reg::DeleteValue(c.key, c.name);
    }
}

// The two journal subkeys' values by name.
struct Journal {
    // True only when both subkeys exist. That separates a driver that made no journal from one
    // that made the subkeys but left them without entries.
    bool exists = false;
    std::map<std::u16string, RegValue> written, previous;
    bool operator==(const Journal&) const = default;
};

// Dereferencing the result relies on the name having just been listed, with nothing deleting the
// value in between.
std::map<std::u16string, RegValue> ValuesOf(const std::u16string& key) {
    std::map<std::u16string, RegValue> out;
    for (const std::u16string& name : sim::reg::ValueNames(key)) out[name] = *sim::reg::GetValue(key, name);
    return out;
}

// The journal is reached through the key path and not through the PDO, so it can also be read
// while the handset is unplugged.
Journal ReadJournal(const std::u16string& driverKey) {
    Journal j;
    j.exists = sim::reg::KeyExists(driverKey + u"\\SystemUpdates_NewValues") &&
               sim::reg::KeyExists(driverKey + u"\\SystemUpdates_OriginalValues");
    j.written = ValuesOf(driverKey + u"\\SystemUpdates_NewValues");
    j.previous = ValuesOf(driverKey + u"\\SystemUpdates_OriginalValues");
    return j;
}

// The result is the full path of a value and also the name of its journal entry; the registry
// allows backslashes in value names, though not in key names.
std::u16string Join(const std::u16string& key, const std::u16string& name) { return key + u"\\" + name; }

// What the uninstaller relies on: names of at most 256 characters below \Registry\Machine or
// \Registry\User; new values as REG_DWORD of 4 bytes or unterminated decimal digits; a previous
// value only beside a new one, of at most 1024 bytes.
void ExpectReadableJournal(const Journal& j) {
    for (const auto& [name, value] : j.written) {
        std::string what(name.begin(), name.end());
        EXPECT_LE(name.size(), 256u) << what;
        // Calling rfind with position 0 tests for a prefix: it can match only at the start of the
        // name.
        EXPECT_TRUE(name.rfind(u"\\Registry\\Machine\\", 0) == 0 || name.rfind(u"\\Registry\\User\\", 0) == 0) << what;
        if (value.type == REG_DWORD) {
            EXPECT_EQ(value.data.size(), 4u) << what;
            continue;
        }
        ASSERT_EQ(value.type, ULONG(REG_SZ)) << what;
        // The checks below depend on this: an odd size would lose a byte in the division by 2, and
        // empty data would leave no first digit to look at.
        ASSERT_TRUE(!value.data.empty() && value.data.size() % 2 == 0) << what;
        // Two bytes make one character, so the 10 bytes of "65535" become 5.
        std::u16string digits(value.data.size() / 2, u'\0');
        std::memcpy(digits.data(), value.data.data(), value.data.size());
        // A NUL isn't a digit, so a string stored with its terminator fails here.
        EXPECT_EQ(digits.find_first_not_of(u"0123456789"), std::u16string::npos) << what;
        // Leading zeros are refused, while a single "0" is allowed.
        EXPECT_TRUE(digits == u"0" || digits[0] != u'0') << what;
    }
    for (const auto& [name, value] : j.previous) {
        // A previous value without a new one would never be looked at by UndoJournal, which walks
        // the written entries.
        EXPECT_TRUE(j.written.count(name)) << std::string(name.begin(), name.end());
        EXPECT_LE(value.data.size(), 1024u);
    }
}

// Undoes the journal as the uninstaller does: a value with a previous-value entry is written
// back when it still holds what the driver wrote; one without is deleted.
void UndoJournal(const Journal& j) {
    for (const auto& [name, written] : j.written) {
        // The last backslash separates the key from the value name, which works as long as the
        // value name has none itself: "...\Parameters\TcpWindowSize" splits before
        // "TcpWindowSize".
        const size_t split = name.rfind(u'\\');
        ASSERT_TRUE(name.rfind(u"\\Registry\\", 0) == 0 && split != std::u16string::npos);
        const std::u16string key = name.substr(0, split), value = name.substr(split + 1);
        auto previous = j.previous.find(name);
        if (previous == j.previous.end()) {
            // No previous entry means that the value didn't exist before the driver wrote it. It
            // is deleted without comparing what it holds now.
            sim::reg::DeleteValue(key, value);
        } else if (sim::reg::GetValue(key, value) == written) {
            // Reached only when type and bytes still equal what was written. A value that was
            // changed or deleted since then is left alone.
            sim::reg::SetValue(key, value, previous->second.type, previous->second.data);
        }
    }
}

// Everything outside the device's own keys that a fix could reach.
std::string SystemState() {
    std::string out;
    // The driver key lies under Control\Class, outside these three trees, so the journal and the
    // driver's settings don't disturb a comparison of two states.
    for (const char16_t* key : {u"\\Registry\\User", u"\\Registry\\Machine\\SOFTWARE",
                                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services"})
        out += sim::reg::SaveRegText(key);
    return out;
}

std::u16string DriverKeyOf(PDEVICE_OBJECT pdo) {
    // The devnode must exist, since the result of Find isn't checked. The tests take this key
    // before they unplug, and the path stays usable afterwards.
    const std::string key = sim::pnp::Find(sim::pnp::DevnodePathOf(pdo))->driverKey;
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::u16string(key.begin(), key.end());
}

// A handset with one serial number, so that it comes back to the same devnode and driver key.
PDEVICE_OBJECT PlugHandset() {
    PDEVICE_OBJECT pdo = sim::usb::Plug(buse2e::HandsetWithSerial(u"354812040123456"));
    // The fixes are made while the device is added, so the registry can be inspected only once the
    // PnP work has settled.
    sim::pnp::WaitIdle();
    return pdo;
}

void UnplugHandset(PDEVICE_OBJECT pdo) {
    sim::usb::Unplug(pdo);
    sim::pnp::WaitIdle();
}

// Runs body on a fresh machine. The fixture is loaded first, the changes are laid over it, and
// only then does the machine boot, so the registry is complete before the driver can read it.
// "TestMode" 1 is added to the settings of every machine built here, which is why settings is
// taken by value.
template <typename Body>
void OnMachine(uint32_t osCode, std::vector<sim::machine::RegValue> settings, const std::vector<Change>& changes,
               Body body) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::reg::LoadRegText(kBaseFixture, sim::reg::DefaultRoots(), &error)) << error;
        Apply(changes);
        settings.push_back(fwe2e::Dword("TestMode", 1));
        ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine(settings, osCode), PN48_BUS_IMAGE_DIR, &error)) << error;
        // An ASSERT that fails inside body leaves only body, so the machine is still shut down.
        body();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

struct Expected {
    std::u16string key, name;
    std::optional<RegValue> value;   // none: the value does not exist
};

struct Case {
    std::string what;
    uint32_t osCode;
    std::vector<sim::machine::RegValue> settings;
    std::vector<Change> before;
    // This list names just the values worth checking, while the journal is compared entry by entry
    // as a whole, so an unexpected write shows up there.
    std::vector<Expected> after;
    Journal journal;
};

// The minimum raises what is too small and leaves what is larger: with 65535, a DWORD of 20000
// becomes 65535 and one of 131072 stays.
sim::machine::RegValue MinValue(uint32_t n) { return fwe2e::Dword("VESK_TCPWindowSizeFix_MinValue", n); }
// In the cases below the override replaces the window outright: 8760 becomes 64240.
sim::machine::RegValue Override(uint32_t n) { return fwe2e::Dword("VESK_TcpWindowSize_Override", n); }
// Flag 2 turns off the notifications in the user hives and flag 4 the service's telephony, so 6
// asks for both. With 6 the service depends on the hives: if they are already at 0 it is still
// changed, but if there is no hive to write it stays at 1.
sim::machine::RegValue McFlags(uint32_t n) { return fwe2e::Dword("VESK_MCECIDFix", n); }

// The journal counts as existing even when both maps are empty: Entries({}) means that the subkeys
// are there without an entry.
Journal Entries(std::map<std::u16string, RegValue> written, std::map<std::u16string, RegValue> previous = {}) {
    return Journal{true, std::move(written), std::move(previous)};
}

std::vector<Case> SettingCases() {
    const std::u16string maxWindow = Join(kTcpip, u"GlobalMaxTcpWindowSize"), window = Join(kTcpip, u"TcpWindowSize");
    const std::u16string rcvWindow = Join(kMstcp, u"DefaultRcvWindow"), telephony = Join(kService, u"UseTelephony");
    const std::u16string notifyA = Join(kUserA + kHivePath, kNotifications);
    const std::u16string notifyB = Join(kUserB + kHivePath, kNotifications);
    // Unlike Entries({}), this expects that the journal subkeys weren't created at all, as when
    // nothing needs changing or the fix doesn't apply.
    const Journal none;
    // The second user has no previous entry because the fixture gives that hive no notifications
    // value; undoing the journal then deletes the value.
    const Journal mediaCenterAll = Entries({{notifyA, Dw(0)}, {notifyB, Dw(0)}, {telephony, Dw(0)}},
                                           {{notifyA, Dw(1)}, {telephony, Dw(1)}});
    // Hives whose journal names have 256 and 257 characters (99 besides the hive's name).
    const std::u16string fitHive = u"\\Registry\\User\\S-1-5-21-" + std::u16string(256 - 99 - 9, u'8');
    // The 99 characters are 15 for "\Registry\User\", 55 for the Media Center path, 1 backslash
    // and 28 for the value name; the 9 are "S-1-5-21-". With 149 sevens the hive's name has 158
    // characters, and 158 + 99 = 257, one over the limit. The hive above has 148 eights and lands
    // on 256.
    const std::u16string longHive = u"\\Registry\\User\\S-1-5-21-" + std::u16string(257 - 99 - 9, u'7');
    const std::u16string notifyFit = Join(fitHive + kHivePath, kNotifications);
    // A hive's name with a NUL after the name of another hive.
    const std::u16string hiddenHive = u"\\Registry\\User\\S-1-5-21-77";
    // The NUL is added as a counted string because a plain literal would end there. Code that
    // stops at the NUL would reach hiddenHive instead, so the case also checks that this key gets
    // no notifications value.
    const std::u16string hiddenChild = hiddenHive + std::u16string(1, u'\0') + u"x";

    // On OS 4 and 5 the window values are under Tcpip, on OS 2 and 3 under MSTCP, and on OS 12
    // neither is written. OS 2 expects digits as text, the others a DWORD. The overlong value is
    // 600 characters and a NUL, 1202 bytes, which is more than the 1024 a previous entry may hold,
    // so it is left in place and the journal stays empty.
    std::vector<Case> cases = {
        {"65535 over an absent value on OS 5", 5, {MinValue(65535)}, {},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Dw(65535)}}, Entries({{maxWindow, Dw(65535)}})},
        {"65535 over 131072", 5, {MinValue(65535)}, {{kTcpip, u"GlobalMaxTcpWindowSize", Dw(131072)}},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Dw(131072)}}, none},
        {"65535 over REG_SZ 8192", 5, {MinValue(65535)}, {{kTcpip, u"GlobalMaxTcpWindowSize", Sz(u"8192")}},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Dw(65535)}}, Entries({{maxWindow, Dw(65535)}}, {{maxWindow, Sz(u"8192")}})},
        {"a REG_MULTI_SZ before", 4, {MinValue(65535)},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Typed(REG_MULTI_SZ, sim::reg::MultiStringBytes({u"8192"}))}},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Dw(65535)}},
         Entries({{maxWindow, Dw(65535)}}, {{maxWindow, Typed(REG_MULTI_SZ, sim::reg::MultiStringBytes({u"8192"}))}})},
        {"a value of more than 1024 bytes is left", 5, {MinValue(65535)},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Sz(std::u16string(600, u'x'))}},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Sz(std::u16string(600, u'x'))}}, Entries({})},
        {"OS 2 writes five characters without a NUL", 2, {MinValue(65535)}, {},
         {{kMstcp, u"DefaultRcvWindow", Sz(u"65535", false)}}, Entries({{rcvWindow, Sz(u"65535", false)}})},
        {"OS 3 writes a DWORD", 3, {MinValue(65535)}, {{kMstcp, u"DefaultRcvWindow", Dw(4096)}},
         {{kMstcp, u"DefaultRcvWindow", Dw(65535)}}, Entries({{rcvWindow, Dw(65535)}}, {{rcvWindow, Dw(4096)}})},
        {"OS 12 has no TCP value", 12, {MinValue(65535)}, {}, {{kTcpip, u"GlobalMaxTcpWindowSize", {}}}, none},
        {"a minimum of the wrong type is off", 5, {fwe2e::Sz("VESK_TCPWindowSizeFix_MinValue", "65535")}, {},
         {{kTcpip, u"GlobalMaxTcpWindowSize", {}}}, none},
        {"override on OS 4", 4, {Override(64240)}, {}, {{kTcpip, u"TcpWindowSize", Dw(64240)}},
         Entries({{window, Dw(64240)}})},
        {"override and minimum on OS 5", 5, {MinValue(65535), Override(64240)},
         {{kTcpip, u"TcpWindowSize", Dw(8760)}},
         {{kTcpip, u"GlobalMaxTcpWindowSize", Dw(65535)}, {kTcpip, u"TcpWindowSize", Dw(64240)}},
         Entries({{maxWindow, Dw(65535)}, {window, Dw(64240)}}, {{window, Dw(8760)}})},
        {"no override on OS 12", 12, {Override(64240)}, {}, {{kTcpip, u"TcpWindowSize", {}}}, none},
        {"Media Center flag 2: every user hive", 12, {McFlags(2)}, {},
         {{kUserA + kHivePath, kNotifications, Dw(0)}, {kUserB + kHivePath, kNotifications, Dw(0)},
          {kService, u"UseTelephony", Dw(1)}},
         Entries({{notifyA, Dw(0)}, {notifyB, Dw(0)}}, {{notifyA, Dw(1)}})},
        {"Media Center flag 4: the service", 12, {McFlags(4)}, {},
         {{kUserA + kHivePath, kNotifications, Dw(1)}, {kService, u"UseTelephony", Dw(0)}},
         Entries({{telephony, Dw(0)}}, {{telephony, Dw(1)}})},
        {"Media Center flags 6", 12, {McFlags(6)}, {}, {{kService, u"UseTelephony", Dw(0)}}, mediaCenterAll},
        {"flags 6 without the Media Center key", 12, {McFlags(6)}, {{kMediaCenter, u"", {}}},
         {{kUserA + kHivePath, kNotifications, Dw(1)}}, none},
        {"flags 6 without Ident", 12, {McFlags(6)}, {{kMediaCenter, u"Ident", {}}},
         {{kService, u"UseTelephony", Dw(1)}}, none},
        {"flags 6 with every hive already off", 12, {McFlags(6)},
         {{kUserA + kHivePath, kNotifications, Dw(0)}, {kUserB + kHivePath, kNotifications, Dw(0)}},
         {{kService, u"UseTelephony", Dw(0)}}, Entries({{telephony, Dw(0)}}, {{telephony, Dw(1)}})},
        {"flags 6 where no hive can be written: the service is left", 12, {McFlags(6)},
         {{kUserA, u"", {}}, {kUserB, u"", {}}}, {{kService, u"UseTelephony", Dw(1)}}, Entries({})},
        {"a journal name of 256 characters is written, one of 257 is left", 12, {McFlags(2)},
         {{fitHive + kHivePath, kNotifications, Dw(1)}, {longHive + kHivePath, kNotifications, Dw(1)}},
         {{fitHive + kHivePath, kNotifications, Dw(0)}, {longHive + kHivePath, kNotifications, Dw(1)}},
         Entries({{notifyA, Dw(0)}, {notifyB, Dw(0)}, {notifyFit, Dw(0)}}, {{notifyA, Dw(1)}, {notifyFit, Dw(1)}})},
        {"a hive name with a NUL is left", 12, {McFlags(2)},
         {{hiddenHive, u"Marker", Dw(5)}, {hiddenChild + kHivePath, kNotifications, Dw(1)}},
         {{hiddenHive, kNotifications, {}}, {hiddenChild + kHivePath, kNotifications, Dw(1)}},
         Entries({{notifyA, Dw(0)}, {notifyB, Dw(0)}}, {{notifyA, Dw(1)}})},
    };
    // Any "Ident" marks a Media Center system, whatever its type and length.
    const std::vector<std::pair<const char*, RegValue>> idents = {
        {"REG_DWORD", Dw(1)},
        {"REG_BINARY", Typed(REG_BINARY, {1, 2, 3})},
        {"REG_MULTI_SZ", Typed(REG_MULTI_SZ, sim::reg::MultiStringBytes({u"a", u"b"}))},
        {"REG_EXPAND_SZ", Typed(REG_EXPAND_SZ, sim::reg::StringBytes(u"%SystemRoot%\\ehome"))},
        {"empty REG_SZ", Typed(REG_SZ, {})},
        {"a long REG_SZ", Sz(std::u16string(200, u'm'))},
    };
    // Each kind of "Ident" replaces the fixture's and must lead to the same full result as flags 6
    // with the original string, including the empty one.
    for (const auto& [type, ident] : idents)
        cases.push_back({std::string("Ident as ") + type, 12, {McFlags(6)}, {{kMediaCenter, u"Ident", ident}},
                         {{kService, u"UseTelephony", Dw(0)}}, mediaCenterAll});
    return cases;
}

TEST(BusFixes, SettingsChangeTheSystemValuesAndTheJournalUndoesThem) {
    for (const Case& c : SettingCases()) {
        SCOPED_TRACE(c.what);
        OnMachine(c.osCode, c.settings, c.before, [&] {
            // Taken after the boot and before the plug, so that the difference comes from the
            // driver alone.
            const std::string before = SystemState();
            PDEVICE_OBJECT pdo = PlugHandset();
            // The start must succeed in every case, including those where a fix is skipped or
            // refused.
            EXPECT_EQ(sim::pnp::Find(sim::pnp::DevnodePathOf(pdo))->state, sim::pnp::State::Started);
            for (const Expected& e : c.after)
                EXPECT_EQ(sim::reg::GetValue(e.key, e.name), e.value) << std::string(e.name.begin(), e.name.end());
            EXPECT_FALSE(sim::reg::KeyExists(kClassesA + kHivePath)) << "the classes hive has no Media Center key";
            // The journal is copied into memory while the devnode is there; the undo after the
            // unplug works from that copy.
            const Journal journal = ReadJournal(DriverKeyOf(pdo));
            EXPECT_EQ(journal.exists, c.journal.exists);
            EXPECT_EQ(journal.written, c.journal.written);
            EXPECT_EQ(journal.previous, c.journal.previous);
            ExpectReadableJournal(journal);
            UnplugHandset(pdo);
            UndoJournal(journal);
            EXPECT_EQ(SystemState(), before) << "the undone journal gives back the registry as it was";
        });
    }
}

const std::u16string kMaxWindow = u"GlobalMaxTcpWindowSize";

// Whichever write of a change fails (the previous-value entry, the system value or the new-value
// entry), the value and the journal stay as they were before the add, over a fresh journal and
// over one from an earlier add; undoing the journal then gives back that state.
TEST(BusFixes, AFailedWriteLeavesValueAndJournalAsTheyWere) {
    // The three registry writes behind one change, any of which can be made to fail.
    enum class Target { Previous, System, New };
    struct FaultCase {
        const char* what;
        Target target;
        bool earlierJournal;
        // No value here means that the system value is absent when the add begins.
        std::optional<RegValue> live;   // the value just before the add
    };
    // There is no previous-value case over an absent value, because such a change has nothing to
    // save as a previous value.
    const FaultCase cases[] = {
        {"previous-value entry", Target::Previous, false, Sz(u"8192")},
        {"system value over a value", Target::System, false, Sz(u"8192")},
        {"system value over none", Target::System, false, std::nullopt},
        {"new-value entry over a value", Target::New, false, Sz(u"8192")},
        {"new-value entry over none", Target::New, false, std::nullopt},
        {"previous-value entry, earlier journal", Target::Previous, true, Dw(20000)},
        {"system value, earlier journal", Target::System, true, Dw(20000)},
        {"new-value entry, earlier journal", Target::New, true, Dw(20000)},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The machine boots without a minimum, so the first plug creates the driver key and
        // changes no TCP value. The minimum is put under that key afterwards.
        OnMachine(5, {}, {{kTcpip, kMaxWindow, Sz(u"8192")}}, [&] {
            PDEVICE_OBJECT pdo = PlugHandset();
            const std::u16string driverKey = DriverKeyOf(pdo);
            UnplugHandset(pdo);
            sim::reg::SetDword(driverKey, u"VESK_TCPWindowSizeFix_MinValue", 65535);
            // A complete add and removal with the minimum in place turns "8192" into 65535 and
            // journals both, which leaves the earlier journal the case asks for.
            if (c.earlierJournal) UnplugHandset(PlugHandset());
            // The live value is set after that add, so with an earlier journal it differs from
            // what the driver wrote. Without a value, this deletes the entry.
            Apply({{kTcpip, kMaxWindow, c.live}});
            // Both snapshots are needed, since SystemState doesn't cover the driver key where the
            // journal is kept.
            const std::string before = SystemState();
            const Journal journalBefore = ReadJournal(driverKey);

            const std::u16string journalName = Join(kTcpip, kMaxWindow);
            // The fault is armed after the test's own writes, so that it meets the driver's write
            // during the next plug. In the two journal subkeys the value to fail is named by the
            // full path, while the system value goes by its own name.
            switch (c.target) {
            case Target::Previous:
                sim::reg::FailValueWrite(driverKey + u"\\SystemUpdates_OriginalValues", journalName,
                                         STATUS_INSUFFICIENT_RESOURCES);
                break;
            case Target::System:
                sim::reg::FailValueWrite(kTcpip, kMaxWindow, STATUS_INSUFFICIENT_RESOURCES);
                break;
            case Target::New:
                sim::reg::FailValueWrite(driverKey + u"\\SystemUpdates_NewValues", journalName,
                                         STATUS_INSUFFICIENT_RESOURCES);
                break;
            }
            pdo = PlugHandset();
            // A fix that can't be written must not keep the device from starting.
            EXPECT_EQ(sim::pnp::Find(sim::pnp::DevnodePathOf(pdo))->state, sim::pnp::State::Started);
            EXPECT_EQ(SystemState(), before);
            const Journal journal = ReadJournal(driverKey);
            // Only the entries are compared, not exists, because an add that fails may still have
            // created the empty subkeys.
            EXPECT_EQ(journal.written, journalBefore.written);
            EXPECT_EQ(journal.previous, journalBefore.previous);
            UnplugHandset(pdo);
            // With a fresh journal there is nothing to undo. With the earlier one, the entry says
            // 65535 was written but the value holds 20000, so the undo leaves it and the state
            // still matches.
            UndoJournal(journal);
            EXPECT_EQ(SystemState(), before);
        });
    }
}

// A later add of the device journals the value as it was just before that add. A value that is
// gone by then, or that still holds what the driver wrote, keeps the earlier previous value.
TEST(BusFixes, LaterAddsKeepTheJournalUndoable) {
    struct LaterCase {
        const char* what;
        std::vector<Change> between;
        // The minimum in force at the second add; the first add uses 65535 in all the cases.
        uint32_t minimum;
        RegValue previous, written;
        std::optional<RegValue> restored;
    };
    // Where someone set 20000, the second add saves 20000 as the previous value and writes 65535
    // again, so the undo ends at 20000. Where the minimum was raised, the second add finds its own
    // 65535, writes 70000 and keeps "8192" as the previous value; saving 65535 there would lose
    // the user's original.
    const LaterCase cases[] = {
        {"someone changed the value", {{kTcpip, kMaxWindow, Dw(20000)}}, 65535, Dw(20000), Dw(65535), Dw(20000)},
        {"someone deleted it", {{kTcpip, kMaxWindow, std::nullopt}}, 65535, Sz(u"8192"), Dw(65535), Sz(u"8192")},
        {"the driver's minimum was raised", {}, 70000, Sz(u"8192"), Dw(70000), Sz(u"8192")},
        {"nothing changed", {}, 65535, Sz(u"8192"), Dw(65535), Sz(u"8192")},
    };
    const std::u16string journalName = Join(kTcpip, kMaxWindow);
    for (const LaterCase& c : cases) {
        SCOPED_TRACE(c.what);
        OnMachine(5, {MinValue(65535)}, {{kTcpip, kMaxWindow, Sz(u"8192")}}, [&] {
            PDEVICE_OBJECT pdo = PlugHandset();
            const std::u16string driverKey = DriverKeyOf(pdo);
            UnplugHandset(pdo);
            // These changes happen while the handset is unplugged, between the two adds.
            Apply(c.between);
            sim::reg::SetDword(driverKey, u"VESK_TCPWindowSizeFix_MinValue", c.minimum);

            pdo = PlugHandset();
            const Journal journal = ReadJournal(driverKey);
            // The comparison covers the whole map, so an additional entry fails too. The
            // parentheses keep the macro from splitting the braced list at its commas.
            EXPECT_EQ(journal.previous, (std::map<std::u16string, RegValue>{{journalName, c.previous}}));
            EXPECT_EQ(journal.written, (std::map<std::u16string, RegValue>{{journalName, c.written}}));
            EXPECT_EQ(sim::reg::GetValue(kTcpip, kMaxWindow), c.written);
            ExpectReadableJournal(journal);
            UnplugHandset(pdo);
            UndoJournal(journal);
            // A value deleted between the adds comes back as the original "8192", because the
            // journal kept the previous value of the first add.
            EXPECT_EQ(sim::reg::GetValue(kTcpip, kMaxWindow), c.restored);
        });
    }
}

}  // namespace
