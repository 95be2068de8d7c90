// pn48bus on the simulated machine: loaded by the PnP manager for the handset, its FDO added
// and started, the requests it passes down, its start rules, and nothing left after removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/bus_machine.h"

#include "kernel/app_file.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "pnp/pnp_sim.h"
#include "usb/usb_sim.h"

namespace {

// The enabled interfaces found on the handset's PDO under these three classes are added up, and
// the first test expects 3 in all. Interfaces of other classes don't enter that sum.
constexpr GUID kInterfaceClasses[] = {
    {0x61F3A9D4, 0x8E2B, 0x4C57, {0xB0, 0x9D, 0x2E, 0x8C, 0x47, 0xD1, 0xA0, 0x65}},
    {0xA94D2E61, 0x7B05, 0x4c38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}},
    {0x0B9E5D36, 0xA71C, 0x4F28, {0x8D, 0x53, 0xF4, 0xA6, 0x0C, 0x2E, 0x97, 0xB1}},
};

// The DOS-device link of the bus FDO's named device object, or empty.
std::string BusLink() {
    // Device interface links are skipped because they can point to the same device object. The
    // target is compared as a prefix, so characters after "pn48b" are accepted, and the first
    // match wins.
    for (const auto& l : sim::io::SymbolicLinks())
        if (!l.deviceInterface && l.target.find(u"\\Device\\pn48b") == 0) {
            // The last path component becomes the Win32 name: a link ending in \X gives \\.\X. A
            // name without a backslash is kept whole, since npos + 1 is 0.
            std::string name(l.name.begin(), l.name.end());
            return "\\\\.\\" + name.substr(name.rfind('\\') + 1);
        }
    return "";
}

// An IOCTL IRP sent to the top of the device's stack; *info receives IoStatus.Information.
NTSTATUS SendIoctl(PDEVICE_OBJECT pdo, UCHAR major, ULONG code, PVOID argument, ULONG_PTR* info) {
    // The IRP enters at the top of the stack, so the bus FDO sees it before the hub does, and it
    // needs as many stack locations as that top device asks for.
    PDEVICE_OBJECT top = sim::io::TopOfStack(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Information = 0x5A5A;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    // Parameters is a union. Argument1 shares its place with OutputBufferLength, not with
    // IoControlCode, so setting both leaves the code intact.
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.Others.Argument1 = argument;
    NTSTATUS status = sim::io::SendIrpSync(top, irp);
    *info = irp->IoStatus.Information;
    // The IRP was allocated here and is freed here, so Information has to be copied out before
    // this call.
    IoFreeIrp(irp);
    return status;
}

// Each UTF-16 unit is cut down to one char, which gives the right text for ASCII only.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(BusDriver, DefaultMachineStartsTheHandsetAndRemovesIt) {
    std::string parentId, serial = "354812040123456";
    ULONG testMode = 0;
    NTSTATUS parseStatus = 0, create = 0, deviceControl = 0, portStatus = 0, unknownInternal = 0;
    ULONG portBits = 0;
    ULONG_PTR controlInfo = 0, info = 0;
    // The four counts taken after removal start at 1, so a body that stops early at an ASSERT
    // can't look like a complete removal.
    size_t enabledInterfaces = 0, linksAfter = 1, irpsLeft = 1, handlesLeft = 1, interfacesAfter = 1;
    sim::pnp::State state = sim::pnp::State::Enumerated;
    bool bound = false;
    std::string timeoutText;

    // A failed ASSERT returns from the lambda it stands in and not from the test, so the checks
    // after Run still execute on whatever was gathered by then.
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine = sim::machine::LoadMachineFile(PN48_DEFAULT_MACHINE);
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_IMAGE_ROOT, &error)) << error;
        PDEVICE_OBJECT pdo = sim::machine::DevicePdo("handset");
        ASSERT_NE(pdo, nullptr);
        auto node = sim::pnp::Find(sim::pnp::DevnodePathOf(pdo));
        ASSERT_TRUE(node.has_value());
        // The state is copied while the handset is still plugged; the unplug further down ends it.
        state = node->state;
        EXPECT_EQ(node->service, "pn48bus");
        // The cast of the extension holds only while the bus FDO is the topmost device of this
        // stack.
        PDEVICE_OBJECT fdo = sim::io::TopOfStack(pdo);
        auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(fdo->DeviceExtension);
        // Three things must hold together: a bound class driver, its function context, and a
        // configuration selected on the PDO itself.
        bound = extension->BoundClassDriver != nullptr && extension->FunctionContext != nullptr &&
                sim::usb::SelectedConfiguration(pdo).has_value();
        // A missing message becomes an empty string and fails the comparison below, which includes
        // the trailing line break stored in the table.
        timeoutText = sim::io::MessageText(fdo->DriverObject, 0xC0100002UL).value_or("");
        // The parentId check is the one that shows a missing context: the string stays empty,
        // while testMode and parseStatus keep 0, the value their checks expect.
        if (PCDCBUS_BUS_CONTEXT context = buse2e::BusContextOf(pdo)) {
            parentId = context->ParentInstanceId != nullptr ? Narrow(context->ParentInstanceId) : "";
            testMode = context->TestMode;
            parseStatus = context->ParseStatus;
        }
        // The comparison with pdo keeps interfaces of other devices on the default machine out of
        // the count.
        for (const GUID& g : kInterfaceClasses)
            for (const auto& i : sim::io::DeviceInterfaces(&g, true))
                if (i.pdo == pdo) ++enabledInterfaces;

        // The thread is joined at once, so the locals it captures by reference outlive it and its
        // results are set before the counts below are taken.
        sim::JoinThread(sim::CreateThread(
            "app",
            [&] {
                std::string link = BusLink();
                ASSERT_FALSE(link.empty());
                sim::app::Handle h = sim::app::kInvalidHandle;
                create = sim::app::CreateFile(link, &h);
                // The test expects the open to be refused; should it succeed, closing the handle
                // keeps it from also showing up in handlesLeft.
                if (NT_SUCCESS(create)) (void)sim::app::CloseHandle(h);
                deviceControl = SendIoctl(pdo, IRP_MJ_DEVICE_CONTROL, 0x220448, nullptr, &controlInfo);
                // The port status comes back through Argument1, not through Information. portBits
                // starts at 0, so the enabled and connected bits can only have arrived through
                // that pointer.
                portStatus = SendIoctl(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                       &portBits, &info);
                unknownInternal = SendIoctl(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0x22FFF3, nullptr, &info);
                // The unplug comes last on this thread because the requests above need the device
                // stack in place.
                EXPECT_TRUE(sim::machine::UnplugDevice("handset", &error)) << error;
            },
            true));
        // These counts are taken between the unplug and Shutdown, so they show what the removal
        // itself released and not what the teardown of the machine would have cleared.
        linksAfter = BusLink().empty() ? 0 : 1;
        // Neither the class list nor the handset's PDO narrows this count.
        interfacesAfter = sim::io::DeviceInterfaces(nullptr, true).size();
        irpsLeft = sim::io::OutstandingIrps();
        handlesLeft = sim::app::OpenHandles().size();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);

    EXPECT_EQ(state, sim::pnp::State::Started);
    EXPECT_TRUE(bound) << "configuration selected, the generic class driver bound";
    EXPECT_EQ(timeoutText, "I/O timeout detected.\r\n") << "the image's message table";
    EXPECT_EQ(parentId, serial) << "the instance ID the hub gave";
    EXPECT_EQ(testMode, 0u);
    EXPECT_EQ(parseStatus, STATUS_SUCCESS) << "functions and identities built";
    EXPECT_EQ(enabledInterfaces, 3u);
    // The link was found before the open, so this status is a refusal of the open and not the
    // result of a missing name.
    EXPECT_EQ(create, STATUS_INVALID_PARAMETER);
    // The hub answers what the bus passed down untouched.
    EXPECT_EQ(deviceControl, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(portStatus, STATUS_SUCCESS);
    EXPECT_EQ(portBits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(unknownInternal, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(linksAfter, 0u);
    EXPECT_EQ(interfacesAfter, 0u);
    EXPECT_EQ(irpsLeft, 0u);
    EXPECT_EQ(handlesLeft, 0u);
}

// The start of a freshly added FDO: the status it gives the PnP manager once the handset's
// functions and identities are built, with or without "TestMode".
TEST(BusDriver, StartBuildsTheFunctionsAndIdentities) {
    struct Case {
        const char* what;
        uint32_t osCode;
        std::vector<sim::machine::RegValue> values;
        NTSTATUS start;
        sim::pnp::State state;
    };
    // All the cases expect the same outcome: the value of "TestMode", or its absence, must not
    // change the result of the start.
    const std::vector<Case> cases = {
        {"TestMode 1", 12, {fwe2e::Dword("TestMode", 1)}, STATUS_SUCCESS, sim::pnp::State::Started},
        {"TestMode 0", 12, {fwe2e::Dword("TestMode", 0)}, STATUS_SUCCESS, sim::pnp::State::Started},
        {"no TestMode", 6, {}, STATUS_SUCCESS, sim::pnp::State::Started},
    };
    for (const Case& c : cases) {
        NTSTATUS start = 0;
        // No case expects Enumerated, so a handset that was not found or not started fails the
        // state check even though start begins at 0, which is STATUS_SUCCESS.
        sim::pnp::State state = sim::pnp::State::Enumerated;
        std::string problem;
        sim::RunResult result = sim::Run(sim::Options{}, [&] {
            std::string error;
            ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine(c.values, c.osCode), PN48_BUS_IMAGE_DIR, &error)) << error;
            PDEVICE_OBJECT pdo = sim::usb::Plug(std::make_shared<sim::usb::Handset>());
            // The devnode and the IRP log are read only after the PnP work set off by the plug has
            // settled.
            sim::pnp::WaitIdle();
            std::string path = sim::pnp::DevnodePathOf(pdo);
            if (auto node = sim::pnp::Find(path)) {
                state = node->state;
                problem = node->problem;
            }
            // The path and minor code pick out this device's start requests; with more than one,
            // the status of the last is kept.
            for (const auto& r : sim::pnp::IrpLog())
                if (r.instancePath == path && r.minor == IRP_MN_START_DEVICE) start = r.status;
            sim::usb::Unplug(pdo);
            sim::pnp::WaitIdle();
            sim::machine::Shutdown();
        });
        EXPECT_TRUE(result.ok()) << c.what << ": " << result.report.Format()
                                 << (result.leaks.empty() ? "" : result.leaks[0]);
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(state, c.state) << c.what << ": " << problem;
    }
}

// A rebalance stops and starts the FDO again: the policies are read anew, "TestMode" is kept
// when its value is gone, the others fall to 0.
TEST(BusDriver, SecondStartRereadsThePolicies) {
    // The order of the fields must match the braced list in snapshot, which fills them by
    // position.
    struct Seen {
        ULONG testMode, hash, multiple, cr7900, perTa, cr9111;
    } first{}, second{};
    // A negative NTSTATUS is a failure, so the check fails if the thread never stores a result.
    NTSTATUS rebalance = -1;
    sim::pnp::State state = sim::pnp::State::Enumerated;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine({fwe2e::Dword("TestMode", 1),
                                                            fwe2e::Dword("IdDescriptorHashPolicy", 2),
                                                            fwe2e::Dword("DisableCR7900", 1)}),
                                       PN48_BUS_IMAGE_DIR, &error))
            << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(std::make_shared<sim::usb::Handset>());
        sim::pnp::WaitIdle();
        // The context is looked up anew on each call, so no pointer to it is held across the stop
        // and start.
        auto snapshot = [&](Seen* s) {
            PCDCBUS_BUS_CONTEXT c = buse2e::BusContextOf(pdo);
            ASSERT_NE(c, nullptr);
            *s = {c->TestMode, c->IdDescriptorHashPolicy, c->MultipleInstancePolicy, c->DisableCR7900,
                  c->EnableChildPerTAMode, c->EnableCR9111};
        };
        snapshot(&first);
        std::string path = sim::pnp::DevnodePathOf(pdo);
        // The string is copied because the node returned by Find is a temporary that ends with
        // this statement.
        const std::string driverKey = sim::pnp::Find(path)->driverKey;
        std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" +
                             std::u16string(driverKey.begin(), driverKey.end());
        // The two deletions have different outcomes: "TestMode" stays 1, while the hash policy
        // goes from 2 to 0. "DisableCR7900" isn't touched and must still read 1.
        sim::reg::DeleteValue(key, u"TestMode");
        sim::reg::DeleteValue(key, u"IdDescriptorHashPolicy");
        sim::reg::SetDword(key, u"MultipleInstancePolicy", 1);
        sim::reg::SetDword(key, u"EnableChildPerTAMode", 1);
        // A two-byte REG_BINARY is taken as a little-endian number: 34 12 must come out as 0x1234
        // with the upper bytes zero.
        sim::reg::SetValue(key, u"EnableCR9111", REG_BINARY, {0x34, 0x12});
        sim::JoinThread(sim::CreateThread("app", [&] { rebalance = sim::pnp::Rebalance(path); }, true));
        snapshot(&second);
        state = sim::pnp::Find(path)->state;
        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    EXPECT_EQ(rebalance, STATUS_SUCCESS);
    EXPECT_EQ(state, sim::pnp::State::Started);
    EXPECT_EQ(first.testMode, 1u);
    EXPECT_EQ(first.hash, 2u);
    EXPECT_EQ(first.cr7900, 1u);
    EXPECT_EQ(second.testMode, 1u) << "kept when deleted";
    EXPECT_EQ(second.hash, 0u);
    EXPECT_EQ(second.multiple, 1u);
    EXPECT_EQ(second.cr7900, 1u);
    EXPECT_EQ(second.perTa, 1u);
    EXPECT_EQ(second.cr9111, 0x1234u);
}

}  // namespace
