// Child identities on pn48bus: the handset started by the PnP manager, the IDs its start built
// for each function, and the child's ID and text queries answered from them. The queries go
// to the bus driver's handlers (linked here) with a child extension over the started FDO.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/functions/tests/function_tree_text.h"
#include "bus/functions/tests/grouping_descriptors.h"
#include "bus/identity/identity.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "pnp/pnp_sim.h"
#include "tests/e2e/bus_machine.h"
#include "usb/usb_sim.h"

namespace {

using namespace grouptest;

// PresetDriverKey writes the last two parts of this path, class GUID and 0007, into the device's
// Driver value. The two spellings have to agree, or the entries land in a key the driver is not
// given.
const std::u16string kClassKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0007";
// This is also the last part of the instance path that PresetDriverKey fills, so a device that is
// to find preset entries must report this serial number.
const char16_t* kSerial = u"354812040123456";

// A value under the driver key; Subkey relative to it.
struct RegEntry {
    // The type decides which of the two values counts: dword for REG_DWORD, text otherwise. The
    // helpers Dword and Sz fill the other one with 0 or an empty string.
    std::u16string subkey, name;
    ULONG type;
    ULONG dword;
    std::u16string text;
};
RegEntry Dword(std::u16string subkey, std::u16string name, ULONG value) {
    return {std::move(subkey), std::move(name), REG_DWORD, value, u""};
}
RegEntry Sz(std::u16string subkey, std::u16string name, std::u16string text) {
    return {std::move(subkey), std::move(name), REG_SZ, 0, std::move(text)};
}
// The settings subkey of an interface (below 10) in a scenario.
std::u16string Ifc(unsigned scenario, unsigned number) {
    // Ifc(0, 2) gives Scenarios\Scenario_0\ifc_02. The zero before the digit is fixed text, which
    // is why the number has to stay below 10. The names are plain ASCII, so widening them
    // character by character is enough.
    std::string n = "Scenarios\\Scenario_" + std::to_string(scenario) + "\\ifc_0" + std::to_string(number);
    return std::u16string(n.begin(), n.end());
}

// The device instance with this serial number gets driver key 0007 holding the entries.
void PresetDriverKey(const std::u16string& serial, const std::vector<RegEntry>& entries) {
    // This has to run after the boot and before the plug: the Driver value must already be there
    // when the PnP manager looks for the device's driver key.
    sim::reg::SetString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1F5A&PID_62B3\\" + serial,
                        u"Driver", u"{36FC9E60-C465-11CF-8056-444553540000}\\0007");
    sim::reg::CreateKey(kClassKey);
    for (const RegEntry& e : entries) {
        std::u16string key = e.subkey.empty() ? kClassKey : kClassKey + u"\\" + e.subkey;
        // Several entries may share a subkey, so the same key is created repeatedly; the values
        // set for it earlier have to survive that.
        sim::reg::CreateKey(key);
        if (e.type == REG_DWORD) {
            sim::reg::SetDword(key, e.name, e.dword);
        } else {
            sim::reg::SetString(key, e.name, e.text);
        }
    }
}

// A MULTI_SZ (or one ID) as "a|b"; *doubled tells whether it ends in two NULs.
std::string ListText(const WCHAR* p, bool* doubled = nullptr) {
    // The walk stops at a NUL that comes first or follows another NUL. For A, NUL, B, NUL, NUL it
    // collects "A|B|" and stops at index 4; the trailing bar is then dropped. The cap bounds the
    // walk if no such pair turns up. Characters are narrowed to char, so this form suits ASCII IDs
    // and not the Japanese texts.
    std::string out;
    size_t i = 0;
    while (!(p[i] == 0 && (i == 0 || p[i - 1] == 0))) {
        out += p[i] == 0 ? '|' : char(p[i]);
        ++i;
        if (i > 70000) break;
    }
    if (!out.empty() && out.back() == '|') out.pop_back();
    // An empty list stops at index 0, where there is no earlier NUL to look at, so the character
    // after it has to be the second NUL.
    if (doubled != nullptr) *doubled = p[i] == 0 && (i == 0 || p[i - 1] == 0) && (i != 0 || p[1] == 0);
    return out;
}

// Works from Length, which counts bytes, so NULs inside a list do not end it. Trailing NULs are
// stripped, which means the result tells nothing about how the string was terminated;
// Answer::doubled is for that. An ID that was not built has a null Buffer and reads as "".
std::string IdText(const UNICODE_STRING& s) {
    if (s.Buffer == nullptr) return "";
    std::string out;
    for (USHORT i = 0; i < s.Length / 2; ++i) out += s.Buffer[i] == 0 ? '|' : char(s.Buffer[i]);
    while (!out.empty() && out.back() == '|') out.pop_back();
    return out;
}

// Members points into a ring: following Next leads back to the first function. The loop therefore
// tests after the step, since a test before it would end at once. Disabled functions are included,
// and a missing context, root or ring gives an empty vector.
std::vector<PCDCBUS_FUNCTION> TopLevel(PCDCBUS_BUS_CONTEXT c) {
    std::vector<PCDCBUS_FUNCTION> out;
    if (c == nullptr || c->RootFunction == nullptr || c->RootFunction->Members == nullptr) return out;
    PCDCBUS_FUNCTION f = c->RootFunction->Members;
    do {
        out.push_back(f);
        f = f->Next;
    } while (f != c->RootFunction->Members);
    return out;
}

// Finds the nth function, counted from 0, that is enabled and belongs to the interface. The
// decrement stands last in the condition, so functions that fail the earlier tests do not use up
// the count. Enabled(c, 0, 1) passes over the first match, with nth at 1, and returns the second.
// Null means there are too few, which tests use to show that a function is disabled.
PCDCBUS_FUNCTION Enabled(PCDCBUS_BUS_CONTEXT c, unsigned number, int nth = 0) {
    for (PCDCBUS_FUNCTION f : TopLevel(c))
        if (!f->Disabled && f->Interface->InterfaceNumber == number && nth-- == 0) return f;
    return nullptr;
}

// The defaults describe a query that was not answered: a status that is not success, and no
// buffer. A handler that succeeds without a text leaves none true, so status and none have to be
// checked separately.
struct Answer {
    NTSTATUS status = -1;
    std::u16string text;   // the single string or first list entry, NUL-free
    std::string list;      // every entry, "|"-separated
    bool doubled = false;  // ends in two NULs
    bool none = true;      // Information was NULL
};

// One query IRP to a handler, on a thread of its own, for a child of function f.
Answer Query(PCDCBUS_BUS_CONTEXT c, PCDCBUS_FUNCTION f,
             const std::function<NTSTATUS(PVESKUSB_DEVICE_EXTENSION, PIRP)>& handler) {
    // The references captured by the thread, and the child extension it builds, are good for the
    // whole query because JoinThread waits for the thread to end.
    Answer a;
    sim::JoinThread(sim::CreateThread(
        "query",
        [&] {
            auto child = std::make_unique<VESKUSB_DEVICE_EXTENSION>();
            // The handler finds its function through DriverDeviceContext. No child device object
            // exists here, so the device object field gets the started FDO.
            child->DriverDeviceContext = f;
            child->PhysicalDeviceObject = c->Fdo;
            PIRP irp = IoAllocateIrp(1, FALSE);
            // A PnP IRP starts out as not supported, the convention for minor codes that no driver
            // handles. The container ID check below expects exactly this status back.
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            irp->IoStatus.Information = 0;
            a.status = handler(child.get(), irp);
            // As with a real query IRP, the buffer in Information belongs to the receiver, who
            // frees it with ExFreePool. Both copies must be taken before that. Assigning to text
            // stops at the first NUL, so for a list it holds the first entry.
            if (auto p = reinterpret_cast<const WCHAR*>(irp->IoStatus.Information)) {
                a.none = false;
                a.text = p;
                a.list = ListText(p, &a.doubled);
                ExFreePool(const_cast<WCHAR*>(p));
            }
            IoFreeIrp(irp);
        },
        true));
    return a;
}

// The type travels in the lambda's capture because Query passes its handler nothing but the
// extension and the IRP.
Answer QueryId(PCDCBUS_BUS_CONTEXT c, PCDCBUS_FUNCTION f, BUS_QUERY_ID_TYPE type) {
    return Query(c, f, [type](PVESKUSB_DEVICE_EXTENSION x, PIRP irp) { return CDCBUS_ChildQueryId(x, irp, type); });
}
Answer QueryText(PCDCBUS_BUS_CONTEXT c, PCDCBUS_FUNCTION f, DEVICE_TEXT_TYPE type, LCID locale) {
    return Query(c, f, [type, locale](PVESKUSB_DEVICE_EXTENSION x, PIRP irp) {
        return CDCBUS_ChildQueryDeviceText(x, irp, type, locale);
    });
}

// Boots pn48bus with the driver values (of a new driver key: a preset one holds the entries
// instead), plugs the device and runs body on the started FDO's bus
// context (null when there is none); then unplugs and checks that nothing was left.
void OnBus(std::vector<sim::machine::RegValue> values, uint32_t osCode,
           const std::function<std::shared_ptr<sim::usb::DeviceModel>()>& device,
           const std::vector<RegEntry>& preset,
           const std::function<void(PCDCBUS_BUS_CONTEXT, const std::string& path)>& body) {
    // Each call is a simulation with a boot of its own, so registry values and devices do not
    // carry over from one case to the next.
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine(std::move(values), osCode), PN48_BUS_IMAGE_DIR, &error))
            << error;
        // The order matters: the registry store exists after the boot, and the start triggered by
        // the plug reads the entries. Changing them later has no effect until the device is
        // started again.
        if (!preset.empty()) PresetDriverKey(kSerial, preset);
        PDEVICE_OBJECT pdo = sim::usb::Plug(device());
        sim::pnp::WaitIdle();
        // A failed ASSERT in body returns from body alone, so the unplug and the shutdown still
        // happen and the leak check keeps its meaning. The context is valid just for the duration
        // of this call.
        body(buse2e::BusContextOf(pdo), sim::pnp::DevnodePathOf(pdo));
        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// bcdDevice 0 is what appears as Rev_0000 in the hardware IDs and as the value of $REV$ in the
// override templates.
std::shared_ptr<sim::usb::DeviceModel> Handset(uint8_t modemSubClass = 0x02, const char16_t* serial = kSerial) {
    sim::usb::HandsetOptions o;
    o.bcdDevice = 0;
    o.modemSubClass = modemSubClass;
    o.serialNumber = serial;
    return sim::usb::MakeHandset(o);
}

// This is the text form of the GUID in the MDLM descriptor of the handset's interface 4; it has to
// change together with that descriptor.
const char* kGuid = "{a8d0417e-c635-924b-a1f7-58d2c9e0b364}";

// Every function of the handset at OS codes 5 and 12, built at the start and answered.
TEST(BusIdentity, HandsetFunctionIds) {
    // The expected IDs are the same for both OS codes, so a difference that depends on the code
    // would show up here.
    for (uint32_t os : {5u, 12u}) {
        OnBus({}, os, [] { return Handset(); }, {}, [&](PCDCBUS_BUS_CONTEXT c, const std::string& path) {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->ParseStatus, STATUS_SUCCESS) << os;
            EXPECT_EQ(sim::pnp::Find(path)->state, sim::pnp::State::Started) << os;
            std::vector<std::string> devices;
            for (PCDCBUS_FUNCTION f : TopLevel(c)) devices.push_back(IdText(f->DeviceId));
            // Interfaces 1 and 3 have no ID in this list because they are members of the functions
            // 0 and 2 and not top-level functions.
            EXPECT_EQ(devices, (std::vector<std::string>{"USB\\Vid_1f5a&Pid_62b3&Mi_00", "USB\\Vid_1f5a&Pid_62b3&Mi_02",
                                                         "USB\\Vid_1f5a&Pid_62b3&Mi_04",
                                                         "USB\\Vid_1f5a&Pid_62b3&Mi_05"}))
                << os;

            PCDCBUS_FUNCTION obex = Enabled(c, 2);
            ASSERT_NE(obex, nullptr);
            Answer device = QueryId(c, obex, BusQueryDeviceID);
            EXPECT_EQ(device.status, STATUS_SUCCESS);
            EXPECT_EQ(device.list, "USB\\Vid_1f5a&Pid_62b3&Mi_02");
            // A single ID also has to end in two NULs, as a list does, and IdText would not notice
            // if it did not.
            EXPECT_TRUE(device.doubled);
            Answer hardware = QueryId(c, obex, BusQueryHardwareIDs);
            // The order is part of the contract, since Windows prefers a driver that matches an
            // earlier ID. The list runs from the most specific form to the least: with revision
            // before without, interface number before class, and with Os_NT before the same ID
            // without it.
            EXPECT_EQ(hardware.list,
                      "USB\\Vid_1f5a&Pid_62b3&Rev_0000&Mi_02&Os_NT|USB\\Vid_1f5a&Pid_62b3&Rev_0000&Mi_02|"
                      "USB\\Vid_1f5a&Pid_62b3&Mi_02&Os_NT|USB\\Vid_1f5a&Pid_62b3&Mi_02|"
                      "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_0b&Prot_00&Os_NT|"
                      "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_0b&Prot_00|"
                      "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_0b&Os_NT|USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_0b|"
                      "USB\\Vid_1f5a&Pid_62b3&Class_02&Os_NT|USB\\Vid_1f5a&Pid_62b3&Class_02");
            EXPECT_TRUE(hardware.doubled);
            Answer compatible = QueryId(c, obex, BusQueryCompatibleIDs);
            EXPECT_EQ(compatible.list, "USB\\Class_02&SubClass_0b&Prot_00|USB\\Class_02&SubClass_0b|USB\\Class_02");

            PCDCBUS_FUNCTION mdlm = Enabled(c, 4);
            ASSERT_NE(mdlm, nullptr);
            const std::string firstMdlm = std::string("USB\\Vid_1f5a&Pid_62b3&Mi_04&MDLM_") + kGuid + "&Os_NT|";
            // Just the first entry is compared, as a prefix: the form with the GUID has to come
            // before the general IDs. The compatible IDs below are checked in full and show the
            // same precedence.
            EXPECT_EQ(IdText(mdlm->HardwareIds).substr(0, firstMdlm.size()), firstMdlm);
            EXPECT_EQ(IdText(mdlm->CompatibleIds),
                      std::string("USB\\Class_02&SubClass_0a&Prot_00&MDLM_") + kGuid +
                          "|USB\\Class_02&SubClass_0a&MDLM_" + kGuid +
                          "|USB\\Class_02&SubClass_0a&Prot_00|USB\\Class_02&SubClass_0a|USB\\Class_02");
            EXPECT_EQ(IdText(Enabled(c, 5)->CompatibleIds),
                      "USB\\Class_ff&SubClass_00&Prot_00|USB\\Class_ff&SubClass_00|USB\\Class_ff");
            EXPECT_EQ(QueryId(c, obex, BusQueryContainerID).status, STATUS_NOT_SUPPORTED);
        });
    }
}

// The modem as an MCPC TA interface: the TA lists, one child for the interface or one per mode.
TEST(BusIdentity, TaInterfaceIds) {
    // The handset's TA interface offers modes 1 and 3 on link 0. With 0 the function for mode 3
    // exists but is disabled, so the lookup for a second one gives null; with 1 it is enabled.
    for (ULONG perMode : {0u, 1u}) {
        OnBus({fwe2e::Dword("EnableChildPerTAMode", perMode)}, 12, [] { return Handset(CDCBUS_TA_SUBCLASS); }, {},
              [&](PCDCBUS_BUS_CONTEXT c, const std::string&) {
                  ASSERT_NE(c, nullptr);
                  EXPECT_EQ(c->ParseStatus, STATUS_SUCCESS);
                  PCDCBUS_FUNCTION first = Enabled(c, 0), second = Enabled(c, 0, 1);
                  ASSERT_NE(first, nullptr);
                  EXPECT_EQ(IdText(first->DeviceId), "USB\\Vid_1f5a&Pid_62b3&Mi_00&Link_00&Mode_01");
                  // A TA function has shorter lists than an ordinary one: three hardware IDs and
                  // two compatible IDs, with link and mode in each, so that no entry matches the
                  // interface regardless of its mode.
                  EXPECT_EQ(IdText(first->HardwareIds),
                            "USB\\Vid_1f5a&Pid_62b3&Mi_00&Link_00&Mode_01&Os_NT|"
                            "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_88&Prot_01&Link_00&Mode_01&Os_NT|"
                            "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_88&Link_00&Mode_01&Os_NT");
                  EXPECT_EQ(IdText(first->CompatibleIds),
                            "USB\\Class_02&SubClass_88&Prot_01&Link_00&Mode_01|"
                            "USB\\Class_02&SubClass_88&Link_00&Mode_01");
                  if (perMode == 0) {
                      EXPECT_EQ(second, nullptr);
                  } else {
                      ASSERT_NE(second, nullptr);
                      EXPECT_EQ(IdText(second->DeviceId), "USB\\Vid_1f5a&Pid_62b3&Mi_00&Link_00&Mode_03");
                      // The mode is already in the device ID, Mode_03 against Mode_01, so both
                      // children may use the same instance ID. The scenario case with one device
                      // ID for two children shows the other outcome.
                      EXPECT_EQ(QueryId(c, second, BusQueryInstanceID).list, "354812040123456_00")
                          << "the device IDs differ, so the instance IDs need not";
                  }
              });
    }
}

// The instance ID: the parent's with the interface, or with the hash of the descriptors.
TEST(BusIdentity, InstanceIds) {
    struct Case {
        const char* what;
        ULONG policy;
        const char16_t* serial;
        std::string id;  // of interface 2; "#" stands for the hash
    };
    // Policy 1 puts the hash in for an ordinary serial number, while 0 and 3 leave it out, 3 even
    // for DUMMY. Policy 2 uses it for serial numbers that are likely to be shared: DUMMY, or a
    // start of INST_, in upper or lower case. The device without a serial number gets the instance
    // ID 1 and, under policy 2, no hash.
    const std::vector<Case> cases = {
        {"policy 0", 0, kSerial, "354812040123456_02"},
        {"policy 1", 1, kSerial, "354812040123456&Hash_#&Ifc_02"},
        {"policy 2, a serial number", 2, kSerial, "354812040123456_02"},
        {"policy 2, no serial number", 2, u"", "1_02"},
        {"policy 2, DUMMY", 2, u"dummy", "dummy&Hash_#&Ifc_02"},
        {"policy 2, INST_", 2, u"Inst_7", "Inst_7&Hash_#&Ifc_02"},
        {"policy 3", 3, u"DUMMY", "DUMMY_02"},
    };
    for (const Case& c : cases) {
        OnBus({fwe2e::Dword("IdDescriptorHashPolicy", c.policy)}, 12, [&] { return Handset(0x02, c.serial); }, {},
              [&](PCDCBUS_BUS_CONTEXT bus, const std::string&) {
                  ASSERT_NE(bus, nullptr);
                  PCDCBUS_FUNCTION obex = Enabled(bus, 2);
                  ASSERT_NE(obex, nullptr);
                  Answer a = QueryId(bus, obex, BusQueryInstanceID);
                  EXPECT_EQ(a.status, STATUS_SUCCESS) << c.what;
                  // One value serves the hashed rows although their serial numbers differ, because
                  // the descriptors hold the index of the serial string and not its text. A change
                  // to the handset's device or configuration descriptor, bcdDevice included, calls
                  // for a new value here.
                  std::string expected = c.id;
                  // The hash of this handset's device and configuration descriptors.
                  if (auto at = expected.find('#'); at != std::string::npos) expected.replace(at, 1, "9a15");
                  EXPECT_EQ(a.list, expected) << c.what;
              });
    }
}

std::shared_ptr<sim::usb::DeviceModel> HandsetWithoutProduct() {
    // Byte 15 of a device descriptor is iProduct, the index of the product string, and 0 means
    // there is none. The serial number index in byte 16 is untouched.
    auto h = Handset();
    std::vector<uint8_t> d = h->deviceDescriptor();
    d[15] = 0;
    h->SetDeviceDescriptor(d);
    return h;
}

// Locations from the product string, descriptions from the function's string or the registry,
// in two languages.
TEST(BusIdentity, DeviceTexts) {
    // The two entries cover the two steps of the lookup: interface 2 has a text for language
    // 0x0411 itself, interface 5 has just the default. Interface 4 gets no entry, so its query
    // finds nothing.
    const std::vector<RegEntry> descriptions = {
        Sz(Ifc(0, 2) + u"\\Description", u"lang_0411", u"OBEX \u30DD\u30FC\u30C8"),
        Sz(Ifc(0, 5) + u"\\Description", u"default", u"Vendor port"),
    };
    OnBus({}, 12, [] { return Handset(); }, descriptions, [&](PCDCBUS_BUS_CONTEXT c, const std::string&) {
        ASSERT_NE(c, nullptr);
        PCDCBUS_FUNCTION obex = Enabled(c, 2), vendor = Enabled(c, 5);
        ASSERT_NE(obex, nullptr);
        Answer a = QueryText(c, obex, DeviceTextLocationInformation, 0x0409);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.text, u"ZOLK PN48 Handset");
        EXPECT_EQ(QueryText(c, obex, DeviceTextLocationInformation, 0x0411).text, u"ZOLK PN48 \u643A\u5E2F\u96FB\u8A71");
        // For 0x0409 the device's own string answers and the registry is not needed. For 0x0411
        // the handset has no string for this function, and the text comes from the lang_0411
        // value.
        EXPECT_EQ(QueryText(c, obex, DeviceTextDescription, 0x0409).text, u"OBEX");
        a = QueryText(c, obex, DeviceTextDescription, 0x0411);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.text, u"OBEX \u30DD\u30FC\u30C8") << "the handset has no Japanese OBEX string";
        a = QueryText(c, vendor, DeviceTextDescription, 0x0411);
        EXPECT_EQ(a.text, u"Vendor port") << "no lang_0411: the default";
        a = QueryText(c, Enabled(c, 4), DeviceTextDescription, 0x0411);
        // A missing description is not an error: the query succeeds and leaves Information null.
        // The location query without a product string, below, behaves the same way.
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_TRUE(a.none);
    });
    OnBus({}, 12, HandsetWithoutProduct, {}, [&](PCDCBUS_BUS_CONTEXT c, const std::string&) {
        ASSERT_NE(c, nullptr);
        Answer a = QueryText(c, Enabled(c, 2), DeviceTextLocationInformation, 0x0409);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_TRUE(a.none);
    });
}

// The 3 in the device descriptor is the index of the serial string set below. The device needs
// kSerial as its serial number, since ScenarioSettings presets the driver key for that instance.
// There is no product string.
std::shared_ptr<sim::usb::DeviceModel> Custom(const Bytes& configuration) {
    auto model = std::make_shared<sim::usb::DeviceModel>();
    model->SetDeviceDescriptor(sim::usb::DeviceDescriptor(0x0200, 0, 0, 0, 64, sim::usb::Handset::kVendorId,
                                                          sim::usb::Handset::kProductId, 0x0100, 0, 0, 3, 1));
    model->AddConfiguration(configuration);
    model->SetLanguages({0x0409});
    model->SetString(3, kSerial);
    return model;
}

// The scenario's registry settings, one case each.
TEST(BusIdentity, ScenarioSettings) {
    // parse is the status the start has to end with. Rows that expect a failure have a null check,
    // which is all right because the loop returns before it would be called.
    struct Case {
        const char* what;
        std::vector<RegEntry> registry;
        std::function<std::shared_ptr<sim::usb::DeviceModel>()> device;
        ULONG perMode;  // the bus policy "EnableChildPerTAMode"
        NTSTATUS parse;
        std::function<void(PCDCBUS_BUS_CONTEXT)> check;
    };
    auto handset = [] { return Handset(); };
    auto ta = [] { return Handset(CDCBUS_TA_SUBCLASS); };
    const std::vector<Case> cases = {
        {"ID overrides",
         {Sz(Ifc(0, 2), u"HardwareId", u"USB\\VID_1F5A&PID_62B3&MI_02$,"),
          Sz(Ifc(0, 2), u"HardwareIdList", u"USB\\MS_COMP_MTP&Rev_$REV$,X$,$,"),
          Sz(Ifc(0, 2), u"CompatibleIdList", u"USB\\Class_$CLASS$,$,")},
         handset, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // In a template the pair $, ends an entry, and the dollar that closes a token can
             // also open that pair: Class_$CLASS$,$, becomes Class_02 with no comma left. IsMtp
             // follows the hardware ID list that names MS_COMP_MTP; interface 0, which has no
             // override, stays false.
             PCDCBUS_FUNCTION f = Enabled(c, 2);
             EXPECT_EQ(IdText(f->DeviceId), "USB\\VID_1F5A&PID_62B3&MI_02");
             EXPECT_EQ(IdText(f->HardwareIds), "USB\\MS_COMP_MTP&Rev_0000|X");
             EXPECT_EQ(IdText(f->CompatibleIds), "USB\\Class_02");
             EXPECT_TRUE(f->IsMtp);
             EXPECT_FALSE(Enabled(c, 0)->IsMtp);
         }},
        {"an override without its final pair, and a short list",
         {Sz(Ifc(0, 2), u"HardwareIdList", u"A$,B"), Sz(Ifc(0, 5), u"HardwareIdList", u"USB")}, handset, 0,
         STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // The template A$,B stops without a closing pair, yet the stored list must still end
             // in two NULs. The other list, USB, is shorter than the MTP name and merely shares
             // its beginning, which must not count as a match.
             Answer a = QueryId(c, Enabled(c, 2), BusQueryHardwareIDs);
             EXPECT_EQ(a.list, "A|B");
             EXPECT_TRUE(a.doubled) << "the answer ends in two NULs";
             EXPECT_FALSE(Enabled(c, 5)->IsMtp);
             EXPECT_EQ(QueryId(c, Enabled(c, 5), BusQueryHardwareIDs).list, "USB");
         }},
        {"DisableIfc 1 and 2, NoDisplayInUI",
         {Dword(Ifc(0, 5), u"DisableIfc", 1), Dword(Ifc(0, 4), u"DisableIfc", 2),
          Dword(Ifc(0, 4), u"NoDisplayInUI", 7)},
         handset, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // DisableIfc 1 disables the function, while 2 leaves it enabled. NoDisplayInUI is a
             // flag, so 7 counts as true just as 1 would.
             EXPECT_EQ(Enabled(c, 5), nullptr);
             ASSERT_NE(Enabled(c, 4), nullptr);
             EXPECT_TRUE(Enabled(c, 4)->NoDisplayInUI);
             EXPECT_FALSE(Enabled(c, 2)->NoDisplayInUI);
         }},
        {"NoDisplayInUI of a refused type", {Sz(Ifc(0, 4), u"NoDisplayInUI", u"1")}, handset, 0, STATUS_UNSUCCESSFUL,
         nullptr},
        {"a filler interface without DisableIfc, and one with DisableIfc 0",
         {Dword(u"Scenarios", u"Scenario", 0), Dword(u"Scenarios\\scenario_0", u"FakeMissingInterfaces", 1),
          Dword(Ifc(0, 3), u"DisableIfc", 0)},
         [] { return Custom(Configuration({Vendor(0), Vendor(2), Vendor(4)})); }, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // The configuration has the interfaces 0, 2 and 4; fillers for 1 and 3 bring the
             // functions to 5. A filler is disabled unless its DisableIfc is explicitly 0, as it
             // is for 3.
             EXPECT_EQ(TopLevel(c).size(), 5u);
             EXPECT_EQ(Enabled(c, 1), nullptr);
             ASSERT_NE(Enabled(c, 3), nullptr);
             EXPECT_EQ(IdText(Enabled(c, 3)->CompatibleIds),
                       "USB\\Class_46&SubClass_41&Prot_4b|USB\\Class_46&SubClass_41|USB\\Class_46");
         }},
        {"handset control without endpoints with EnableWHCM", {Dword(u"", u"EnableWHCM", 1)},
         [] { return Custom(Configuration({Comm(0, USB_CDC_SUBCLASS_WHCM), Comm(1), Data(2)})); }, 0,
         STATUS_SUCCESS, [](PCDCBUS_BUS_CONTEXT c) { EXPECT_NE(Enabled(c, 0), nullptr); }},
        {"link and mode", {Dword(Ifc(0, 0), u"link", 1), Dword(Ifc(0, 0), u"mode", 7)}, ta, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // The registry values replace the link and mode taken from the descriptors. The mode
             // has to fit in a byte: with 256, in the next row, the interface has no enabled
             // function at all.
             EXPECT_EQ(IdText(Enabled(c, 0)->DeviceId), "USB\\Vid_1f5a&Pid_62b3&Mi_00&Link_01&Mode_07");
         }},
        {"a mode above 255", {Dword(Ifc(0, 0), u"mode", 256)}, ta, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) { EXPECT_EQ(Enabled(c, 0), nullptr); }},
        {"AdditionalIfcs with a value of 256 and a gap",
         {Dword(Ifc(0, 4) + u"\\AdditionalIfcs", u"0000", 256), Dword(Ifc(0, 4) + u"\\AdditionalIfcs", u"0001", 5),
          Dword(Ifc(0, 4) + u"\\AdditionalIfcs", u"0003", 0)},
         handset, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // Normally there are four top-level functions: 0, 2, 4 and 5. The value 256 is no
             // interface number and is skipped, 5 moves under 4, and the reading ends at the
             // missing 0002. The 0 in value 0003 is therefore not used, and interface 0 stays at
             // the top level.
             EXPECT_EQ(TopLevel(c).size(), 3u);
             ASSERT_NE(Enabled(c, 4)->Members, nullptr);
             EXPECT_EQ(Enabled(c, 4)->Members->Interface->InterfaceNumber, 5u);
         }},
        {"EnableChildPerTAMode 1 of the interface over the policy 0",
         {Dword(Ifc(0, 0), u"EnableChildPerTAMode", 1)}, ta, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // The setting of the interface outranks the policy of the bus, here by turning
             // children per mode on and in the next row by turning them off.
             ASSERT_NE(Enabled(c, 0, 1), nullptr);
             EXPECT_EQ(IdText(Enabled(c, 0, 1)->DeviceId), "USB\\Vid_1f5a&Pid_62b3&Mi_00&Link_00&Mode_03");
         }},
        {"EnableChildPerTAMode 0 of the interface over the policy 1",
         {Dword(Ifc(0, 0), u"EnableChildPerTAMode", 0)}, ta, 1, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             ASSERT_NE(Enabled(c, 0), nullptr);
             EXPECT_EQ(Enabled(c, 0, 1), nullptr);
             EXPECT_EQ(IdText(Enabled(c, 0)->DeviceId), "USB\\Vid_1f5a&Pid_62b3&Mi_00&Link_00&Mode_01");
         }},
        {"DisableIfc 2 skips the interface's EnableChildPerTAMode",
         {Dword(Ifc(0, 0), u"DisableIfc", 2), Dword(Ifc(0, 0), u"EnableChildPerTAMode", 1)}, ta, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) { EXPECT_EQ(Enabled(c, 0, 1), nullptr); }},
        {"one device ID for two TA children", {Sz(Ifc(0, 0), u"HardwareId", u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,")}, ta,
         1, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // The override has no link or mode token, so both children get the same device ID.
             // Two siblings must not share both device ID and instance ID, so the second child's
             // instance ID gets its link and mode appended; the first keeps the short form.
             PCDCBUS_FUNCTION first = Enabled(c, 0), second = Enabled(c, 0, 1);
             ASSERT_NE(second, nullptr) << TreeText(c->RootFunction);
             EXPECT_EQ(IdText(first->DeviceId), IdText(second->DeviceId));
             EXPECT_EQ(QueryId(c, first, BusQueryInstanceID).list, "354812040123456_00");
             EXPECT_EQ(QueryId(c, second, BusQueryInstanceID).list, "354812040123456_00_L00_M03");
         }},
        {"an MDLM descriptor of bLength 20 at the configuration's end", {},
         [] {
             // The 18 payload bytes and the two header bytes make 20, while an MDLM descriptor
             // with its 16-byte GUID needs 21. Because it is the last descriptor, the missing byte
             // would lie beyond the configuration.
             Bytes mdlm = {USB_CDC_MDLM_SUBTYPE, 0x00, 0x01};
             mdlm.resize(18, 0xAB);
             return Custom(Configuration({Comm(0, USB_CDC_SUBCLASS_MDLM), sim::usb::RawDescriptor(CS_INTERFACE, mdlm)}));
         },
         0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) {
             // With no complete GUID the ID is still built, but nothing follows MDLM_. The 48
             // characters are the first ID with its bar, 40, and the first 8 of the next one,
             // which shows that the list goes on.
             EXPECT_EQ(IdText(Enabled(c, 0)->HardwareIds).substr(0, 48),
                       "USB\\Vid_1f5a&Pid_62b3&Mi_00&MDLM_&Os_NT|USB\\Vid_");
         }},
        {"an unknown token", {Sz(Ifc(0, 5), u"CompatibleIdList", u"USB\\$Class$,")}, handset, 0, STATUS_UNSUCCESSFUL,
         nullptr},
        {"$GUID where there are eight tokens", {Sz(Ifc(0, 5), u"CompatibleIdList", u"$GUID$,")}, handset, 0,
         STATUS_UNSUCCESSFUL, nullptr},
        {"an empty template", {Sz(Ifc(0, 5), u"HardwareId", u"")}, handset, 0, STATUS_SUCCESS,
         [](PCDCBUS_BUS_CONTEXT c) { EXPECT_EQ(Enabled(c, 5), nullptr); }},
        {"scenario 15 needs the virtual devices", {Dword(u"Scenarios", u"Scenario", 15)}, handset, 0,
         STATUS_NOT_IMPLEMENTED, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<RegEntry> registry = c.registry;
        // The policy has to be written here, into the preset key, because a preset key holds the
        // entries in place of OnBus's driver values. It also keeps the list from being empty, so
        // rows without settings use the preset key too.
        registry.push_back(Dword(u"", u"EnableChildPerTAMode", c.perMode));
        OnBus({}, 12, c.device, registry,
              [&](PCDCBUS_BUS_CONTEXT bus, const std::string& path) {
                  auto node = sim::pnp::Find(path);
                  ASSERT_TRUE(node.has_value()) << c.what;
                  // Failures come from templates that cannot be expanded, such as $Class$ where
                  // the token is spelled $CLASS$, from a value of the wrong type, or from an
                  // unavailable scenario. The error has to reach the PnP manager as the status of
                  // the start.
                  if (c.parse != STATUS_SUCCESS) {
                      EXPECT_EQ(node->state, sim::pnp::State::Failed) << c.what;
                      // Zero is success, so if no start was logged the comparison with the
                      // expected error fails.
                      NTSTATUS start = 0;
                      for (const auto& r : sim::pnp::IrpLog())
                          if (r.instancePath == path && r.minor == IRP_MN_START_DEVICE) start = r.status;
                      EXPECT_EQ(start, c.parse) << c.what;
                      return;
                  }
                  ASSERT_NE(bus, nullptr) << c.what;
                  EXPECT_EQ(bus->ParseStatus, STATUS_SUCCESS) << c.what;
                  // The expectations inside check do not name their row; the trace adds it to
                  // their messages.
                  SCOPED_TRACE(c.what);
                  c.check(bus);
              });
    }
}

// A start whose identity build failed (kept started by "TestMode" 1) is followed by a start that
// parses and builds again: it succeeds once the registry is mended, and fails while it is not.
TEST(BusIdentity, RebuildAfterAFailedBuild) {
    // Both passes begin with the same failed build. TestMode 1 keeps the device started in spite
    // of it, so there is a context whose ParseStatus can be read and a device that can be started
    // again.
    for (bool mend : {true, false}) {
        OnBus({}, 12, [] { return Handset(); },
              {Dword(u"", u"TestMode", 1), Sz(Ifc(0, 5), u"CompatibleIdList", u"$Nope$,")}, [&](PCDCBUS_BUS_CONTEXT c, const std::string& path) {
                  ASSERT_NE(c, nullptr);
                  EXPECT_EQ(c->ParseStatus, STATUS_UNSUCCESSFUL);
                  if (mend) sim::reg::DeleteValue(kClassKey + u"\\" + Ifc(0, 5), u"CompatibleIdList");
                  // With TestMode back at 0 a failing build fails the start again. Without this
                  // the pass that leaves the registry unmended could not tell a failed rebuild
                  // from a tolerated one.
                  sim::reg::SetDword(kClassKey, u"TestMode", 0);
                  NTSTATUS rebalance = -1;
                  // The rebalance stops and restarts the device; the join makes sure that it is
                  // over before its result is read.
                  sim::JoinThread(sim::CreateThread("app", [&] { rebalance = sim::pnp::Rebalance(path); }, true));
                  if (mend) {
                      EXPECT_EQ(rebalance, STATUS_SUCCESS);
                      // The context is the same one as before, so this shows that the second start
                      // replaced the stored failure and built the IDs anew. In the other branch
                      // the context is not touched, since a failed start takes the FDO away.
                      EXPECT_EQ(c->ParseStatus, STATUS_SUCCESS);
                      EXPECT_EQ(IdText(Enabled(c, 5)->CompatibleIds),
                                "USB\\Class_ff&SubClass_00&Prot_00|USB\\Class_ff&SubClass_00|USB\\Class_ff");
                  } else {
                      EXPECT_NE(rebalance, STATUS_SUCCESS);
                      EXPECT_EQ(sim::pnp::Find(path)->state, sim::pnp::State::Failed);
                  }
              });
    }
}

}  // namespace
