// Driver initialisation: descriptor framing, the OS-code choice of dispatchers, the shared
// driver context and unload.
#include "framework/dispatch/tests/spine_fixture.h"

using namespace spine;

namespace {

// These two differ from the fixture's Handler and PnpHandler, so a legacy field filled with one of
// them can never equal the main handler and be mistaken for it.
NTSTATUS OtherPowerHandler(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }
NTSTATUS OtherPnpHandler(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

struct Framing {
    // Goes into the descriptor's Signature; end goes into EndSignature.
    ULONG_PTR begin;
    ULONG_PTR end;
};

TEST(DriverInit, BadFramingWordsLeaveTheDriverObjectUntouched) {
    // The cases are a missing first word, a missing last word, the two words swapped, and a last
    // word that is off by one. Both words therefore have to match exactly, each in its own place.
    const Framing cases[] = {{0, VESKUSB_DESCRIPTOR_END_SIGNATURE},
                             {VESKUSB_DESCRIPTOR_SIGNATURE, 0},
                             {VESKUSB_DESCRIPTOR_END_SIGNATURE, VESKUSB_DESCRIPTOR_SIGNATURE},
                             {VESKUSB_DESCRIPTOR_SIGNATURE, VESKUSB_DESCRIPTOR_END_SIGNATURE + 1}};
    for (const Framing& c : cases) {
        auto result = RunMachine(12, [&] {
            VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
            d.Signature = c.begin;
            d.EndSignature = c.end;
            PDRIVER_OBJECT driver = nullptr;
            // No init callback is passed, so the object exists before VESKUSB_DriverInit runs and
            // the test can call that function itself and compare the table before and after.
            ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\spine", nullptr, &driver), STATUS_SUCCESS);
            PDRIVER_DISPATCH before = driver->MajorFunction[IRP_MJ_READ];
            UNICODE_STRING path{};
            EXPECT_EQ(VESKUSB_DriverInit(&d, driver, &path), STATUS_OBJECT_TYPE_MISMATCH);
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], before);
            EXPECT_EQ(driver->DriverUnload, nullptr);
            sim::io::DeleteDriverObject(driver, false);
        });
        EXPECT_RUN_OK(result);
    }
}

// The last argument of RunMachine names the outside library calls that fail. The failed version
// query must come back out of CreateDriver as STATUS_NOT_SUPPORTED, since no dispatcher can be
// chosen without a code.
TEST(DriverInit, FailedOsQueryFailsDriverInit) {
    auto result = RunMachine(12, [] {
        VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(CreateDriver(&d, &driver), STATUS_NOT_SUPPORTED);
    }, {}, {"VESKWH_QuerySystemVersion"});
    EXPECT_RUN_OK(result);
}

// Which dispatcher each OS code installs for power, PnP and system control.
struct OsCase {
    ULONG code;
    PDRIVER_DISPATCH power;
    PDRIVER_DISPATCH pnp;
    PDRIVER_DISPATCH systemControl;
};

TEST(DriverInit, OsCodeChoosesTheDispatchers) {
    // The rows sit on the edges of the masks: 1 and 2 around the legacy bit, 12 and 13 around the
    // end of the system control range. 1 << 12 is 0x1000, which lies in 0x1FFC, while 1 << 13 is
    // 0x2000, which does not. Code 33 matters because a shift count taken modulo 32 would turn it
    // into 1 and select the legacy dispatchers.
    const OsCase cases[] = {
        {1, VESKUSB_DispatchPowerLegacy, VESKUSB_DispatchPnpLegacy, VESKUSB_DispatchDefault},
        {2, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {3, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {4, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {5, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {6, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {11, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {12, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchSystemControl},
        {13, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchDefault},
        // Codes without a bit in the 32-bit masks match none of them.
        {32, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchDefault},
        {33, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchDefault},
        {0xFFFFFFFF, VESKUSB_DispatchPower, VESKUSB_DispatchPnp, VESKUSB_DispatchDefault},
    };
    for (const OsCase& c : cases) {
        auto result = RunMachine(c.code, [&] {
            VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
            // Both legacy fields are filled for every code. Code 1 must pick the legacy
            // dispatchers because of them, and the other codes must ignore them.
            d.PowerLegacyHandler = OtherPowerHandler;
            d.PnpLegacyHandler = OtherPnpHandler;
            PDRIVER_OBJECT driver = nullptr;
            ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], c.power) << "code " << c.code;
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], c.pnp) << "code " << c.code;
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL], c.systemControl) << "code " << c.code;
            // These entries and the unload routine do not depend on the code, so the same values
            // are expected in every row.
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], VESKUSB_DispatchRead);
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], VESKUSB_DispatchCreate);
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_SHUTDOWN], VESKUSB_DispatchDefault);
            EXPECT_EQ(driver->DriverUnload, VESKUSB_DriverUnload);
            sim::io::DeleteDriverObject(driver, true);
        });
        EXPECT_RUN_OK(result);
    }
}

// Under OS code 1 the legacy field alone decides; when it is the main handler, the main
// dispatcher is installed.
TEST(DriverInit, LegacyFieldDecidesUnderOsCodeOne) {
    struct Case {
        // Stored in both PowerLegacyHandler and PnpLegacyHandler, so one value is compared with
        // two different main handlers.
        PDRIVER_DISPATCH legacy;
        PDRIVER_DISPATCH expectedPower;
        PDRIVER_DISPATCH expectedPnp;
    };
    // A null legacy field gives the default dispatcher even though the main handlers are set.
    // Handler equals the descriptor's PowerHandler but not its PnpHandler, so power gets the main
    // dispatcher and PnP the legacy one; PnpHandler gives the mirror image.
    const Case cases[] = {{nullptr, VESKUSB_DispatchDefault, VESKUSB_DispatchDefault},
                          {Handler, VESKUSB_DispatchPower, VESKUSB_DispatchPnpLegacy},
                          {PnpHandler, VESKUSB_DispatchPowerLegacy, VESKUSB_DispatchPnp}};
    for (const Case& c : cases) {
        auto result = RunMachine(1, [&] {
            VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();   // PowerHandler Handler, PnpHandler PnpHandler
            d.PowerLegacyHandler = c.legacy;
            d.PnpLegacyHandler = c.legacy;
            PDRIVER_OBJECT driver = nullptr;
            ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
            // The index in the message comes from the address of c, which works only while c is a
            // reference into cases and not a copy.
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], c.expectedPower) << "case " << (&c - cases);
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], c.expectedPnp) << "case " << (&c - cases);
            sim::io::DeleteDriverObject(driver, true);
        });
        EXPECT_RUN_OK(result);
    }
}

TEST(DriverInit, MissingHandlerLeavesTheDefaultDispatcherPassingDown) {
    auto result = RunMachine(12, [] {
        VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
        // Cleared before CreateDriver, because the dispatcher for each major function is chosen
        // during initialisation.
        d.FlushBuffersHandler = nullptr;   // as the bus driver
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS], VESKUSB_DispatchDefault);
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(AddTestDevice(&d, driver, CreatePdo(), &device), STATUS_SUCCESS);
        Sender s;
        Request* flush = s.Send(device, IRP_MJ_FLUSH_BUFFERS);
        EXPECT_EQ(flush->status, STATUS_SUCCESS);
        // The bus count of 1 with a handler count of 0 shows that the request was passed down, not
        // completed by the test driver.
        EXPECT_EQ(g.busHandled[IRP_MJ_FLUSH_BUFFERS], 1);
        EXPECT_EQ(g.handled[IRP_MJ_FLUSH_BUFFERS], 0);
        s.FreeAll();
        UnloadAll(driver);
    });
    EXPECT_RUN_OK(result);
}

TEST(DriverContext, TwoDevicesShareOneContextAndUnloadRemovesBoth) {
    auto result = RunMachine(12, [] {
        VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT first = nullptr, second = nullptr;
        // The order of the two calls matters for the list checks below, which expect the first
        // device at the head and the second at the tail.
        ASSERT_EQ(AddTestDevice(&d, driver, CreatePdo(), &first), STATUS_SUCCESS);
        ASSERT_EQ(AddTestDevice(&d, driver, CreatePdo(), &second), STATUS_SUCCESS);

        PVESKUSB_DRIVER_CONTEXT context = Ext(first)->DriverContext;
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(Ext(second)->DriverContext, context);
        // The second AddTestDevice must find the existing context, so the creation hook has run
        // once for two devices.
        EXPECT_EQ(g.contextCreated, 1);
        EXPECT_EQ(context->DeviceCount, 2);
        EXPECT_EQ(context->OsVersionCode, 12u);
        // Flink is the head and Blink the tail, so together they show that a new device is
        // appended behind the earlier ones.
        EXPECT_EQ(context->DeviceExtensionList.Flink, &Ext(first)->DriverLink);
        EXPECT_EQ(context->DeviceExtensionList.Blink, &Ext(second)->DriverLink);
        // Both sides are cast to PVOID so that only the addresses are compared, whatever function
        // type the context field is declared with.
        EXPECT_EQ((PVOID)context->PoCallDriver, (PVOID)PoCallDriver);
        EXPECT_EQ((PVOID)context->PoStartNextPowerIrp, (PVOID)PoStartNextPowerIrp);
        EXPECT_EQ((PVOID)context->PoRequestPowerIrp, (PVOID)PoRequestPowerIrp);
        EXPECT_EQ((PVOID)context->PoSetPowerState, (PVOID)PoSetPowerState);

        // The driver object holds the thunks; each device has the dispatchers in its table.
        for (ULONG major = 0; major < VESKUSB_MAJOR_FUNCTION_COUNT; ++major) {
            EXPECT_EQ(driver->MajorFunction[major], VESKUSB_MajorFunctionThunk[major]);
            EXPECT_EQ(Ext(second)->DispatchTable[major], context->SavedMajorFunction[major]);
        }
        // Pins one saved entry to a real dispatcher. Without it the loop above would also pass if
        // the saved table and the device table both held thunks.
        EXPECT_EQ(context->SavedMajorFunction[IRP_MJ_READ], VESKUSB_DispatchRead);

        UnloadAll(driver);
        ASSERT_EQ(g.removedNoIrp.size(), 2u);
        ASSERT_EQ(g.deleted.size(), 2u);
        // The device hook runs once for each device, but the context is released once, when no
        // device is left to use it.
        EXPECT_EQ(g.deviceDeleted, 2);
        EXPECT_EQ(g.contextReleased, 1);
    });
    EXPECT_RUN_OK(result);
}

TEST(DriverContext, LastDeviceOutRestoresTheDispatchersAndANewDeviceBuildsANewContext) {
    auto result = RunMachine(12, [] {
        VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
        // Kept in a variable because the same physical device object is used again for the second
        // AddTestDevice.
        PDEVICE_OBJECT pdo = CreatePdo();
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(AddTestDevice(&d, driver, pdo, &device), STATUS_SUCCESS);
        (void)VESKUSB_DeleteDevice(device);
        // Deleting the only device releases the context at once, without waiting for the driver to
        // unload.
        EXPECT_EQ(g.contextReleased, 1);
        // While a device existed this entry held a thunk. The saved dispatcher must be back, or
        // the driver object would keep pointing at code meant for a driver with a context.
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], VESKUSB_DispatchRead);
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_SHUTDOWN], VESKUSB_DispatchDefault);

        ASSERT_EQ(AddTestDevice(&d, driver, pdo, &device), STATUS_SUCCESS);
        // The counter runs on across both contexts, so 2 proves that a new one was built and the
        // released one was not reused.
        EXPECT_EQ(g.contextCreated, 2);
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], VESKUSB_MajorFunctionThunk[IRP_MJ_READ]);
        UnloadAll(driver);
    });
    EXPECT_RUN_OK(result);
}

// Counts the call before refusing, so the test can tell a hook that was reached and failed from
// one that was never called.
NTSTATUS RefusingContextCreated(PVESKUSB_DRIVER_CONTEXT) {
    g.contextCreated++;
    return STATUS_DEVICE_CONFIGURATION_ERROR;
}

// A context that cannot be completed is freed and the driver object gets its dispatchers back.
TEST(DriverContext, FailedCreationRestoresTheDriverObject) {
    enum Failure { OsQuery, ContextHook, Pool };
    struct Case {
        Failure failure;
        NTSTATUS expected;
        // How often the creation hook runs before the failure. It is 0 for the OS query and the
        // allocation, so both of those must come before the hook.
        int hookCalls;
    };
    const Case cases[] = {{OsQuery, STATUS_NOT_SUPPORTED, 0},
                          {ContextHook, STATUS_DEVICE_CONFIGURATION_ERROR, 1},
                          {Pool, STATUS_INSUFFICIENT_RESOURCES, 0}};
    for (const Case& c : cases) {
        // Every case has its own RunMachine call and expects its counters to start at zero: Pool
        // expects 0 hook calls right after ContextHook has counted 1.
        auto result = RunMachine(12, [&] {
            VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
            PDRIVER_OBJECT driver = nullptr;
            // The driver object is initialised before any failure is armed. Driver initialisation
            // queries the OS version too, so an earlier failure would stop the test here and never
            // reach the context code.
            ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
            if (c.failure == OsQuery) {
                // Starts from the settings in force and changes only the list of failing calls.
                sim::outside::Settings settings = sim::outside::Current();
                settings.failing = {"VESKWH_QuerySystemVersion"};
                sim::outside::Configure(settings);
            }
            // Changing the descriptor this late still works because &d is handed to
            // VESKUSB_FindOrCreateDriverContext directly.
            if (c.failure == ContextHook) d.DriverContextCreated = RefusingContextCreated;
            if (c.failure == Pool) sim::FailAllocationNumber(1);
            PVESKUSB_DRIVER_CONTEXT context = nullptr;
            EXPECT_EQ(VESKUSB_FindOrCreateDriverContext(&d, driver, &context), c.expected);
            EXPECT_EQ(context, nullptr);
            EXPECT_EQ(g.contextCreated, c.hookCalls);
            for (ULONG major = 0; major < VESKUSB_MAJOR_FUNCTION_COUNT; ++major)
                EXPECT_NE(driver->MajorFunction[major], VESKUSB_MajorFunctionThunk[major]);
            // Matters most in the ContextHook case, where the allocation has already succeeded and
            // the context has to be freed again.
            EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_POOL_TAG), 0u);
            sim::io::DeleteDriverObject(driver, true);
        });
        EXPECT_RUN_OK(result);
    }
}

// A power routine that cannot be found is not an error: the device is still added, and code that
// uses these context fields has to expect null.
TEST(DriverContext, FailedPowerLookupsLeaveTheirSlotsEmpty) {
    auto result = RunMachine(12, [] {
        VESKUSB_DRIVER_DESCRIPTOR d = MakeDescriptor();
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(CreateDriver(&d, &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(AddTestDevice(&d, driver, CreatePdo(), &device), STATUS_SUCCESS);
        PVESKUSB_DRIVER_CONTEXT context = Ext(device)->DriverContext;
        EXPECT_EQ(context->PoCallDriver, nullptr);
        // This lookup succeeds although the one for PoCallDriver failed, so one failure must not
        // stop the others.
        EXPECT_EQ((PVOID)context->PoStartNextPowerIrp, (PVOID)PoStartNextPowerIrp);
        EXPECT_EQ(context->PoRequestPowerIrp, nullptr);
        EXPECT_EQ((PVOID)context->PoSetPowerState, (PVOID)PoSetPowerState);

        // Without PoCallDriver a refused power IRP still goes down to the bus.
        Sender s;
        Request* r = s.Power(device, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(g.busHandled[IRP_MJ_POWER], 1);
        s.FreeAll();
        UnloadAll(driver);
    }, {}, {"VESKWH_FindPoCallDriver", "VESKWH_FindPoRequestPowerIrp"});
    EXPECT_RUN_OK(result);
}

}  // namespace
