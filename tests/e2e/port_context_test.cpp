// The port context as the PnP manager makes it: pn48tpc (whose DeviceAdded and DeviceDeleted
// hooks are the port context's creation and teardown) is added for a virtual vendor device on
// machines whose driver keys hold the port parameters; the context's fields, the extension's,
// the names and the hub's port show what creation did, and removal leaves nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"
#include "tests/e2e/symbol_of.h"

#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "port/context/port_context.h"
#include "usb/usb_sim.h"

namespace {

using sim::machine::RegValue;
using fwe2e::Dword;
using fwe2e::Sz;
using fwe2e::SymbolOf;

// What creation left, read right after the device came up.
struct Created {
    // Stays false when no port context was found on the device, which covers both a failed add and
    // a device already gone after a port cycle.
    bool added = false;
    std::string problem;
    // A plain copy of the structure. Pointers in it, such as ReceiveRing and RxIrp, must not be
    // followed once the device is removed, so what they lead to is captured in separate fields.
    VESKMODEM_PORT_CONTEXT port{};
    // Indexed by the VESKMODEM_PARAM_ constants. A corrected value is expected here as well as in
    // the context: a baud rate of 300 must read 1200 in both.
    VESKUSB_PARAMETER_VALUE parameters[VESKMODEM_PORT_PARAMETER_COUNT]{};
    // The distance between the ring's two end pointers, kept apart from RingSize so that the
    // buffer really set up can be compared with the size the context claims.
    SIZE_T ringBytes = 0;
    LONGLONG asyncUrbTimeout = 0;
    ULONG deviceFlags = 0;
    CCHAR lowerStackSize = 0;
    std::vector<std::pair<CCHAR, CHAR>> ownIrps;   // StackCount and CurrentLocation of each
    std::string idlePredicate;   // symbol of the extension's IdlePredicate, empty when none
    bool templateLink = false;
    size_t enabledInterfaces = 0;
    // Empty when the value is missing or is not a four-byte REG_DWORD.
    std::optional<ULONG> successfulStop;   // "SuccesfulStop" in the driver key afterwards
    unsigned cycles = 0;                   // port cycles the hub saw
    // After removal (a cycled device is gone at once and comes back on a new port).
    size_t irpsLeft = 1;
    bool linksLeft = true;
    size_t interfacesLeft = 1;
};

// Skips links that belong to device interfaces, whose names could contain the same text. Those are
// counted separately through DeviceInterfaces.
bool TemplateLinkPresent() {
    for (const auto& l : sim::io::SymbolicLinks())
        if (!l.deviceInterface && l.name.find(u"pn48tpc") != std::u16string::npos) return true;
    return false;
}

// One complete run per call: boot, plug, read the state, unplug, count what is left, shut down.
// Everything is copied into the result, because the simulated objects no longer exist when the
// caller checks it.
Created Create(uint32_t osCode, std::vector<RegValue> values) {
    Created c;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine = fwe2e::TestDriverMachine("port context", "pn48tpc", "USB\\VID_1F5A&PID_7E57", std::move(values), osCode);
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_TEST_DRIVER_DIR, &error)) << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();
        // A device whose port was cycled is gone by now, its PDO deleted; the first driver key
        // is the one it had.
        bool present = sim::usb::IsConnected(pdo);
        if (auto node = present ? sim::pnp::Find(sim::pnp::DevnodePathOf(pdo)) : std::nullopt) c.problem = node->problem;
        // After a port cycle the stack must not be walked. Using the PDO as its own top stands for
        // "no driver attached", so that case skips the block below just as a failed add does.
        PDEVICE_OBJECT top = present ? sim::io::TopOfStack(pdo) : pdo;
        if (top != pdo) {
            // Relies on the test driver being the topmost device of the stack; a filter above it
            // would have a different extension.
            auto* extension = static_cast<PVESKUSB_DEVICE_EXTENSION>(top->DeviceExtension);
            auto* port = static_cast<PVESKMODEM_PORT_CONTEXT>(extension->DriverDeviceContext);
            if (port != nullptr) {
                c.added = true;
                c.port = *port;
                for (ULONG i = 0; i < VESKMODEM_PORT_PARAMETER_COUNT; ++i) c.parameters[i] = port->Parameters[i];
                c.ringBytes = static_cast<SIZE_T>(port->ReceiveRing->End - port->ReceiveRing->Base);
                // Read now because the port owns these IRPs and they are gone after the removal.
                for (PIRP irp : {port->RxIrp, port->RxResetIrp, port->TxIrp})
                    c.ownIrps.emplace_back(irp->StackCount, irp->CurrentLocation);
            }
            c.asyncUrbTimeout = extension->AsyncUrbTimeout;
            c.deviceFlags = top->Flags;
            c.lowerStackSize = extension->LowerDeviceObject->StackSize;
            // Kept as a symbol name, since the checks have to tell the port's own predicate from
            // the general one without knowing addresses inside the driver image.
            c.idlePredicate = SymbolOf(reinterpret_cast<const void*>(extension->IdlePredicate));
        }
        c.templateLink = TemplateLinkPresent();
        c.enabledInterfaces = sim::io::DeviceInterfaces(nullptr, true).size();
        std::u16string classKey =
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
        // The driver key is found by listing the class key and not by way of the devnode, so it
        // can be read even when a port cycle has already taken the device away.
        std::vector<std::u16string> keys = sim::reg::SubkeyNames(classKey);
        ASSERT_FALSE(keys.empty());
        std::u16string key = classKey + u"\\" + keys.front();
        // The DWORD is stored low byte first: the bytes 01 00 00 00 give 1. Type and size are
        // tested before the four bytes are touched, so a string leaves the field empty.
        if (auto v = sim::reg::GetValue(key, u"SuccesfulStop"); v && v->type == REG_DWORD && v->data.size() == 4)
            c.successfulStop = ULONG(v->data[0]) | ULONG(v->data[1]) << 8 | ULONG(v->data[2]) << 16 |
                               ULONG(v->data[3]) << 24;
        c.cycles = sim::usb::StateOf(pdo).cycles;
        // Asked again because a cycled device is no longer on this PDO and cannot be unplugged
        // through it.
        if (sim::usb::IsConnected(pdo)) sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        c.irpsLeft = sim::io::OutstandingIrps();
        c.linksLeft = TemplateLinkPresent();
        c.interfacesLeft = sim::io::DeviceInterfaces(nullptr, true).size();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    return c;
}

ULONG Param(const Created& c, ULONG row) { return c.parameters[row].Value; }

// One registry setup and what it must produce. The check receives only the finished snapshot, so
// it may read values but cannot act on a live device.
struct Row {
    const char* what;
    uint32_t osCode;
    std::vector<RegValue> values;
    std::function<void(const Created&)> check;
};

// With this value the port creates the template link and no COM-port interface. Each row below
// includes it except the one about COM naming, which expects the opposite on both counts.
const RegValue kNoNames = Dword("DisableCommPortRegistration", 1);

TEST(PortContext, RegistryValuesBecomeContextFields) {
    const std::vector<Row> rows = {
        {"defaults on OS code 6", 6, {kNoNames},
         [](const Created& c) {
             EXPECT_EQ(c.port.RingSize, 0xE000u);
             EXPECT_EQ(c.port.CurrentBaud, 1200u);
             EXPECT_EQ(c.port.WordLength, 7);
             EXPECT_EQ(c.port.DataMask, 0x7F);
             EXPECT_EQ(c.port.Parity, NO_PARITY);
             EXPECT_EQ(c.port.StopBits, STOP_BIT_1);
             EXPECT_EQ(c.port.SerialChars.XonChar, 0x11);
             EXPECT_EQ(c.port.SerialChars.XoffChar, 0x13);
             EXPECT_EQ(c.port.SerialChars.EventChar, 0);
             EXPECT_EQ(c.port.HandFlow.ControlHandShake, SERIAL_DTR_CONTROL);
             EXPECT_EQ(c.port.HandFlow.FlowReplace, SERIAL_RTS_CONTROL);
             // Both limits follow from the ring size: 57344 / 2 = 28672 for XON and 57344 / 8 =
             // 7168 for XOFF.
             EXPECT_EQ(c.port.HandFlow.XonLimit, 0xE000 / 2);
             EXPECT_EQ(c.port.HandFlow.XoffLimit, 0xE000 / 8);
             // Three quarters plus a sixteenth is 13/16, or 81.25 percent: 43008 + 3584 = 46592
             // for the default ring, and 384 + 32 = 416 for a ring of 512 bytes.
             EXPECT_EQ(c.port.Rx80FullLevel, 0xE000u / 4 * 3 + 0xE000u / 16);
             EXPECT_EQ(c.port.LineState, 3u);
             EXPECT_EQ(c.port.ShortIntervalAmount.QuadPart, -1);
             EXPECT_EQ(c.port.LongIntervalAmount.QuadPart, -10000000);
             EXPECT_EQ(c.port.CutOverAmount.QuadPart, 200000000);
             EXPECT_TRUE(c.port.OpenBeforeReading);
             EXPECT_FALSE(c.port.AltModemStatus);
             EXPECT_EQ(c.port.MinGetEncapsulatedSize, 1024u);
             EXPECT_EQ(c.port.EnableSurpriseRemovalHeuristics, 1u);
             EXPECT_EQ(Param(c, VESKMODEM_PARAM_ENABLE_SURPRISE_REMOVAL_HEURISTICS), 1u);
             EXPECT_EQ(c.port.EnableSuspendHibernateHeuristics, 1u);
             EXPECT_EQ(c.port.LocalIoctlCount, 36u);
             // Zero as long as OverrideTimeoutDelayMS is absent. Later rows set it: 10 is raised
             // to 50 ms and stored as 500000 units of 100 ns, while 0xFFFFFFFF is kept, which
             // needs a 64-bit product.
             EXPECT_EQ(c.asyncUrbTimeout, 0);
             EXPECT_EQ(c.port.EnableOpenCloseNotificationControl, 0u);
             EXPECT_EQ(c.idlePredicate, "");
             EXPECT_EQ(std::string(c.port.DataPortReference), "{3C1E9B70-5A42-4D86-9F13-6B2E0C7A4D59}:DATA");
             // The length includes the terminator: 38 characters for the GUID in braces, 5 for
             // ":DATA" and 1 for the final zero.
             EXPECT_EQ(c.port.DataPortReferenceLength, 44u);
             EXPECT_TRUE(c.templateLink);
             EXPECT_EQ(c.enabledInterfaces, 2u);
             // DO_DIRECT_IO is part of the mask so that the comparison also fails if that flag is
             // set.
             EXPECT_EQ(c.deviceFlags & (DO_BUFFERED_IO | DO_EXCLUSIVE | DO_DIRECT_IO),
                       static_cast<ULONG>(DO_BUFFERED_IO | DO_EXCLUSIVE));
             // Own IRPs: one location for the port, the lower driver's below it next.
             const std::pair<CCHAR, CHAR> shape(c.lowerStackSize + 1, c.lowerStackSize + 1);
             // A newly allocated IRP has a CurrentLocation one above its StackCount. Equal numbers
             // show that the port has already stepped into its own location, so the next one is
             // the lower driver's.
             EXPECT_EQ(c.ownIrps, (std::vector<std::pair<CCHAR, CHAR>>{shape, shape, shape}));
             EXPECT_EQ(c.port.IrpStackSize, c.lowerStackSize + 1);
         }},
        {"ReceiveQueueSize 511 on OS code 12", 12, {kNoNames, Dword("ReceiveQueueSize", 511)},
         [](const Created& c) { EXPECT_EQ(c.port.RingSize, 0xE000u); }},
        {"ReceiveQueueSize absent on OS code 3", 3, {kNoNames},
         [](const Created& c) { EXPECT_EQ(c.port.RingSize, 0x4000u); }},
        {"ReceiveQueueSize 511 on OS code 13", 13, {kNoNames, Dword("ReceiveQueueSize", 511)},
         [](const Created& c) { EXPECT_EQ(c.port.RingSize, 0x4000u); }},
        {"ReceiveQueueSize 512", 4, {kNoNames, Dword("ReceiveQueueSize", 512)},
         [](const Created& c) {
             // 512 is the smallest size taken over. With 511 the value is ignored and the default
             // for the OS code applies: 0xE000 on code 12 but 0x4000 on code 13, and also 0x4000
             // on code 3 when the value is absent.
             EXPECT_EQ(c.port.RingSize, 512u);
             EXPECT_EQ(c.ringBytes, 512u);
             EXPECT_EQ(c.port.Rx80FullLevel, 416u);
         }},
        {"InitialBaudRate 300", 6, {kNoNames, Dword("InitialBaudRate", 300)},
         [](const Created& c) {
             EXPECT_EQ(c.port.CurrentBaud, 1200u);
             EXPECT_EQ(Param(c, VESKMODEM_PARAM_INITIAL_BAUD_RATE), 1200u);
         }},
        {"InitialBaudRate 9600", 6, {kNoNames, Dword("InitialBaudRate", 9600)},
         [](const Created& c) { EXPECT_EQ(c.port.CurrentBaud, 9600u); }},
        {"EnableSuspendHibernateHeuristics 0x80000004 on OS code 4", 4,
         {kNoNames, Dword("EnableSuspendHibernateHeuristics", 0x80000004)},
         [](const Created& c) { EXPECT_EQ(c.port.EnableSuspendHibernateHeuristics, 0x80000004u); }},
        {"EnableSuspendHibernateHeuristics 0x80000004 on OS code 6", 6,
         {kNoNames, Dword("EnableSuspendHibernateHeuristics", 0x80000004)},
         [](const Created& c) {
             // On OS code 6 bit 0 is forced on and the other bits are kept: 0x80000004 becomes
             // 0x80000005. The same value on code 4 stays as it was.
             EXPECT_EQ(c.port.EnableSuspendHibernateHeuristics, 0x80000005u);
             EXPECT_EQ(Param(c, VESKMODEM_PARAM_ENABLE_SUSPEND_HIBERNATE_HEURISTICS), 0x80000005u);
         }},
        {"EnableSurpriseRemovalHeuristics 6", 6, {kNoNames, Dword("EnableSurpriseRemovalHeuristics", 6)},
         [](const Created& c) { EXPECT_EQ(c.port.EnableSurpriseRemovalHeuristics, 7u); }},
        {"OverrideTimeoutDelayMS 10", 6, {kNoNames, Dword("OverrideTimeoutDelayMS", 10)},
         [](const Created& c) { EXPECT_EQ(c.asyncUrbTimeout, 50LL * 10000); }},
        {"OverrideTimeoutDelayMS 0xFFFFFFFF", 6, {kNoNames, Dword("OverrideTimeoutDelayMS", 0xFFFFFFFF)},
         [](const Created& c) { EXPECT_EQ(c.asyncUrbTimeout, 0xFFFFFFFFLL * 10000); }},
        {"selective suspend without the port's idle predicate", 6,
         {kNoNames, Dword("EnableSelectiveSuspend", 1)},
         [](const Created& c) {
             // The driver key does not set this parameter; turning on selective suspend raises it
             // to 1, in the context and in the parameter row.
             EXPECT_EQ(c.port.EnableOpenCloseNotificationControl, 1u);
             EXPECT_EQ(Param(c, VESKMODEM_PARAM_ENABLE_OPEN_CLOSE_NOTIFICATION_CONTROL), 1u);
             EXPECT_EQ(c.idlePredicate, "VESKUSB_IsDeviceIdle");
             EXPECT_EQ(c.port.EnableCloseProcessingHeuristics, 0u);
         }},
        {"selective suspend with the port's idle predicate", 6,
         {kNoNames, Dword("EnableSelectiveSuspend", 1), Dword("EnableSelectiveSuspendHeuristics", 1),
          Dword("EnableCloseProcessingHeuristics", 4)},
         [](const Created& c) {
             EXPECT_EQ(c.idlePredicate, "VESKMODEM_IsPortIdle");
             // Selecting the port's own idle predicate adds bit 1 to the configured value: 4 | 2 =
             // 6. Without selective suspend, as in the next row, the field stays 0.
             EXPECT_EQ(c.port.EnableCloseProcessingHeuristics, 6u);
             EXPECT_EQ(Param(c, VESKMODEM_PARAM_ENABLE_CLOSE_PROCESSING_HEURISTICS), 6u);
         }},
        {"idle-predicate bit without selective suspend", 6,
         {kNoNames, Dword("EnableSelectiveSuspendHeuristics", 1)},
         [](const Created& c) {
             EXPECT_EQ(c.idlePredicate, "");
             EXPECT_EQ(c.port.EnableCloseProcessingHeuristics, 0u);
         }},
        {"nRxBulkStreamObjects 40 without EnableRxBulkStream", 6, {kNoNames, Dword("nRxBulkStreamObjects", 40)},
         [](const Created& c) {
             EXPECT_EQ(c.port.RingSize, 0xE000u);
             EXPECT_EQ(c.ringBytes, 0xE000u);
             // The configured count has no effect without EnableRxBulkStream: it reads 0 and the
             // ring keeps its single size.
             EXPECT_EQ(c.port.nRxBulkStreamObjects, 0u);
         }},
        {"nRxBulkStreamObjects 40 with EnableRxBulkStream", 6,
         {kNoNames, Dword("EnableRxBulkStream", 1), Dword("nRxBulkStreamObjects", 40)},
         [](const Created& c) {
             // The count is capped at 31 and the ring is multiplied by it: 31 * 57344 = 1777664
             // bytes. The flow-control limits are then computed from this total, not from one
             // stream's share.
             EXPECT_EQ(c.port.nRxBulkStreamObjects, 31u);
             EXPECT_EQ(c.port.RingSize, 31u * 0xE000);
             EXPECT_EQ(c.ringBytes, 31u * 0xE000);
             EXPECT_EQ(c.port.HandFlow.XonLimit, static_cast<LONG>(31u * 0xE000 / 2));
             EXPECT_EQ(c.port.Rx80FullLevel, 31u * 0xE000 / 4 * 3 + 31u * 0xE000 / 16);
         }},
        {"nRxBulkStreamObjects 1 with EnableRxBulkStream", 6,
         {kNoNames, Dword("EnableRxBulkStream", 1), Dword("nRxBulkStreamObjects", 1)},
         [](const Created& c) {
             // A count of 1 is raised to 2, so the ring holds 2 * 57344 = 114688 bytes.
             EXPECT_EQ(c.port.nRxBulkStreamObjects, 2u);
             EXPECT_EQ(c.ringBytes, 2u * 0xE000);
             EXPECT_EQ(c.port.RingSize, 2u * 0xE000);
         }},
        {"nRxBulkStreamObjects 1 without EnableRxBulkStream", 6, {kNoNames, Dword("nRxBulkStreamObjects", 1)},
         [](const Created& c) { EXPECT_EQ(c.ringBytes, 0xE000u); }},
        {"a ring beyond 4 GB", 6,
         {kNoNames, Dword("ReceiveQueueSize", 0x10000000), Dword("EnableRxBulkStream", 1),
          Dword("nRxBulkStreamObjects", 16)},
         [](const Created& c) {
             // 0x10000000 * 16 is exactly 2 to the 32nd, which would wrap to 0 in 32 bits. The add
             // has to fail with a status instead of creating a port with a wrong ring size.
             EXPECT_FALSE(c.added);
             EXPECT_NE(c.problem.find("0xC000009A"), std::string::npos) << c.problem;
         }},
        {"SuppressDataMasking with 7E1", 6,
         {kNoNames, Dword("SuppressDataMasking", 1), Sz("InitialLineControl", "7E1")},
         [](const Created& c) {
             EXPECT_EQ(c.port.WordLength, 7);
             EXPECT_EQ(c.port.Parity, EVEN_PARITY);
             // Seven data bits would normally give a mask of 0x7F; with masking suppressed all
             // eight bits pass, while word length and parity still follow the text.
             EXPECT_EQ(c.port.DataMask, 0xFF);
         }},
        {"stored and inverted copies", 6,
         {kNoNames, Dword("WantClearFeaturePriorToClassOpen", 1), Dword("MinGetEncapsulatedSize", 5000),
          Dword("AltModemStatus", 5), Dword("EnableWriteHeuristics", 2), Dword("UsePortForMBN", 1)},
         [](const Created& c) {
             // The context holds the opposite of the registry value here: asking for the
             // clear-feature first turns OpenBeforeReading off. Below, 5000 is cut to 4096 and the
             // nonzero 5 becomes a plain true.
             EXPECT_FALSE(c.port.OpenBeforeReading);
             EXPECT_EQ(c.port.MinGetEncapsulatedSize, 4096u);
             EXPECT_TRUE(c.port.AltModemStatus);
             EXPECT_EQ(c.port.EnableWriteHeuristics, 2u);
             EXPECT_EQ(c.port.UsePortForMBN, 1u);
         }},
        {"COM naming in place of the template link", 6, {},
         [](const Created& c) {
             EXPECT_TRUE(c.added);
             EXPECT_FALSE(c.templateLink);
             EXPECT_EQ(c.enabledInterfaces, 3u) << "the descriptor's two and the COM-port interface";
         }},
        {"a string in place of a DWORD parameter", 6, {kNoNames, Sz("InitialBaudRate", "9600")},
         [](const Created& c) {
             // A value of the wrong type fails the whole add instead of falling back to the
             // default. InitialLineControl behaves differently: a DWORD in its place is ignored.
             EXPECT_FALSE(c.added);
             EXPECT_NE(c.problem.find("0xC0000001"), std::string::npos) << c.problem;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Created c = Create(row.osCode, row.values);
        if (c.added) {
            // Holds for each row that produced a port, so a change to the size calculation that
            // misses the allocation, or the reverse, shows up even where a row does not look at
            // the ring.
            EXPECT_EQ(c.ringBytes, c.port.RingSize);
        }
        row.check(c);
        // Also applied to the rows whose add fails, so a creation that stops halfway must undo its
        // IRPs, links and interfaces too.
        EXPECT_EQ(c.irpsLeft, 0u);
        EXPECT_FALSE(c.linksLeft);
        EXPECT_EQ(c.interfacesLeft, 0u);
    }
}

// With EnableCR10797 on, a stored value other than 1 makes the driver write 1 and cycle the port
// once. A stored 1, or no value, leaves 0 in the key without a cycle. Without the switch, a stored
// 0 causes no cycle.
TEST(PortContext, SuccessfulStopCyclesADeviceLastStoppedWithoutRemoval) {
    struct Case {
        const char* what;
        std::vector<RegValue> values;
        std::optional<ULONG> written;
        unsigned cycles;
        const char* problem;
    };
    const RegValue on = Dword("EnableCR10797", 1);
    const std::vector<Case> cases = {
        {"absent", {kNoNames, on}, 0u, 0, ""},
        {"0", {kNoNames, on, Dword("SuccesfulStop", 0)}, 1u, 1, ""},
        {"2", {kNoNames, on, Dword("SuccesfulStop", 2)}, 1u, 1, ""},
        {"1", {kNoNames, on, Dword("SuccesfulStop", 1)}, 0u, 0, ""},
        {"a string", {kNoNames, on, Sz("SuccesfulStop", "1")}, std::nullopt, 0, "0xC0000001"},
        {"0 without EnableCR10797", {kNoNames, Dword("SuccesfulStop", 0)}, 0u, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Created c = Create(6, k.values);
        // For the string case both sides are empty: the add failed and the key still holds no
        // DWORD under that name.
        EXPECT_EQ(c.successfulStop, k.written);
        EXPECT_EQ(c.cycles, k.cycles);
        EXPECT_NE(c.problem.find(k.problem), std::string::npos) << c.problem;
    }
}

// The parts of the text are judged separately, so a bad one takes its default while the others
// still count: "9o2" gives 7 data bits but odd parity and two stop bits. Letters work in either
// case. The stop bits must match exactly, so "1.50" falls back to one.
TEST(PortContext, InitialLineControlOfTheDriverKey) {
    struct Case {
        const char* what;
        // Empty for the case in which the driver key has no such value at all, as opposed to an
        // empty string.
        std::optional<RegValue> value;
        UCHAR wordLength, dataMask, parity, stopBits;
    };
    // Stored low byte first, these bytes would read as valid text if the type were ignored.
    // Getting the default of 7 data bits proves that the type is checked.
    RegValue dword = Dword("InitialLineControl", 0x00314E38);   // "8N1" as bytes
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 7, 0x7F, NO_PARITY, STOP_BIT_1},
        {"8N1", Sz("InitialLineControl", "8N1"), 8, 0xFF, NO_PARITY, STOP_BIT_1},
        {"7E1", Sz("InitialLineControl", "7E1"), 7, 0x7F, EVEN_PARITY, STOP_BIT_1},
        {"8N1.5", Sz("InitialLineControl", "8N1.5"), 8, 0xFF, NO_PARITY, STOP_BITS_1_5},
        {"9o2: no such data bits", Sz("InitialLineControl", "9o2"), 7, 0x7F, ODD_PARITY, STOP_BITS_2},
        {"5s2 in lower case", Sz("InitialLineControl", "5s2"), 5, 0x1F, SPACE_PARITY, STOP_BITS_2},
        {"8x2: no such parity", Sz("InitialLineControl", "8x2"), 8, 0xFF, NO_PARITY, STOP_BITS_2},
        {"6M1.50: stop bits not exactly", Sz("InitialLineControl", "6M1.50"), 6, 0x3F, MARK_PARITY, STOP_BIT_1},
        {"8", Sz("InitialLineControl", "8"), 8, 0xFF, NO_PARITY, STOP_BIT_1},
        {"empty", Sz("InitialLineControl", ""), 7, 0x7F, NO_PARITY, STOP_BIT_1},
        {"a REG_DWORD in its place", dword, 7, 0x7F, NO_PARITY, STOP_BIT_1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<RegValue> values = {kNoNames};
        if (k.value) values.push_back(*k.value);
        Created c = Create(6, values);
        // Ends the whole test, not just this case, since without a port the fields below would
        // only be zeros.
        ASSERT_TRUE(c.added) << c.problem;
        EXPECT_EQ(c.port.WordLength, k.wordLength);
        // The mask has one bit for each data bit: 7 bits give 0x7F, 5 give 0x1F and 8 give 0xFF.
        EXPECT_EQ(c.port.DataMask, k.dataMask);
        EXPECT_EQ(c.port.Parity, k.parity);
        EXPECT_EQ(c.port.StopBits, k.stopBits);
    }
}

}  // namespace
