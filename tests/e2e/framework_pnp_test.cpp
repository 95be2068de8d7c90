// A driver made only of a framework descriptor and the generic class binding, on the simulated
// machine with a virtual vendor-specific USB device: its whole PnP life, with the hooks in order
// and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "usb/usb_sim.h"
#include "usb.h"

namespace {

using Strings = std::vector<std::string>;

// Written to the driver key as RemoveDelayInMsec, and the lower bound of the removal time measured
// below. The upper bound is 200 ms more, so at 300 the removal must take at least 300 ms and less
// than 500 ms of simulated time.
constexpr uint32_t kRemoveDelayMs = 300;
// The number at the end is part of the expectation: after a disable and enable, a replug or a port
// cycle, the tests open this same name again, so the device must get number 1 each time.
const char* kLink = "\\\\.\\pn48tfw1";

// Goes through DbgPrint so that the mark lands in the same trace as the driver's hook lines, in
// true order. Between() compares the whole text, so a phase must be spelled the same there and be
// used once per run.
void Mark(const char* phase) { DbgPrint("e2e: %s", phase); }

// KeDelayExecutionThread takes 100-nanosecond units and reads a negative value as relative to now,
// hence ten units per microsecond: Delay(20) passes -200.
void Delay(int us) {
    LARGE_INTEGER t;
    t.QuadPart = -10LL * us;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// Matches the name without its number, so a false result means that no link of this driver is left
// under any number, which is more than kLink being gone.
bool LinkPresent() {
    for (const auto& l : sim::io::SymbolicLinks())
        if (l.name.find(u"pn48tfw") != std::u16string::npos) return true;
    return false;
}

// A PnP IRP sent to the top of the device's stack the way the PnP manager sends it.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    PDEVICE_OBJECT top = sim::io::TopOfStack(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // An IRP from IoAllocateIrp starts with status 0, which is success. Starting from
    // NOT_SUPPORTED lets a minor code that no driver handled come back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    NTSTATUS status = sim::io::SendIrpSync(top, irp);
    // The IRP came from IoAllocateIrp, so it is freed here and not by the I/O manager, and only
    // after the synchronous send has returned with the status already copied out.
    IoFreeIrp(irp);
    return status;
}

// The join makes it valid for fn to capture the caller's locals by reference. A gtest ASSERT_
// inside fn returns from fn alone; the caller goes on.
void OnAppThread(const std::function<void()>& fn) { sim::JoinThread(sim::CreateThread("app", fn, true)); }

// The driver's and the test's lines of the trace, without their prefix.
Strings Lines() {
    Strings out;
    for (const std::string& line : sim::TraceLog()) {
        auto at = line.find("DbgPrint: ");
        if (at == std::string::npos) continue;
        // "DbgPrint: " is ten characters long, so the text starts ten past the match: a line
        // ending in "DbgPrint: tfw: Create" yields "tfw: Create". The rfind calls with position 0
        // test for a prefix.
        std::string text = line.substr(at + 10);
        if (text.rfind("tfw: ", 0) == 0 || text.rfind("e2e: ", 0) == 0) out.push_back(text);
    }
    return out;
}

// The driver's lines between two test marks.
Strings Between(const Strings& lines, const std::string& from, const std::string& to) {
    Strings out;
    bool in = false;
    for (const std::string& l : lines) {
        // Lines before the `from` mark are dropped and the `to` mark ends the walk. A missing
        // `from` gives an empty list, and a missing `to` collects up to the end of the trace.
        // Other marks in between, such as "create issued" between "plug" and "idle", are skipped
        // because they lack the driver's prefix.
        if (l == "e2e: " + from) in = true;
        else if (l == "e2e: " + to) break;
        else if (in && l.rfind("tfw: ", 0) == 0) out.push_back(l.substr(5));
    }
    return out;
}

TEST(FrameworkPnp, LifeOfAGenericDevice) {
    // The start values are ones the checks reject: -1 equals none of the expected statuses,
    // whereas 0 would pass as STATUS_SUCCESS. A step that never ran therefore fails. The flags and
    // counts below follow the same idea.
    NTSTATUS earlyCreate = -1, earlyRead = -1, busyDisable = -1, heldCreate = -1;
    NTSTATUS queryStop = -1, cancelStop = -1, rebalance = -1, queryRemove = -1, cancelRemove = -1, lastQueryStop = -1;
    bool heldWhileStopPending = false, linkAfterSurprise = true;
    sim::VTime removalTime = 0;
    size_t irpsLeft = 1, handlesLeft = 1;

    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine =
            fwe2e::FrameworkMachine("framework e2e", {fwe2e::Dword("RemoveDelayInMsec", kRemoveDelayMs)});
        // A failed ASSERT_ leaves only this lambda. The checks after Run still execute and then
        // fail on the start values.
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_TEST_DRIVER_DIR, &error)) << error;

        // A create issued as soon as the device is named, before its start has finished, is held.
        sim::app::Handle handle = sim::app::kInvalidHandle;
        // Created before the plug so that it is already polling when the link appears. The handle
        // it opens lives in the outer scope, because a later phase closes it on another thread.
        sim::Thread early = sim::CreateThread(
            "early",
            [&] {
                // At most 100000 waits of 20 microseconds, two seconds in all. If the link never
                // shows up, the loop ends and the create reports the failure instead of the run
                // hanging.
                for (int i = 0; i < 100000 && !LinkPresent(); ++i) Delay(20);
                // Printed before the call, because the create itself may block. The position of
                // this line relative to StartDevice later proves that the create was issued early.
                Mark("create issued");
                earlyCreate = sim::app::CreateFile(kLink, &handle);
                char buffer[4];
                ULONG got = 0;
                if (NT_SUCCESS(earlyCreate)) earlyRead = sim::app::ReadFile(handle, buffer, sizeof(buffer), &got);
            },
            true);
        Mark("plug");
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();
        // Joined before the "idle" mark is printed, so that the held create and the read after it
        // are logged inside the plug-to-idle section.
        sim::JoinThread(early);
        // Taken while the PDO exists: Rebalance and Disable address the device by its path, while
        // the hand-made PnP IRPs go by the PDO.
        std::string path = sim::pnp::DevnodePathOf(pdo);

        OnAppThread([&] {
            Mark("idle");
            // The Close hook falls between "idle" and the next mark, a section that is not
            // compared. The handle has to be gone before the stop and remove phases.
            EXPECT_EQ(sim::app::CloseHandle(handle), STATUS_SUCCESS);
            Mark("query-stop, cancel-stop");
            queryStop = SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
            cancelStop = SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
            Mark("rebalance");
            rebalance = sim::pnp::Rebalance(path);
            Mark("busy");
            EXPECT_EQ(sim::app::CreateFile(kLink, &handle), STATUS_SUCCESS);
            // Tried with a handle open on purpose, so it must be refused. The trace of this phase
            // holds only Create and Close, which shows that the refusal reached no stop or remove
            // hook.
            busyDisable = sim::pnp::Disable(path);
            EXPECT_EQ(sim::app::CloseHandle(handle), STATUS_SUCCESS);
            Mark("query-remove, cancel-remove");
            queryRemove = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
            cancelRemove = SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
            Mark("stop pending");
            // Left without a cancel or a stop, so the device stays stop-pending until the unplug
            // resolves it. A create issued meanwhile has to wait.
            lastQueryStop = SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
            bool finished = false;
            sim::Thread late = sim::CreateThread(
                "late",
                [&] {
                    sim::app::Handle h = sim::app::kInvalidHandle;
                    heldCreate = sim::app::CreateFile(kLink, &h);
                    // Should the create succeed against expectation, heldCreate alone reports it;
                    // the handle is closed so that it does not also hold up the removal.
                    if (NT_SUCCESS(heldCreate)) (void)sim::app::CloseHandle(h);
                    finished = true;
                },
                true);
            Delay(5000);
            // The late thread sets the flag only after CreateFile has returned, so a false value
            // after 5 ms means that the create is still waiting.
            heldWhileStopPending = !finished;
            Mark("unplug");
            sim::VTime before = sim::Now();
            sim::usb::Unplug(pdo);
            sim::pnp::WaitIdle();
            // Read before the late thread is joined, so that only the unplug and the PnP work it
            // causes are measured.
            removalTime = sim::Now() - before;
            // `finished` is a local of this lambda and the thread writes to it, so the join has to
            // come before the lambda ends.
            sim::JoinThread(late);
            linkAfterSurprise = LinkPresent();
            Mark("end");
        });
        // Counted after the removal but before Shutdown takes the machine down, so the numbers
        // tell what the driver itself left behind.
        irpsLeft = sim::io::OutstandingIrps();
        handlesLeft = sim::app::OpenHandles().size();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);

    EXPECT_EQ(earlyCreate, STATUS_SUCCESS);
    EXPECT_EQ(earlyRead, STATUS_SUCCESS);
    EXPECT_EQ(queryStop, STATUS_SUCCESS);
    EXPECT_EQ(cancelStop, STATUS_SUCCESS);
    EXPECT_EQ(rebalance, STATUS_SUCCESS);
    EXPECT_EQ(busyDisable, STATUS_DEVICE_BUSY);
    EXPECT_EQ(queryRemove, STATUS_SUCCESS);
    EXPECT_EQ(cancelRemove, STATUS_SUCCESS);
    EXPECT_EQ(lastQueryStop, STATUS_SUCCESS);
    EXPECT_TRUE(heldWhileStopPending) << "a create after query-stop waits";
    EXPECT_EQ(heldCreate, STATUS_DELETE_PENDING);
    EXPECT_FALSE(linkAfterSurprise);
    EXPECT_GE(removalTime, static_cast<sim::VTime>(kRemoveDelayMs) * sim::kMs) << "the drain's pause";
    EXPECT_LT(removalTime, static_cast<sim::VTime>(kRemoveDelayMs + 200) * sim::kMs);
    EXPECT_EQ(irpsLeft, 0u);
    EXPECT_EQ(handlesLeft, 0u);

    Strings lines = Lines();
    // Plug to idle: the create was issued before the start finished and ran after it.
    EXPECT_EQ(Between(lines, "plug", "idle"),
              (Strings{"DriverContextCreated", "DeviceAdded", "Match", "Init", "StartDevice", "Create", "Read"}));
    auto issued = std::find(lines.begin(), lines.end(), "e2e: create issued");
    auto started = std::find(lines.begin(), lines.end(), "tfw: StartDevice");
    // find returns the first match, which is the start after the plug. A missing mark would give
    // end() and fail here; a missing start is caught by the list comparison above.
    EXPECT_LT(issued, started) << "the create was held until the start";
    EXPECT_EQ(Between(lines, "query-stop, cancel-stop", "rebalance"),
              (Strings{"StopDevice", "StopPending 1", "StopPending 0", "StartDevice"}));
    // A real stop runs StopDevice a second time and then Free. The restart goes through Match and
    // Init again but not DeviceAdded, since the device object survives a rebalance.
    EXPECT_EQ(Between(lines, "rebalance", "busy"),
              (Strings{"StopDevice", "StopPending 1", "StopDevice", "Free", "Match", "Init", "StartDevice"}));
    EXPECT_EQ(Between(lines, "busy", "query-remove, cancel-remove"), (Strings{"Create", "Close"}));
    EXPECT_EQ(Between(lines, "query-remove, cancel-remove", "stop pending"),
              (Strings{"RemovePending 1", "RemovePending 0"}));
    // The first two lines come from the query-stop, the rest from the removal, which ends with the
    // driver context after the last device. There is no Create: the held request failed without
    // reaching the driver's hook.
    EXPECT_EQ(Between(lines, "stop pending", "end"),
              (Strings{"StopDevice", "StopPending 1", "StopDevice", "Free", "DeviceRemoving", "DeviceDeleted",
                       "DriverContextReleased"}));
}

// The hub's PDO stays while its device is plugged in: disabled and enabled again, the device
// gets a new driver stack that starts and serves a read.
TEST(FrameworkPnp, DisableThenEnableStartsTheDeviceAgain) {
    NTSTATUS disable = -1, enable = -1, create = -1, read = -1;
    sim::pnp::State after = sim::pnp::State::Failed;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::machine::Boot(fwe2e::FrameworkMachine("framework e2e", {}), PN48_TEST_DRIVER_DIR, &error))
            << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();
        const std::string path = sim::pnp::DevnodePathOf(pdo);
        OnAppThread([&] {
            disable = sim::pnp::Disable(path);
            enable = sim::pnp::Enable(path);
            // Read right after Enable with no wait in between, so Enable is expected to return
            // with the device already started.
            after = sim::pnp::Find(path)->state;
            sim::app::Handle handle = sim::app::kInvalidHandle;
            create = sim::app::CreateFile(kLink, &handle);
            if (NT_SUCCESS(create)) {
                char buffer[4];
                ULONG got = 0;
                read = sim::app::ReadFile(handle, buffer, sizeof(buffer), &got);
                EXPECT_EQ(sim::app::CloseHandle(handle), STATUS_SUCCESS);
            }
        });
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    EXPECT_EQ(disable, STATUS_SUCCESS);
    EXPECT_EQ(enable, STATUS_SUCCESS);
    EXPECT_EQ(after, sim::pnp::State::Started);
    EXPECT_EQ(create, STATUS_SUCCESS);
    EXPECT_EQ(read, STATUS_SUCCESS);
}

// Counts rather than finds, because a lookup by path would hide a second devnode with the same
// path.
size_t DevnodesAt(const std::string& path) {
    size_t n = 0;
    for (const auto& d : sim::pnp::Tree()) n += d.instancePath == path ? 1 : 0;
    return n;
}

// Sent straight to the hub's PDO, past the driver's stack. Success only says that the request was
// accepted; the caller waits for the device to come back and asks for its PDO again.
NTSTATUS CyclePort(PDEVICE_OBJECT pdo) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_CYCLE_PORT;
    NTSTATUS status = sim::io::SendIrpSync(pdo, irp);
    IoFreeIrp(irp);
    return status;
}

// A device without a serial number is known by its port: plugged again into the same port, or
// its port cycled, it keeps its instance path (the parent's prefix and the port, once) and with
// it its COM name; the same path never names two devnodes, so a device back while its old
// devnode still waits for an open handle is enumerated once that devnode is removed.
TEST(FrameworkPnp, ReplugAndCycleKeepTheInstancePathAndComName) {
    std::string firstPath, firstCom, replugPath, replugCom, cyclePath, cycleCom, instanceId;
    size_t heldCount = 0, afterCount = 0;
    sim::pnp::State heldState = sim::pnp::State::Started, afterState = sim::pnp::State::Failed;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        sim::machine::Machine machine = fwe2e::FrameworkMachine("framework e2e", {});
        // Asks for a COM name for the machine's single binding. The later check that the first
        // name is not empty keeps two empty names from passing as equal.
        machine.bindings[0].comPort = true;
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_TEST_DRIVER_DIR, &error)) << error;
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();
        firstPath = sim::pnp::DevnodePathOf(pdo);
        firstCom = sim::pnp::Find(firstPath)->comName;
        instanceId = sim::pnp::Find(firstPath)->instanceId;

        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        auto model = fwe2e::VendorDevice();   // the same kind of device, plugged in again
        pdo = sim::usb::Plug(model);
        sim::pnp::WaitIdle();
        replugPath = sim::pnp::DevnodePathOf(pdo);
        replugCom = sim::pnp::Find(replugPath)->comName;

        EXPECT_EQ(CyclePort(pdo), STATUS_SUCCESS);
        Delay(200 * 1000);
        sim::pnp::WaitIdle();
        // The cycle replaces the PDO, so the old pointer must not be used. The model is what stays
        // the same, which is why it was kept in a variable.
        pdo = sim::usb::PdoOf(*model);
        ASSERT_NE(pdo, nullptr);
        cyclePath = sim::pnp::DevnodePathOf(pdo);
        cycleCom = sim::pnp::Find(cyclePath)->comName;

        OnAppThread([&] {
            sim::app::Handle handle = sim::app::kInvalidHandle;
            ASSERT_EQ(sim::app::CreateFile(kLink, &handle), STATUS_SUCCESS);
            sim::usb::Unplug(pdo);
            sim::pnp::WaitIdle();
            PDEVICE_OBJECT back = sim::usb::Plug(fwe2e::VendorDevice());
            sim::pnp::WaitIdle();
            // The count is 1 both before and after the close; only the state tells which devnode
            // it is, the surprise-removed one first and the started one later.
            heldCount = DevnodesAt(cyclePath);
            heldState = sim::pnp::Find(cyclePath)->state;
            // The open handle is what keeps the old devnode alive. Closing it lets the removal
            // finish, and the path of `back` is asked for only after the following wait has let it
            // be enumerated.
            EXPECT_EQ(sim::app::CloseHandle(handle), STATUS_SUCCESS);
            Delay(100 * 1000);
            sim::pnp::WaitIdle();
            afterCount = DevnodesAt(cyclePath);
            afterState = sim::pnp::Find(cyclePath)->state;
            EXPECT_EQ(sim::pnp::DevnodePathOf(back), cyclePath);
        });
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    // A prefix of the form a&b&c followed by &1 has three separators. A prefix added twice would
    // raise the count.
    EXPECT_EQ(std::count(instanceId.begin(), instanceId.end(), '&'), 3) << instanceId << ": one prefix and the port";
    EXPECT_EQ(instanceId.substr(instanceId.rfind('&') + 1), "1");
    EXPECT_FALSE(firstCom.empty());
    EXPECT_EQ(replugPath, firstPath);
    EXPECT_EQ(replugCom, firstCom);
    EXPECT_EQ(cyclePath, firstPath);
    EXPECT_EQ(cycleCom, firstCom);
    EXPECT_EQ(heldCount, 1u);
    EXPECT_EQ(heldState, sim::pnp::State::SurpriseRemoved) << "the old devnode, still open";
    EXPECT_EQ(afterCount, 1u);
    EXPECT_EQ(afterState, sim::pnp::State::Started) << "the device that came back";
}

}  // namespace
