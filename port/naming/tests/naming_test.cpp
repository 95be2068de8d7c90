// The port's names on the framework's device-test machine: the descriptor's device interfaces
// with the mobile-broadband list only where that mode exists, the links teardown deletes, the
// COM name's rules, the status of bad values and pool failures during the naming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/context/tests/port_context_fixture.h"
#include "port/naming/naming_parts.h"
#include "kernel/io_text.h"
#include "serial.h"

namespace {

const GUID* const kMbnPointers[] = {&devtest::kGuidB};
const VESKUSB_GUID_LIST kMbnList = {1, kMbnPointers};
// MbnGuids points to a pointer to the list, so the descriptor needs this extra constant to point
// at.
const PCVESKUSB_GUID_LIST kMbnListPointer = &kMbnList;
const VESKUSB_INTERFACE_GUIDS kWithMbn = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &porttest::kGuidList, &kMbnListPointer,
                                          VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

// Collects the enabled interfaces in the order the simulator reports them. It returns the
// addresses of the known GUID constants, so two results can be compared by pointer; interfaces of
// other classes are left out.
std::vector<const GUID*> Enabled() {
    std::vector<const GUID*> out;
    for (const auto& i : sim::io::DeviceInterfaces(nullptr, true)) {
        for (const GUID* g : {&devtest::kGuidA, &devtest::kGuidB, &devtest::kGuidC})
            if (IsEqualGUID(i.classGuid, *g)) out.push_back(g);
    }
    return out;
}

// Each case changes one condition of the first: OS code 11 or a UsePortForMBN of 0 is enough to
// keep kGuidB away.
TEST(PortNaming, MobileBroadbandInterfacesOnlyFromOsCode12WithUsePortForMbn) {
    struct Case {
        ULONG osCode;
        ULONG usePortForMbn;
        std::vector<const GUID*> enabled;
    };
    // The vectors are compared in order, so kGuidB comes last: the mobile-broadband list follows
    // the plain one.
    const Case cases[] = {
        {12, 1, {&devtest::kGuidA, &devtest::kGuidC, &devtest::kGuidB}},
        {11, 1, {&devtest::kGuidA, &devtest::kGuidC}},
        {12, 0, {&devtest::kGuidA, &devtest::kGuidC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("OS code " + std::to_string(c.osCode) + ", UsePortForMBN " + std::to_string(c.usePortForMbn));
        // afterTeardown starts with an entry, so the final check for an empty list fails if the
        // body stops before teardown.
        std::vector<const GUID*> enabled, afterTeardown{&devtest::kGuidA};
        auto result = porttest::OnPortMachine(c.osCode, [&](devtest::Machine& m) {
            // The descriptor must be in place before Add, because the interfaces are registered
            // from it while the device is created.
            m.descriptor.InterfaceGuids = &kWithMbn;
            PDEVICE_OBJECT pdo = devtest::CreatePdo();
            devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
            devtest::SetDword(pdo, u"UsePortForMBN", c.usePortForMbn);
            ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
            enabled = Enabled();
            EXPECT_EQ(VESKMODEM_FreePortContext(m.DeviceOn(pdo)), STATUS_SUCCESS);
            afterTeardown = Enabled();
        });
        EXPECT_RUN_OK(result);
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_TRUE(afterTeardown.empty());
    }
}

// Teardown has to remove the template link and the extra link, then accept a second call on the
// same device.
TEST(PortNaming, DeleteSymbolicLinksDeletesBothLinksOnce) {
    auto result = porttest::OnPortMachine(6, [](devtest::Machine& m) {
        PDEVICE_OBJECT pdo = devtest::CreatePdo();
        // Without COM-port naming the port keeps its template link, so the link counts below are
        // predictable.
        devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT device = m.DeviceOn(pdo);
        PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
        // Creation leaves ExtraLinkName unset here, so the test fills the name and creates its
        // link by hand, the state that teardown must undo.
        ASSERT_EQ(VESKUSB_AllocateUnicodeString(&extension->ExtraLinkName, u"\\DosDevices\\COM9", 0), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&extension->ExtraLinkName, &extension->DeviceName), STATUS_SUCCESS);
        // One is the template link, the other is COM9.
        EXPECT_EQ(devtest::PlainLinks().size(), 2u);

        EXPECT_EQ(VESKMODEM_DeleteSymbolicLinks(device), STATUS_SUCCESS);
        EXPECT_TRUE(devtest::PlainLinks().empty());
        EXPECT_EQ(extension->LinkName.Buffer, nullptr);
        EXPECT_EQ(extension->ExtraLinkName.Buffer, nullptr);
        EXPECT_EQ(VESKMODEM_DeleteSymbolicLinks(device), STATUS_SUCCESS) << "nothing left to delete";
        EXPECT_EQ(VESKMODEM_DeleteSymbolicLinks(nullptr), STATUS_INVALID_PARAMETER);
    });
    EXPECT_RUN_OK(result);
}

const std::u16string kSerialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Writes to the device key, where VESKMODEM_ReadComName looks for "PortName" and "Identifier".
void SetDeviceString(PDEVICE_OBJECT pdo, const std::u16string& name, const std::u16string& text) {
    sim::reg::SetString(sim::devnode::DeviceKeyPath(*sim::devnode::Find(pdo)), name, text);
}

size_t EnabledComPortInterfaces() { return sim::io::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, true).size(); }

TEST(PortNaming, ComNameRulesAndPortsTexts) {
    EXPECT_TRUE(VESKMODEM_IsAcceptableComName(u"COM7"));
    // 255 characters is the longest name accepted; the next line checks that one more is refused.
    EXPECT_TRUE(VESKMODEM_IsAcceptableComName(std::u16string(255, u'C').c_str()));
    EXPECT_FALSE(VESKMODEM_IsAcceptableComName(std::u16string(256, u'C').c_str()));
    // The list covers the empty name and each of the three forbidden characters, at the start, in
    // the middle and at the end.
    for (const char16_t* bad : {u"", u"..\\COM1", u"COM/1", u"C:", u"\\"}) EXPECT_FALSE(VESKMODEM_IsAcceptableComName(bad));
    EXPECT_FALSE(VESKMODEM_IsAcceptableComName(nullptr));

    // Goes through the parity constants in table order, so a swapped or missing letter changes the
    // string.
    const std::u16string letters = {VESKMODEM_ParityLetter(NO_PARITY), VESKMODEM_ParityLetter(ODD_PARITY),
                                    VESKMODEM_ParityLetter(EVEN_PARITY), VESKMODEM_ParityLetter(MARK_PARITY),
                                    VESKMODEM_ParityLetter(SPACE_PARITY)};
    EXPECT_EQ(letters, u"NOEMS");
    EXPECT_EQ(std::u16string(VESKMODEM_StopBitsText(STOP_BIT_1)), u"1");
    EXPECT_EQ(std::u16string(VESKMODEM_StopBitsText(STOP_BITS_1_5)), u"1.5");
    EXPECT_EQ(std::u16string(VESKMODEM_StopBitsText(STOP_BITS_2)), u"2");
    EXPECT_EQ(std::u16string(VESKMODEM_StopBitsText(7)), u"1") << "any other value";
}

// A port made without naming, then named directly: the status tells a bad value apart, and
// the interface and the value are each taken down once.
TEST(PortNaming, BadComNamesGiveTheirStatusAndNamesGoOnce) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::u16string, std::u16string>> values;
        // When set, "PortName" is stored as a DWORD, so the value exists but is no string.
        bool dwordName;
        NTSTATUS status;
        const char16_t* data;   // the SERIALCOMM data; null: the device's own name
    };
    // A refused value alone gives STATUS_OBJECT_NAME_INVALID, while a missing one is no error. In
    // the last case the valid "Identifier" makes up for the refused "PortName", so the result is
    // success with COM9.
    const Case cases[] = {
        {"valid", {{u"PortName", u"COM7"}}, false, STATUS_SUCCESS, u"COM7"},
        {"missing", {}, false, STATUS_SUCCESS, nullptr},
        {"path", {{u"PortName", u"\\??\\C:"}}, false, STATUS_OBJECT_NAME_INVALID, nullptr},
        {"invalid Identifier", {{u"Identifier", u"A/B"}}, false, STATUS_OBJECT_NAME_INVALID, nullptr},
        {"not a string", {}, true, STATUS_OBJECT_NAME_INVALID, nullptr},
        {"invalid PortName, valid Identifier", {{u"PortName", u"COM:"}, {u"Identifier", u"COM9"}}, false, STATUS_SUCCESS,
         u"COM9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = porttest::OnPortMachine(6, [&](devtest::Machine& m) {
            PDEVICE_OBJECT pdo = devtest::CreatePdo();
            // Add then creates the port without naming it, so the direct call to
            // VESKMODEM_RegisterComPort below is the first naming and its status can be checked.
            devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
            for (const auto& [name, text] : c.values) SetDeviceString(pdo, name, text);
            if (c.dwordName)
                sim::reg::SetDword(sim::devnode::DeviceKeyPath(*sim::devnode::Find(pdo)), u"PortName", 7);
            ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
            PDEVICE_OBJECT device = m.DeviceOn(pdo);
            PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(device);
            // The setting was needed only for Add. Left on, it would make
            // VESKMODEM_DeleteSerialCommEntry return before it deletes the value.
            port->DisableCommPortRegistration = 0;

            // Read before the naming, which replaces LinkName when a COM name is accepted. Its
            // last component is what SERIALCOMM must hold when none is.
            const std::u16string templateLink = sim::io::FromCounted(&VESKUSB_GetExtension(device)->LinkName);
            const std::u16string own = templateLink.substr(templateLink.rfind(u'\\') + 1);
            EXPECT_EQ(VESKMODEM_RegisterComPort(device), c.status);
            const std::u16string deviceName = sim::io::FromCounted(&VESKUSB_GetExtension(device)->DeviceName);
            // OS code 6 lies in the range 4 to 12, so the value is named by the whole DeviceName
            // and not by its last component.
            auto v = sim::reg::GetValue(kSerialComm, deviceName);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(v->data, sim::reg::StringBytes(c.data != nullptr ? std::u16string(c.data) : own));
            // A bad or missing COM name does not stop the interface from being enabled.
            EXPECT_EQ(EnabledComPortInterfaces(), 1u);
            auto links = devtest::PlainLinks();
            ASSERT_EQ(links.size(), 1u) << "a COM link replaces the template link";
            EXPECT_EQ(links[0].name, u"\\DosDevices\\" + (c.data != nullptr ? std::u16string(c.data) : own));

            EXPECT_EQ(VESKMODEM_DeleteSerialCommEntry(device), STATUS_SUCCESS);
            EXPECT_EQ(EnabledComPortInterfaces(), 0u);
            EXPECT_EQ(VESKUSB_GetExtension(device)->PortInterfaceLink.Buffer, nullptr);
            EXPECT_EQ(VESKMODEM_DisablePortInterface(port), STATUS_SUCCESS) << "nothing left to disable";
            // The interface part has nothing left to do and succeeds, so this status comes from
            // the registry deletion.
            EXPECT_EQ(VESKMODEM_DeleteSerialCommEntry(device), STATUS_OBJECT_NAME_NOT_FOUND) << "the value went once";
        });
        EXPECT_RUN_OK(result);
    }
    // The null checks come before any use of the device, so no port is needed here.
    auto result = porttest::OnPortMachine(6, [](devtest::Machine&) {
        EXPECT_EQ(VESKMODEM_RegisterComPort(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(VESKMODEM_DeleteSerialCommEntry(nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(VESKMODEM_DisablePortInterface(nullptr), STATUS_INVALID_PARAMETER);
    });
    EXPECT_RUN_OK(result);
}

// A pool failure at any allocation of the naming: creation still succeeds with the SERIALCOMM
// value written, and deleting the device leaves no name, value or block.
TEST(PortNaming, PoolFailureDuringNamingStillCreatesThePort) {
    // Creates and removes one port. A failAt of 0 lets every allocation succeed, and naming
    // chooses whether the COM-port naming runs. The creation status and the number of allocations
    // made by VESKMODEM_CreatePortContext go back through the pointers.
    auto run = [](uint64_t failAt, bool naming, NTSTATUS* status, uint64_t* allocations) {
        auto result = porttest::OnPortMachine(6, [&](devtest::Machine& m) {
            PDEVICE_OBJECT pdo = devtest::CreatePdo();
            if (!naming) devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
            devtest::SetDword(pdo, u"OverrideDefaultPortSettings", 1);
            SetDeviceString(pdo, u"PortName", u"COM7");
            // The hook wraps context creation alone, so allocations made before or after it do not
            // enter the count.
            porttest::added = [&](PDEVICE_OBJECT device) {
                uint64_t base = sim::AllocationCount();
                if (failAt != 0) sim::FailAllocationNumber(failAt);
                NTSTATUS s = VESKMODEM_CreatePortContext(device);
                // Cleared at once, so a failure that was not used up cannot hit the rest of Add or
                // the removal.
                sim::ClearAllocationFailures();
                *allocations = sim::AllocationCount() - base;
                return s;
            };
            *status = m.Add(pdo);
            // A name that could not be built keeps the template's: the value is always written.
            if (naming) {
                // Even without a COM name the value is there, with the template link's last
                // component as its data.
                EXPECT_EQ(sim::reg::ValueNames(kSerialComm).size(), 1u);
            }
            // What the removal hook and the framework's deletion do.
            if (PDEVICE_OBJECT device = m.DeviceOn(pdo)) {
                (void)VESKMODEM_DeleteSerialCommEntry(device);
                (void)VESKUSB_DeleteDevice(device);
            }
            // These checks hold for each run, with or without a failure: removal must leave
            // nothing behind even when the naming was only half done.
            EXPECT_TRUE(sim::reg::ValueNames(kSerialComm).empty());
            EXPECT_TRUE(devtest::PlainLinks().empty());
            EXPECT_EQ(EnabledComPortInterfaces(), 0u);
        });
        EXPECT_RUN_OK(result);
    };
    NTSTATUS status = STATUS_PENDING;
    uint64_t unnamed = 0, named = 0;
    // Two clean runs measure the range to test. With counts of 20 and 26, for example, the loop
    // would fail allocations 21 to 26 in turn, the ones that the naming adds.
    run(0, false, &status, &unnamed);
    run(0, true, &status, &named);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_GT(named, unnamed) << "the naming allocates";
    for (uint64_t n = unnamed + 1; n <= named; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Needed only as an argument here; the count of a failing run is not checked.
        uint64_t allocations = 0;
        run(n, true, &status, &allocations);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // Stops at the first bad allocation number, so one fault is not reported again for each
        // later one.
        if (HasFailure()) break;
    }
}

}  // namespace
