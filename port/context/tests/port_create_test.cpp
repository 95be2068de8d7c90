// Creation and teardown of the port context on the framework's device-test machine: a pool
// failure at any allocation of creation fails it and leaves nothing behind, and teardown waits
// for a DPC of the port that is still running on another processor.
#include <gtest/gtest.h>

#include "port/context/tests/port_context_fixture.h"
#include "tests/support/seeds.h"

namespace {

constexpr ULONG kTags[] = {MAKE_POOL_TAG("VUgz"), MAKE_POOL_TAG("VUgp"), MAKE_POOL_TAG("Irp ")};

struct Pool {
    uint64_t blocks[3] = {};
    bool operator==(const Pool&) const = default;
};

Pool Outstanding() {
    Pool p;
    for (size_t i = 0; i < 3; ++i) p.blocks[i] = sim::PoolOutstandingBlocks(kTags[i]);
    return p;
}

size_t EnabledInterfaces() { return sim::io::DeviceInterfaces(nullptr, true).size(); }

// Every value whose reading or rule allocates: parameters, the line-control string, the
// template link, the interfaces and the "SuccesfulStop" write.
void Configure(PDEVICE_OBJECT pdo) {
    devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
    devtest::SetDword(pdo, u"EnableCR10797", 1);
    devtest::SetValue(pdo, u"InitialLineControl", REG_SZ, sim::reg::StringBytes(u"8N1"));
}

TEST(PortCreate, PoolFailureAtEveryAllocationLeavesNothingBehind) {
    uint64_t allocations = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        NTSTATUS status = STATUS_PENDING;
        bool clean = false;
        auto result = porttest::OnPortMachine(6, [&](devtest::Machine& m) {
            PDEVICE_OBJECT pdo = devtest::CreatePdo();
            Configure(pdo);
            Pool before = Outstanding();
            porttest::added = [&](PDEVICE_OBJECT device) {
                uint64_t base = sim::AllocationCount();
                sim::FailAllocationNumber(n);
                NTSTATUS s = VESKMODEM_CreatePortContext(device);
                sim::ClearAllocationFailures();
                allocations = sim::AllocationCount() - base;
                return s;
            };
            status = m.Add(pdo);
            if (NT_SUCCESS(status)) return;
            clean = Outstanding() == before && devtest::PlainLinks().empty() && EnabledInterfaces() == 0 &&
                    sim::io::OutstandingIrps() == 0 && m.DeviceOn(pdo) == nullptr;
        });
        EXPECT_RUN_OK(result);
        if (allocations < n) {
            EXPECT_EQ(status, STATUS_SUCCESS) << "no allocation failed";
            EXPECT_GT(n, 10u) << "creation allocates the context, parameters, ring, IRPs and URBs";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(clean);
        if (HasFailure()) break;
    }
}

// Teardown cancels the timers and dequeues the DPCs; a DPC already running elsewhere is waited
// for before the context goes.
TEST(PortCreate, TeardownWaitsForADpcRunningOnAnotherProcessor) {
    struct Shared {
        volatile LONG started = 0;
        volatile LONG finished = 0;
        volatile LONG freed = 0;
        volatile LONG freedBeforeDpcEnded = 0;
    };
    bool sawRunning = false;
    pn48test::ForEachSeed(20, [&](uint64_t seed) {
        static Shared s;
        s = Shared{};
        bool runningAtTeardown = false;
        auto result = porttest::OnPortMachine(
            6,
            [&](devtest::Machine& m) {
                PDEVICE_OBJECT pdo = devtest::CreatePdo();
                devtest::SetDword(pdo, u"DisableCommPortRegistration", 1);
                ASSERT_EQ(m.Add(pdo), STATUS_SUCCESS);
                PDEVICE_OBJECT device = m.DeviceOn(pdo);
                PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(device);
                // One of the port's own DPC objects, given a routine that takes a while.
                PKDPC dpc = &port->Dpcs[VESKMODEM_DPC_NULL_0];
                KeInitializeDpc(dpc, [](PKDPC, PVOID, PVOID, PVOID) {
                    s.started = 1;
                    for (int i = 0; i < 20; ++i) KeStallExecutionProcessor(10);
                    if (s.freed != 0) s.freedBeforeDpcEnded = 1;
                    s.finished = 1;
                }, port);
                sim::Thread other = sim::CreateThread("other", [] {
                    for (int i = 0; i < 200; ++i) KeStallExecutionProcessor(10);
                });
                LARGE_INTEGER due;
                due.QuadPart = -1000;
                KeSetTimer(&port->Timers[VESKMODEM_TIMER_READ_TOTAL], due, dpc);
                while (s.started == 0) KeStallExecutionProcessor(10);
                runningAtTeardown = s.finished == 0;
                EXPECT_EQ(VESKMODEM_FreePortContext(device), STATUS_SUCCESS);
                s.freed = 1;
                EXPECT_EQ(VESKUSB_GetExtension(device)->DriverDeviceContext, nullptr);
                sim::JoinThread(other);
            },
            2, seed);
        EXPECT_RUN_OK(result);
        EXPECT_EQ(s.freedBeforeDpcEnded, 0);
        sawRunning |= runningAtTeardown;
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_TRUE(sawRunning);
    }
}

}  // namespace
