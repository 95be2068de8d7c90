// The CDC class driver record and its object's life through the framework's binding: Create
// at the bind, Start's notification I/O, Destroy at stop, a failure at every allocation.
#include "classes/tests/cdc_fixture.h"
#include "classes/cdc/cdc_notify_io.h"
#include "classes/cdc/notify/notify_engine.h"

namespace {

using namespace cdctest;

// The order matters: the failure test records its counts by position and compares base[0] with the
// function tag and base[1] with the IRP tag.
const ULONG kTags[] = {VESKCDC_TAG_FUNCTION, VESKCDC_TAG_IRP, VESKUSB_TAG_COPY};

// The table is passed without a count; the empty second entry closes it.
const VESKUSB_BINDING kCdcOnly[] = {{&VESKCDC_CdcClassDriver, nullptr, nullptr, nullptr, nullptr, {}}, {}};

VESKUSB_DRIVER_DESCRIPTOR CdcDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = {};
    d.Bindings = kCdcOnly;
    return d;
}

// Each call gets a new machine, while the descriptor is static and so outlives every one of them.
void RunBound(const std::function<void(Machine&)>& body) {
    static const VESKUSB_DRIVER_DESCRIPTOR descriptor = CdcDescriptor();
    RunOnDevice(sim::usb::MakeCdcDevice(CdcDevice{}), &descriptor, body, {VESKCDC_TAG_IRP});
}

TEST(CdcClassDriver, Record) {
    const VESKUSB_CLASS_DRIVER& r = VESKCDC_CdcClassDriver;
    EXPECT_EQ(r.Signature, 0x598464C0u);
    EXPECT_EQ(r.EndSignature, 0xB91811D0u);
    EXPECT_EQ(r.InterfaceClass, 2u);
    EXPECT_EQ(r.InterfaceSubClass, -1);
    EXPECT_EQ(r.InterfaceProtocol, -1);
    // The reserved entries are real functions, called here through the record, and they answer
    // with a failure.
    EXPECT_EQ(r.Reserved0(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.Reserved5(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.Create, &VESKCDC_Create);
    EXPECT_EQ(r.Start, &VESKCDC_Start);
    EXPECT_EQ(r.Destroy, &VESKCDC_Destroy);
    EXPECT_EQ(r.QueryPipes, &VESKCDC_QueryPipes);
    EXPECT_EQ(r.CreateEx, &VESKCDC_CreateEx);
    EXPECT_EQ(r.StartEx, &VESKCDC_StartEx);
    EXPECT_EQ(r.DestroyEx, &VESKCDC_DestroyEx);
    EXPECT_EQ(r.QueryPipesEx, &VESKCDC_QueryPipesEx);
}

// The test never calls Create or Start itself: the framework's start runs both through the record,
// and its stop leads to Destroy, which clears the context.
TEST(CdcClassDriver, StartAllocatesTheNotificationIoAndStopFreesIt) {
    RunBound([](Machine& m) {
        ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
        auto f = static_cast<PVESKCDC_FUNCTION>(m.extension->FunctionContext);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(m.extension->BoundClassDriver, &VESKCDC_CdcClassDriver);
        EXPECT_NE(f->InterruptIrp, nullptr);
        // One stack location more than the lower device needs leaves the class driver a location
        // of its own in the IRP.
        EXPECT_EQ(f->InterruptIrp->StackCount, m.extension->LowerDeviceObject->StackSize + 1);
        EXPECT_NE(f->InterruptUrb, nullptr);
        EXPECT_NE(f->ResetUrb, nullptr);
        // Start only allocates the IRP and the URBs. Processing begins with a separate call to
        // VESKCDC_StartNotificationProcessing, which is what this counter counts.
        EXPECT_EQ(f->StartCount, 0);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_IRP), 1u);
        EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_SUCCESS);
        EXPECT_EQ(m.extension->FunctionContext, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_IRP), 0u);
    });
}

// The stop of notification processing: a stop without a start fails, a start beyond the
// first is counted down, the last stop ends it.
TEST(CdcClassDriver, StopOfNotificationProcessing) {
    RunBound([](Machine& m) {
        // A NULL function counts as already stopped, so this succeeds even before anything is
        // bound.
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(nullptr), STATUS_SUCCESS);
        ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
        auto f = static_cast<PVESKCDC_FUNCTION>(m.extension->FunctionContext);
        // The object exists but its StartCount is 0, and a stop must not take it below that.
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(f), STATUS_UNSUCCESSFUL);
        ASSERT_EQ(VESKCDC_StartNotificationProcessing(f), STATUS_SUCCESS);
        ASSERT_EQ(VESKCDC_StartNotificationProcessing(f), STATUS_SUCCESS);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(f), STATUS_SUCCESS);
        // Two starts made the count 2; the first stop only lowers it to 1 and the second one
        // brings it to 0.
        EXPECT_EQ(f->StartCount, 1);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(f), STATUS_SUCCESS);
        EXPECT_EQ(f->StartCount, 0);
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(f), STATUS_UNSUCCESSFUL);
        PDEVICE_OBJECT owner = f->DeviceObject;
        // The count is 0 at this point, which alone would give STATUS_UNSUCCESSFUL. The different
        // status expected here shows that the device object is checked before the count.
        f->DeviceObject = nullptr;
        EXPECT_EQ(VESKCDC_StopNotificationProcessingExGen(f), STATUS_INVALID_PARAMETER);
        // Put back before the framework's stop, which tears the object down.
        f->DeviceObject = owner;
        EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_SUCCESS);
    });
}

// Nothing has been bound yet, so there is no object. Start needs one and fails; Destroy takes its
// absence as done, so a cleanup path may call it without checking first.
TEST(CdcClassDriver, StartAndDestroyWithoutAnObject) {
    RunBound([](Machine& m) {
        EXPECT_EQ(VESKCDC_Start(m.device), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(VESKCDC_StartEx(m.device, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(VESKCDC_Destroy(m.device), STATUS_SUCCESS);
        EXPECT_EQ(VESKCDC_DestroyEx(m.device, nullptr), STATUS_SUCCESS);
    });
}

// Every allocation that Create and Start make, failed in turn: a failure status, no function
// object and none of the class driver's pool left; the configuration's own records go at stop.
TEST(CdcClassDriver, PoolFailureAtEachAllocationOfCreateAndStart) {
    // A first run without failures measures how many allocations a start makes; the loop below
    // then fails each number from 1 up to that count, one per run.
    uint64_t allocations = 0;
    RunBound([&](Machine& m) {
        const uint64_t before = sim::AllocationCount();
        ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
        allocations = sim::AllocationCount() - before;
        EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_SUCCESS);
    });
    // Keeps the loop from passing without testing anything if the counting run saw too few
    // allocations.
    ASSERT_GT(allocations, 5u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        // A new machine per number, so that what one failed start leaves cannot shift the
        // numbering of the next.
        RunBound([&](Machine& m) {
            uint64_t base[3];
            for (int t = 0; t < 3; ++t) base[t] = sim::PoolOutstandingBlocks(kTags[t]);
            // Armed only after the machine is built, so that n counts from the start of the bind,
            // as in the measuring run.
            sim::FailAllocationNumber(n);
            NTSTATUS status = VESKUSB_StartBoundFunction(m.device);
            // Disarmed before anything else runs, or a failure not yet reached could strike during
            // the stop.
            sim::ClearAllocationFailures();
            // A start may survive a lost allocation. Then the object has to be there; a half-built
            // state, success without an object or failure with one, is what both branches exclude.
            if (NT_SUCCESS(status)) {
                EXPECT_NE(m.extension->FunctionContext, nullptr);
            } else {
                EXPECT_EQ(m.extension->FunctionContext, nullptr);
                EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_FUNCTION), base[0]);
                EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_IRP), base[1]);
            }
            (void)VESKUSB_StopBoundFunction(m.device);
            // Whichever way the start went, after the stop both counts must be back where they
            // began.
            EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_FUNCTION), base[0]);
            EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_IRP), base[1]);
        });
    }
}

}  // namespace
