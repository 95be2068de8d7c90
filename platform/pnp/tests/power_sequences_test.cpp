// The power manager: system transitions with the S-IRP / D-IRP sequencing, vetoes,
// PoRequestPowerIrp, PoStartNextPowerIrp accounting and remote wake.
#include "pnp_fixture.h"

namespace {

using namespace pnptest;

// The two bindings match the bus's own id and the id of the children it reports. The registry
// values go to the bus driver alone: a ChildMask of 3 gives two children in these tests and 1
// gives one.
sim::machine::Machine BusMachine(std::vector<sim::machine::RegValue> busValues) {
    sim::machine::Binding bus = Bind("PN48TEST\\BUS", "pn48tbus", std::move(busValues));
    return TestMachine({bus, Bind("PN48TEST\\CHILD", "pn48tfn")});
}

// The device and hardware ids must equal the id bound in BusMachine, or the bus driver would not
// be matched to the root's device.
FakeConfig BusConfig() {
    FakeConfig cfg;
    cfg.deviceId = "PN48TEST\\BUS";
    cfg.hardwareIds = {"PN48TEST\\BUS"};
    cfg.compatibleIds = {};
    cfg.uniqueId = true;
    return cfg;
}

sim::RunResult RunMachine(const std::function<void()>& body) { return sim::Run(sim::Options{}, body); }

// The system's S-IRPs as "MINOR Sx path", or the drivers' D-IRPs.
std::vector<std::string> PowerLog(bool byDriver) {
    std::vector<std::string> out;
    for (const auto& r : sim::power::Log()) {
        if (r.byDriver != byDriver) continue;
        std::string line = sim::power::Format(r);
        // Cuts off the part from the arrow on, so that expectations compare the request and the
        // path without its result. If there is no arrow, find returns npos and substr keeps the
        // whole line.
        out.push_back(line.substr(0, line.find(" -> ")));
    }
    return out;
}

// Receives the outcome of one PoRequestPowerIrp. STATUS_PENDING and 0xFF are start values that
// differ from the results the tests expect, so a callback that did not run shows up. The event has
// no initializer here: KeInitializeEvent must run before the request is made.
struct Done {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
};

void RecordDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* d = static_cast<Done*>(context);
    d->status = iosb->Status;
    d->minor = minor;
    d->state = state;
    // The event is set last because the waiting test reads the other fields as soon as it wakes,
    // and the structure lives on that test's stack.
    KeSetEvent(&d->event, 0, FALSE);
}

TEST(SystemPower, SleepGoesChildrenFirstWakeParentsFirstWithDeviceIrpsInside) {
    FakeConfig cfg = BusConfig();
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(BusMachine({Dword("ChildMask", 3)}), root, &cfg);
        auto tree = sim::pnp::Tree();
        ASSERT_EQ(tree.size(), 3u);
        const std::string bus = tree[0].instancePath, c0 = tree[1].instancePath, c1 = tree[2].instancePath;
        EXPECT_EQ(sim::power::Suspend(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(sim::power::SystemState(), PowerSystemSleeping3);
        // Siblings go down in the reverse of their tree order, c1 before c0, and the bus comes
        // after both. The query pass reaches all three devices before the first SET_POWER is sent.
        EXPECT_EQ(PowerLog(false), (std::vector<std::string>{"QUERY_POWER S3 " + c1, "QUERY_POWER S3 " + c0,
                                                             "QUERY_POWER S3 " + bus, "SET_POWER S3 " + c1,
                                                             "SET_POWER S3 " + c0, "SET_POWER S3 " + bus}));
        // The bus is missing here: just the two children answer an S-IRP with a D-IRP of their
        // own, one for the query and one for the set.
        EXPECT_EQ(PowerLog(true), (std::vector<std::string>{"QUERY_POWER D3 " + c1, "QUERY_POWER D3 " + c0,
                                                            "SET_POWER D3 " + c1, "SET_POWER D3 " + c0}));
        // Each D-IRP finished before the S-IRP that asked for it.
        auto all = sim::power::Log();
        // With c1 as the example, the log must read QUERY D3 c1 and then QUERY S3 c1, with nothing
        // between them. The bound is written as i + 1 < size because size() - 1 would wrap round
        // on an empty log.
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            if (!all[i].byDriver) continue;
            EXPECT_FALSE(all[i + 1].byDriver) << "a D-IRP without its S-IRP completing next";
            EXPECT_EQ(all[i + 1].instancePath, all[i].instancePath);
        }
        EXPECT_EQ(sim::power::DeviceState(tree[1].pdo->AttachedDevice), PowerDeviceD3);

        EXPECT_EQ(sim::power::Resume(), STATUS_SUCCESS);
        auto sys = PowerLog(false);
        // The log still holds the records of the suspend, so the wake is judged by the last three
        // S-IRPs. Their order is the exact reverse of the way down: bus, c0, c1.
        EXPECT_EQ(std::vector<std::string>(sys.end() - 3, sys.end()),
                  (std::vector<std::string>{"SET_POWER S0 " + bus, "SET_POWER S0 " + c0, "SET_POWER S0 " + c1}));
        EXPECT_EQ(sim::power::DeviceState(tree[1].pdo->AttachedDevice), PowerDeviceD0);
        for (const auto& seen : cfg.seen) {
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test that skips the entries which are not power requests.
            if (seen.what.rfind("power", 0) != 0) continue;
            EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
            EXPECT_EQ(seen.thread, "power-irp");
        }
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks[0]);
}

TEST(SystemPower, AVetoedQueryIsAnsweredWithWorkingToEveryoneAsked) {
    FakeConfig cfg = BusConfig();
    cfg.queryPowerStatus = STATUS_DEVICE_BUSY;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(BusMachine({Dword("ChildMask", 1)}), root, &cfg);
        auto tree = sim::pnp::Tree();
        const std::string bus = tree[0].instancePath, c0 = tree[1].instancePath;
        // Suspend hands back the status of the refusing driver itself rather than a general
        // failure code.
        EXPECT_EQ(sim::power::Suspend(PowerSystemSleeping1), STATUS_DEVICE_BUSY);
        EXPECT_EQ(sim::power::SystemState(), PowerSystemWorking);
        // The S0 requests follow the order of the queries, child before bus, unlike a real wake,
        // which starts at the bus. They are sent although the system did not leave the working
        // state, so that a driver which prepared for sleep on the query can undo it.
        EXPECT_EQ(PowerLog(false), (std::vector<std::string>{"QUERY_POWER S1 " + c0, "QUERY_POWER S1 " + bus,
                                                             "SET_POWER S0 " + c0, "SET_POWER S0 " + bus}));
        // After the veto the system is still working, so there is no sleep to resume from.
        EXPECT_EQ(sim::power::Resume(), STATUS_INVALID_DEVICE_STATE);

        // Shutdown asks nobody: SET_POWER S5 children first, and the system stays down.
        cfg.queryPowerStatus = STATUS_SUCCESS;
        EXPECT_EQ(sim::power::Shutdown(), STATUS_SUCCESS);
        auto sys = PowerLog(false);
        // These two follow the four records of the vetoed suspend in the same log, hence the look
        // at the tail.
        EXPECT_EQ(std::vector<std::string>(sys.end() - 2, sys.end()),
                  (std::vector<std::string>{"SET_POWER S5 " + c0, "SET_POWER S5 " + bus}));
        EXPECT_EQ(sim::power::SystemState(), PowerSystemShutdown);
        EXPECT_EQ(sim::power::Resume(), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(sim::power::Suspend(PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

// Refused parameters come first, then one D2 request is followed from the call to the freeing of
// its IRP. The refused calls pass a null context, which RecordDone would write through, so they
// also depend on the callback not running for a refused request.
TEST(PoRequestPowerIrp, WritesTheIrpFirstDispatchesFromItsOwnThreadAndFreesIt) {
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(TestMachine({}), root, &cfg);
        POWER_STATE d2;
        d2.DeviceState = PowerDeviceD2;
        EXPECT_EQ(PoRequestPowerIrp(root.pdo, IRP_MN_POWER_SEQUENCE, d2, RecordDone, nullptr, nullptr),
                  STATUS_INVALID_PARAMETER);
        POWER_STATE bad;
        // PowerDeviceMaximum is the end marker of the enumeration, one past D3, and so the first
        // value that is out of range.
        bad.DeviceState = PowerDeviceMaximum;
        EXPECT_EQ(PoRequestPowerIrp(root.pdo, IRP_MN_SET_POWER, bad, RecordDone, nullptr, nullptr),
                  STATUS_INVALID_PARAMETER);

        Done done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        PIRP irp = nullptr;
        // Starting the device may already have left entries in seen, so the checks below compare
        // against this count instead of zero.
        size_t before = cfg.seen.size();
        EXPECT_EQ(PoRequestPowerIrp(root.pdo, IRP_MN_SET_POWER, d2, RecordDone, &done, &irp), STATUS_PENDING);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(cfg.seen.size(), before) << "dispatched inside the call";
        KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(cfg.seen.size(), before + 1);
        // The pointer is compared but not followed, since the IRP may already be freed once the
        // callback has run.
        EXPECT_EQ(cfg.seen.back().irp, irp);
        EXPECT_EQ(cfg.seen.back().thread, "power-irp");
        EXPECT_EQ(cfg.seen.back().irql, PASSIVE_LEVEL);
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        EXPECT_EQ(done.minor, IRP_MN_SET_POWER);
        EXPECT_EQ(done.state.DeviceState, PowerDeviceD2);
        // RecordDone signals the event while the power thread is still finishing the request. The
        // pause lets that thread free the IRP before the count is taken.
        Sleep(1);
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks[0]);
}

TEST(PoStartNextPowerIrp, APowerIrpFinishedWithoutItBugChecks) {
    FakeConfig cfg;
    // Makes the fake driver finish its power IRPs without calling PoStartNextPowerIrp, which is
    // the rule under test.
    cfg.skipStartNext = true;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(TestMachine({}), root, &cfg);
        Done done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        POWER_STATE d3;
        d3.DeviceState = PowerDeviceD3;
        PoRequestPowerIrp(root.pdo, IRP_MN_SET_POWER, d3, RecordDone, &done, nullptr);
        KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        ShutdownAndDestroy(root);
    });
    // Here the bug check is the expected end, so r.ok() is not asked for. Without a bug check the
    // rule name below would mean nothing, hence ASSERT.
    ASSERT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.rule, "power-irp-without-start-next");
}

TEST(RemoteWake, ACompletedWaitWakeBringsTheSleepingSystemBack) {
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(TestMachine({}), root, &cfg);
        Done done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        POWER_STATE s3;
        // A wait-wake request carries a system state, the deepest sleep from which the device is
        // to wake the machine, so the other member of the POWER_STATE union is filled in.
        s3.SystemState = PowerSystemSleeping3;
        EXPECT_EQ(PoRequestPowerIrp(root.pdo, IRP_MN_WAIT_WAKE, s3, RecordDone, &done, nullptr), STATUS_PENDING);
        // The request is dispatched from another thread, so the test polls for up to 100 short
        // sleeps until the driver holds the IRP. Suspending earlier could put the system to sleep
        // before the wake is armed.
        for (int i = 0; i < 100 && cfg.heldWaitWake == nullptr; ++i) Sleep(1);
        ASSERT_NE(cfg.heldWaitWake, nullptr);
        EXPECT_EQ(sim::power::Suspend(PowerSystemSleeping3), STATUS_SUCCESS);
        PIRP ww = cfg.heldWaitWake;
        // Cleared before completion, because the IRP is freed afterwards and the configuration
        // must not keep a pointer to it.
        cfg.heldWaitWake = nullptr;
        ww->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(ww, 0);
        KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        EXPECT_EQ(done.minor, IRP_MN_WAIT_WAKE);
        // The callback can run before the wake has gone through the tree, so the state is polled
        // as well instead of being read once.
        for (int i = 0; i < 100 && sim::power::SystemState() != PowerSystemWorking; ++i) Sleep(1);
        EXPECT_EQ(sim::power::SystemState(), PowerSystemWorking);
        auto sys = PowerLog(false);
        // back() on an empty vector is undefined, so an empty log has to stop the test here.
        ASSERT_FALSE(sys.empty());
        EXPECT_EQ(sys.back().rfind("SET_POWER S0", 0), 0u);
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks[0]);
}

}  // namespace
