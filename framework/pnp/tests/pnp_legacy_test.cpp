// Where the OS code 1 PnP handler differs from the main one: each row runs under both.
#include <gtest/gtest.h>

#include "framework/pnp/tests/pnp_fixture.h"

namespace fwpnp {
namespace {

using Strings = std::vector<std::string>;

// Gives the log entries added after a mark, where a mark is an earlier g.log.size(). With mark 3
// and five entries it returns entries 3 and 4, so a row compares only what its own step caused.
// The log must not have been shortened since the mark was taken.
Strings Since(size_t mark) { return Strings(g.log.begin() + static_cast<long>(mark), g.log.end()); }

// The preset IoStatus with which the bus saw the last IRP of that minor.
NTSTATUS BusPreset(UCHAR minor) {
    // Searched from the end, so a minor sent twice in one row yields the status of its latest
    // trip.
    for (auto it = g.bus.rbegin(); it != g.bus.rend(); ++it)
        if (it->minor == minor) return it->preset;
    // The failure recorded here is what fails the test. The 0 returned below equals
    // STATUS_SUCCESS, so the caller's own comparison could still match.
    ADD_FAILURE() << "minor " << int(minor) << " never reached the bus";
    return 0;
}
bool BusSaw(UCHAR minor) {
    for (const BusSeen& s : g.bus)
        if (s.minor == minor) return true;
    return false;
}

VESKUSB_QUEUE_STATE g_queueAtDecision;
// Installed as the descriptor's QueryStop hook. It copies the queue state at the moment the
// handler asks, which can't be read afterwards, and agrees to the stop so that the request carries
// on.
NTSTATUS QueryStopNotingQueue(PDEVICE_OBJECT device) {
    g_queueAtDecision = Ext(device)->QueueState;
    return STATUS_SUCCESS;
}

// Sends a PnP minor but fills in the Power part of the stack location, because the legacy handler
// reads 0x17 and 0x18 as power requests. Type decides which member of the State union is written.
// The state is a plain ULONG so that a row can pass a value outside the enumeration.
NTSTATUS PowerMinor(Machine& m, UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
    return m.Pnp(minor, [&](PIO_STACK_LOCATION next) {
        next->Parameters.Power.Type = type;
        if (type == DevicePowerState)
            next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
        else
            next->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(state);
    });
}

// One difference between the handlers. The body gets a device that is already started and picks
// its expected values by the legacy flag.
struct Row {
    const char* name;
    std::function<void(Machine&, bool legacy)> body;
};

const Row kRows[] = {
    {"query-stop and query-remove leave IoStatus as it came",
     [](Machine& m, bool legacy) {
         ASSERT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
         // The preset is the status in the IRP when the bus gets it. The main handler stores a
         // success first, while the legacy one sends the IRP on with the STATUS_NOT_SUPPORTED it
         // arrived with.
         EXPECT_EQ(BusPreset(IRP_MN_QUERY_STOP_DEVICE), legacy ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS);
         EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_STOP_PENDING);
         EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_HOLD);
         // Ends the pending stop, so that the query-remove below doesn't start from the
         // stop-pending state.
         ASSERT_EQ(m.Pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
         (void)m.Pnp(IRP_MN_QUERY_REMOVE_DEVICE);
         EXPECT_EQ(BusPreset(IRP_MN_QUERY_REMOVE_DEVICE), legacy ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS);
         EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_REMOVE_PENDING);
     }},
    {"query-stop holds the queue before deciding only in the main handler",
     [](Machine& m, bool legacy) {
         m.descriptor.QueryStop = QueryStopNotingQueue;
         // Seeded with a value that neither handler is expected to show, so the check below also
         // fails if the hook did not run.
         g_queueAtDecision = VESKUSB_QUEUE_FAIL;
         sim::VTime before = sim::Now();
         (void)m.Pnp(IRP_MN_QUERY_STOP_DEVICE);
         EXPECT_EQ(g_queueAtDecision, legacy ? VESKUSB_QUEUE_PASS : VESKUSB_QUEUE_HOLD);
         // Compares two booleans: the main handler must use at least 100 ms of simulated time, and
         // the legacy one must use less.
         EXPECT_EQ(sim::Now() - before >= 100 * sim::kMs, !legacy) << "the 100 ms pause";
         m.descriptor.QueryStop = nullptr;
     }},
    {"a refused query-stop leaves the legacy queue alone",
     [](Machine& m, bool legacy) {
         // A nonzero busy count is what makes both handlers refuse the stop.
         m.ext()->BusyCount = 1;
         m.ext()->QueueState = VESKUSB_QUEUE_HOLD;   // as a power transition would leave it
         EXPECT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
         // Starting from HOLD makes the difference visible. The main handler reopens the queue
         // when it refuses, while the legacy one has not touched it and so leaves HOLD in place.
         EXPECT_EQ(m.ext()->QueueState, legacy ? VESKUSB_QUEUE_HOLD : VESKUSB_QUEUE_PASS);
         m.ext()->QueueState = VESKUSB_QUEUE_PASS;
         m.ext()->BusyCount = 0;
     }},
    {"cancel-stop re-dispatches held requests before or after StartDevice",
     [](Machine& m, bool legacy) {
         OnAppThread([&] {
             sim::app::Handle h;
             ASSERT_EQ(sim::app::CreateFile("\\\\.\\pnpt1", &h), STATUS_SUCCESS);
             (void)m.Pnp(IRP_MN_QUERY_STOP_DEVICE);
             sim::app::Overlapped read;
             char buffer[2];
             // The pending stop holds the queue, so the read waits there instead of reaching the
             // driver's read callback.
             EXPECT_EQ(sim::app::ReadFile(h, buffer, sizeof(buffer), nullptr, &read), STATUS_PENDING);
             // Taken once the read is held, so the slice covers only what the cancel-stop sets
             // off.
             size_t mark = g.log.size();
             EXPECT_EQ(m.Pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
             // A zero wait means that the read must already be complete when the cancel-stop
             // returns.
             EXPECT_TRUE(read.Wait(0));
             // The legacy handler lets the held read run before it tells the driver that the stop
             // is off. The main handler calls StopPending and StartDevice first, so there the read
             // finds a restarted device.
             EXPECT_EQ(Since(mark), legacy ? (Strings{"Read", "StopPending 0", "StartDevice"})
                                           : (Strings{"StopPending 0", "StartDevice", "Read"}));
             EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
         });
     }},
    {"query-interface: a hook success completes the legacy IRP here",
     [](Machine& m, bool legacy) {
         m.descriptor.QueryInterface = QueryInterfaceHook;
         EXPECT_EQ(m.Pnp(IRP_MN_QUERY_INTERFACE), STATUS_SUCCESS);
         // With a successful hook the legacy handler ends the IRP itself and the bus sees nothing.
         // The main handler still passes it down.
         EXPECT_EQ(BusSaw(IRP_MN_QUERY_INTERFACE), !legacy);
         // Without this, the IRP that the main handler passed down above would satisfy the BusSaw
         // check after the second query.
         g.bus.clear();
         g.hookStatus = STATUS_NOT_SUPPORTED;
         EXPECT_EQ(m.Pnp(IRP_MN_QUERY_INTERFACE), STATUS_NOT_SUPPORTED);
         EXPECT_TRUE(BusSaw(IRP_MN_QUERY_INTERFACE)) << "a failure is passed down";
         m.descriptor.QueryInterface = nullptr;
     }},
    {"query-id and query-pnp-device-state hooks are not called",
     [](Machine& m, bool legacy) {
         m.descriptor.QueryId = QueryIdHook;
         m.descriptor.QueryPnpDeviceState = QueryPnpDeviceStateHook;
         size_t mark = g.log.size();
         (void)m.Pnp(IRP_MN_QUERY_ID);
         (void)m.Pnp(IRP_MN_QUERY_PNP_DEVICE_STATE);
         // The empty list for legacy shows that neither hook ran, although both are installed.
         EXPECT_EQ(Since(mark), legacy ? Strings{} : (Strings{"QueryId", "QueryPnpDeviceState"}));
         // The main handler answers the id query from the hook and stops there, so only the legacy
         // run shows it at the bus. The device-state query goes down under both, hook or not.
         EXPECT_EQ(BusSaw(IRP_MN_QUERY_ID), legacy);
         EXPECT_TRUE(BusSaw(IRP_MN_QUERY_PNP_DEVICE_STATE));
         m.descriptor.QueryId = nullptr;
         m.descriptor.QueryPnpDeviceState = nullptr;
     }},
    {"capabilities are neither prepared nor rewritten",
     [](Machine& m, bool legacy) {
         DEVICE_CAPABILITIES caps{};
         (void)m.Pnp(IRP_MN_QUERY_CAPABILITIES,
                     [&](PIO_STACK_LOCATION next) { next->Parameters.DeviceCapabilities.Capabilities = &caps; });
         // The block starts zeroed, so a Size of 0 at the bus shows that the legacy handler sent
         // it down unprepared.
         EXPECT_EQ(g.capsAsSent.Size, legacy ? 0u : sizeof(DEVICE_CAPABILITIES));
         // The count is back at zero, so the query has left no I/O reference outstanding under
         // either handler.
         EXPECT_EQ(m.ext()->IoCount, 0);
         if (legacy) return;   // the bus answers only a prepared block
         EXPECT_EQ(caps.Removable, 0u);
         EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
     }},
    {"minor 0x17: a device power request under OS code 1, surprise removal otherwise",
     [](Machine& m, bool legacy) {
         size_t mark = g.log.size();
         // Device states run from 1 (D0) to 4 (D3), so 9 is out of range. The main handler doesn't
         // look at it, because there the same minor means surprise removal.
         EXPECT_EQ(PowerMinor(m, 0x17, DevicePowerState, 9), STATUS_SUCCESS);
         if (!legacy) {
             EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_SURPRISE_REMOVED);
             return;
         }
         EXPECT_EQ(m.ext()->CurrentDevicePowerState, PowerDeviceD3) << "outside 1 to 4 counts as D3";
         EXPECT_EQ(m.ext()->PolicyDevicePowerState, PowerDeviceD3);
         (void)PowerMinor(m, 0x17, SystemPowerState, PowerSystemSleeping3);
         // The list still has its single entry from the first request. The numbers in it are
         // enumerator values: 4 is D3 and 1 is D0.
         EXPECT_EQ(Since(mark), Strings{"DevicePowerChanged 4 was 1"}) << "a system request is only passed down";
         EXPECT_EQ(PowerMinor(m, 0x17, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
         EXPECT_EQ(m.ext()->CurrentDevicePowerState, PowerDeviceD0) << "recorded when the D0 request succeeded";
         EXPECT_EQ(m.ext()->PolicyDevicePowerState, PowerDeviceD0);
         EXPECT_EQ(Since(mark), (Strings{"DevicePowerChanged 4 was 1", "DevicePowerChanged 1 was 4"}));
         EXPECT_EQ(m.ext()->IoCount, 0);
     }},
    {"minor 0x18: the default power policy under OS code 1",
     [](Machine& m, bool legacy) {
         m.ext()->BusyCount = 1;
         // The legacy policy refuses a low-power state while the device is busy and completes the
         // IRP without the bus. To the main handler 0x18 means nothing special, so it goes down
         // and comes back STATUS_NOT_SUPPORTED.
         EXPECT_EQ(PowerMinor(m, 0x18, SystemPowerState, PowerSystemSleeping3),
                   legacy ? STATUS_DEVICE_BUSY : STATUS_NOT_SUPPORTED);
         EXPECT_EQ(BusSaw(0x18), !legacy);
         m.ext()->BusyCount = 0;
         // The device is no longer busy and S0 is not a low-power state, so the policy agrees. The
         // legacy IRP now goes down too and returns with the same status as in the main run.
         EXPECT_EQ(PowerMinor(m, 0x18, SystemPowerState, PowerSystemWorking), STATUS_NOT_SUPPORTED);
         EXPECT_TRUE(BusSaw(0x18));
     }},
};

// Runs every row twice, each time in its own OnMachine call with a device that has been added and
// started. The trace text names the row and the OS code, so that a failure inside a shared body
// can be placed.
TEST(PnpLegacy, DifferencesFromTheMainHandler) {
    for (const Row& row : kRows) {
        for (bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (legacy ? " (OS code 1)" : " (OS code 6)"));
            // The OS code is what selects the handler: 1 gives the legacy one and 6 the main one.
            OnMachine(legacy ? 1 : 6, [&](Machine& m) {
                m.Add();
                ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
                row.body(m, legacy);
            });
        }
    }
}

// Legacy removal: held requests fail, the device is stopped, its names go, and it is deleted.
TEST(PnpLegacy, RemovalDeletesTheDevice) {
    OnMachine(1, [](Machine& m) {
        m.Add();
        ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        size_t mark = g.log.size();
        EXPECT_EQ(m.Remove(), STATUS_SUCCESS);
        // The order matters: the device is stopped before the driver hears of the removal, and the
        // driver context is released last, after the device is deleted.
        EXPECT_EQ(Since(mark), (Strings{"StopDevice", "DeviceRemoving", "DeviceDeleted", "DriverContextReleased"}));
        EXPECT_TRUE(sim::io::SymbolicLinks().empty());
        // As with the legacy queries, the remove IRP reaches the bus with its status unchanged.
        EXPECT_EQ(BusPreset(IRP_MN_REMOVE_DEVICE), STATUS_NOT_SUPPORTED);
    });
}

}  // namespace
}  // namespace fwpnp
