// The bus hooks on a framework device over a small bus: the parent instance ID at addition, the
// scenario's filler interfaces, the start's refusal on OS code 1, and a clean deletion.
#include <gtest/gtest.h>

#include "bus/hooks/bus_hooks.h"
#include "bus/instances/instance_registry.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// How the PDO below answers IRP_MN_QUERY_ID(BusQueryInstanceID).
enum class IdAnswer { Id, SuccessWithoutId, Untouched };
// Each case of the add test sets this before its machine starts and the test puts Id back at the
// end, because the other tests need an add that succeeds.
IdAnswer g_answer = IdAnswer::Id;

// Answers just the instance ID query itself and hands every other request to the small bus. The
// three answers differ in status and Information: an ID with success, success with Information 0,
// or the IRP completed as it came.
NTSTATUS PdoDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_ID &&
        stack->Parameters.QueryId.IdType == BusQueryInstanceID) {
        // An untouched query keeps the status its sender put in; the add is expected to end with
        // STATUS_NOT_SUPPORTED then.
        NTSTATUS status = irp->IoStatus.Status;
        if (g_answer != IdAnswer::Untouched) {
            status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
            if (g_answer == IdAnswer::Id) {
                static const char16_t kId[] = u"5&2a3b4c5d&0&3";
                // The ID has to be in pool memory because whoever receives it frees it. sizeof
                // covers the terminating NUL: 14 characters and the NUL make 15 * 2 = 30 bytes.
                auto id = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, sizeof(kId), MAKE_POOL_TAG("usbh")));
                if (id != nullptr)
                    std::memcpy(id, kId, sizeof(kId));
                else
                    status = STATUS_INSUFFICIENT_RESOURCES;
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
            }
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The status comes from the local variable, since the IRP may no longer exist once it is
        // completed.
        return status;
    }
    return BusDispatch(device, irp);
}

// Drops the status of the deletion hook so that it fits the descriptor's DeviceDeleted member.
void Deleted(PDEVICE_OBJECT device) { (void)CDCBUS_DeviceDeleted(device); }

VESKUSB_DRIVER_DESCRIPTOR BusDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
    d.DeviceAdded = CDCBUS_DeviceAdded;
    d.DeviceDeleted = Deleted;
    d.StartDevice = CDCBUS_StartDevice;
    d.StopDevice = CDCBUS_StopDevice;
    return d;
}

// Runs Body on a booted machine whose PDOs answer through PdoDispatch. A failed ASSERT in Body
// leaves only Body, so Finish still runs and the result is still checked.
template <typename Body>
void OnBus(ULONG osCode, Body body) {
    auto result = RunMachine(osCode, [&] {
        g.bus.dispatch = PdoDispatch;
        Machine m;
        m.descriptor = BusDescriptor();
        m.Boot();
        // A fatal failure inside Boot returns from Boot alone, so it is looked for here before
        // Body uses a machine that is not up.
        if (::testing::Test::HasFatalFailure()) return;
        body(m);
        m.Finish();
    });
    EXPECT_RUN_OK(result);
}

// The add succeeds only with a real ID. Without one it must fail and leave no device on the PDO,
// whether the query claimed success or was not answered.
TEST(BusHooks, ParentInstanceIdDecidesTheAdd) {
    struct Case {
        const char* what;
        IdAnswer answer;
        NTSTATUS add;
    };
    const Case cases[] = {
        {"the PDO's ID", IdAnswer::Id, STATUS_SUCCESS},
        {"success without an ID", IdAnswer::SuccessWithoutId, STATUS_UNSUCCESSFUL},
        {"not answered", IdAnswer::Untouched, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        g_answer = c.answer;
        OnBus(12, [&](Machine& m) {
            PDEVICE_OBJECT pdo = CreatePdo();
            EXPECT_EQ(m.Add(pdo), c.add) << c.what;
            PDEVICE_OBJECT fdo = m.DeviceOn(pdo);
            if (!NT_SUCCESS(c.add)) {
                EXPECT_EQ(fdo, nullptr) << c.what;
                return;
            }
            ASSERT_NE(fdo, nullptr);
            PCDCBUS_BUS_CONTEXT context = CDCBUS_GetBusContext(Ext(fdo));
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(std::u16string(context->ParentInstanceId), u"5&2a3b4c5d&0&3");
            EXPECT_EQ(context->Fdo, fdo);
            EXPECT_NE(fdo->Flags & DO_POWER_PAGABLE, 0u);
            // This is the only device added on the machine, so its registry node must exist and
            // hold no other context.
            EXPECT_TRUE(CDCBUS_IsAloneInInstanceNode(context));
            EXPECT_NE(context->InstanceNode, nullptr);
            EXPECT_EQ(context->RequestQueue.Target, fdo);
        });
    }
    g_answer = IdAnswer::Id;
}

// The filler flag has to be TRUE only when the chosen scenario's own key holds the value 1; a
// missing scenario, a missing value and 0 all leave it FALSE.
TEST(BusHooks, ScenarioFillsMissingInterfaces) {
    struct Case {
        const char* what;
        std::optional<ULONG> scenario;
        std::optional<ULONG> fake;
        BOOLEAN fill;
    };
    const Case cases[] = {
        {"no Scenarios subkey", std::nullopt, std::nullopt, FALSE},
        {"scenario without the value", 3, std::nullopt, FALSE},
        {"scenario 3 fakes them", 3, 1, TRUE},
        {"scenario 3 with 0", 3, 0, FALSE},
    };
    for (const Case& c : cases) {
        OnBus(12, [&](Machine& m) {
            PDEVICE_OBJECT pdo = CreatePdo();
            if (c.scenario) sim::reg::SetDword(DriverKeyPath(pdo) + u"\\Scenarios", u"Scenario", *c.scenario);
            if (c.fake)
                sim::reg::SetDword(DriverKeyPath(pdo) + u"\\Scenarios\\Scenario_3", u"FakeMissingInterfaces", *c.fake);
            // The registry values are written before the add, since the flag is checked right
            // after it and no start takes place.
            ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS) << c.what;
            EXPECT_EQ(Ext(m.DeviceOn(pdo))->FillMissingInterfaces, c.fill) << c.what;
        });
    }
}

// Whichever allocation of the add fails, the add fails with nothing left behind, or succeeds.
TEST(BusHooks, AddSurvivesEachFailedAllocation) {
    // The first run counts the allocations of a successful add. The loop then repeats the add once
    // for each of them, failing number 1, then 2, up to the count, on a fresh machine every time.
    uint64_t allocations = 0;
    OnBus(12, [&](Machine& m) {
        PDEVICE_OBJECT pdo = CreatePdo();
        // The same scenario value is set in both runs, so that the failing adds take the path
        // whose allocations were counted.
        sim::reg::SetDword(DriverKeyPath(pdo) + u"\\Scenarios", u"Scenario", 3);
        const uint64_t before = sim::AllocationCount();
        ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
        allocations = sim::AllocationCount() - before;
    });
    ASSERT_GT(allocations, 0u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        OnBus(12, [&](Machine& m) {
            PDEVICE_OBJECT pdo = CreatePdo();
            sim::reg::SetDword(DriverKeyPath(pdo) + u"\\Scenarios", u"Scenario", 3);
            // Armed after the PDO and the registry are set up, so the failure falls inside the add
            // and not in the preparation.
            sim::FailAllocationNumber(n);
            NTSTATUS status = m.Add(pdo);
            // Cleared before the checks and the teardown, which must not run into a failure meant
            // for the add.
            sim::ClearAllocationFailures();
            // An add may get by without some allocation, so success is accepted too, but then the
            // device must have its bus context.
            if (NT_SUCCESS(status)) {
                EXPECT_NE(CDCBUS_GetBusContext(Ext(m.DeviceOn(pdo))), nullptr) << n;
            } else {
                EXPECT_EQ(m.DeviceOn(pdo), nullptr) << n;
            }
        });
    }
}

// OS code 1 is refused after the policies are read and before anything is parsed.
TEST(BusHooks, StartRefusesOsCodeOne) {
    auto result = RunMachine(1, [&] {
        PDEVICE_OBJECT pdo = CreatePdo();
        // Test mode makes a start succeed despite a failed parse, but the refusal returns before
        // that choice, so it must win even with 1 here.
        SetDword(pdo, u"TestMode", 1);
        SetDword(pdo, u"MultipleInstancePolicy", 4);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\bushooks", nullptr, &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT fdo = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, sizeof(VESKUSB_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
                  STATUS_SUCCESS);
        VESKUSB_DRIVER_CONTEXT driverContext{};
        driverContext.OsVersionCode = 1;
        CDCBUS_BUS_CONTEXT context{};
        // A marker no parse has written: finding it unchanged after the start proves that
        // ParseConfiguration did not run.
        context.ParseStatus = STATUS_PENDING;
        PVESKUSB_DEVICE_EXTENSION e = Ext(fdo);
        // The extension is zeroed before its fields are set, so everything the start reads besides
        // them is 0 or null.
        RtlZeroMemory(e, sizeof(*e));
        e->DriverContext = &driverContext;
        e->PhysicalDeviceObject = pdo;
        e->DriverDeviceContext = &context;
        EXPECT_EQ(CDCBUS_StartDevice(fdo), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(context.TestMode, 1u);
        EXPECT_EQ(context.MultipleInstancePolicy, 4u);
        EXPECT_EQ(context.ParseStatus, STATUS_PENDING) << "nothing parsed";
        // The context lives on this stack frame, so it is detached before the device is deleted.
        // The same step gives the case of a start without a bus context.
        e->DriverDeviceContext = nullptr;
        EXPECT_EQ(CDCBUS_StartDevice(fdo), STATUS_INVALID_PARAMETER);
        IoDeleteDevice(fdo);
        sim::io::DeleteDriverObject(driver, false);
        UnloadAll(nullptr);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
