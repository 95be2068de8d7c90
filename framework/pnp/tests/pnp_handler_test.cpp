// The PnP state machine through PnP IRPs at the top of a framework device's stack.
#include <gtest/gtest.h>

#include "framework/pnp/tests/pnp_fixture.h"

namespace fwpnp {
namespace {

using Strings = std::vector<std::string>;

// The log entries added after mark, which a test takes as g.log.size() just before the step it
// checks. With nothing logged since, the list is empty, and that is how the tests prove that no
// hook ran.
Strings Since(size_t mark) { return Strings(g.log.begin() + static_cast<long>(mark), g.log.end()); }

// One asynchronous read with its own buffer. A held request completes long after Issue returns, so
// the object has to stay in scope until the read is done.
struct Read {
    sim::app::Overlapped overlapped;
    char buffer[4] = {};
    NTSTATUS Issue(sim::app::Handle h) { return sim::app::ReadFile(h, buffer, sizeof(buffer), nullptr, &overlapped); }
};

// Starting, query-stop and cancel, stop and start again, query-remove and cancel, removal: the
// states, the queue and the hooks in their order.
TEST(PnpHandler, LifeOfADeviceRunsTheHooksInOrder) {
    OnMachine(6, [](Machine& m) {
        m.Add();
        PVESKUSB_DEVICE_EXTENSION e = m.ext();
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_ADDED);
        // The queue holds from AddDevice on, so a request sent before the start waits instead of
        // failing.
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_HOLD);

        EXPECT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_STARTED);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_PASS);
        EXPECT_FALSE(e->NotStarted);

        size_t mark = g.log.size();
        EXPECT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_STOP_PENDING);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_HOLD);
        EXPECT_EQ(m.Pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_STARTED);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_PASS);
        // Query-stop already stops the driver, and cancel mirrors it in reverse order.
        // ConfigureDevice is absent because cancel only restarts the driver; the full start below
        // runs both hooks.
        EXPECT_EQ(Since(mark), (Strings{"StopDevice", "StopPending 1", "StopPending 0", "StartDevice"}));

        mark = g.log.size();
        EXPECT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(m.Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_STOPPED);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_HOLD);
        EXPECT_TRUE(e->NotStarted);
        EXPECT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_STARTED);
        // StopDevice shows up twice, once from query-stop and once from the stop itself, so a
        // driver's hook has to cope with a second call.
        EXPECT_EQ(Since(mark),
                  (Strings{"StopDevice", "StopPending 1", "StopDevice", "ConfigureDevice", "StartDevice"}));

        mark = g.log.size();
        EXPECT_EQ(m.Pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_REMOVE_PENDING);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_HOLD);
        EXPECT_EQ(m.Pnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(e->DeviceState, VESKUSB_STATE_STARTED);
        EXPECT_EQ(e->QueueState, VESKUSB_QUEUE_PASS);
        // Unlike query-stop, query-remove leaves the driver running, so its cancel has no
        // StartDevice to call.
        EXPECT_EQ(Since(mark), (Strings{"RemovePending 1", "RemovePending 0"}));

        mark = g.log.size();
        EXPECT_EQ(m.Pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(m.Remove(), STATUS_SUCCESS);
        // StopDevice comes only now, because query-remove did not call it. From here on e points
        // into a deleted device, so the checks use the global log and the link table.
        EXPECT_EQ(Since(mark), (Strings{"RemovePending 1", "StopDevice", "DeviceRemoving", "DeviceDeleted",
                                        "DriverContextReleased"}));
        EXPECT_TRUE(sim::io::SymbolicLinks().empty());
    });
}

// Every request except the PnP IRP itself has finished when a query returns; the bus sees
// the query with IoStatus success.
TEST(PnpHandler, QueriesPassDownWithSuccessPreset) {
    OnMachine(6, [](Machine& m) {
        m.Add();
        ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // The order matters: each cancel follows its own query, so the device is back in STARTED
        // before the next query is sent.
        for (UCHAR minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                            IRP_MN_CANCEL_REMOVE_DEVICE}) {
            // Cleared for each IRP so that bus[0] is the one just sent.
            g.bus.clear();
            EXPECT_EQ(m.Pnp(minor), STATUS_SUCCESS);
            ASSERT_EQ(g.bus.size(), 1u);
            // SendPnp presets STATUS_NOT_SUPPORTED, so a success seen by the bus proves that the
            // handler rewrote the status before passing the query down.
            if (minor == IRP_MN_QUERY_STOP_DEVICE || minor == IRP_MN_QUERY_REMOVE_DEVICE) {
                EXPECT_EQ(g.bus[0].preset, STATUS_SUCCESS) << int(minor);
            }
            EXPECT_EQ(m.ext()->IoCount, 0) << "no reference left behind";
        }
    });
}

// BusyCount vetoes stop and removal unless a driver hook decides; a busy query-stop opens the
// queue again.
TEST(PnpHandler, BusyDeviceRefusesQueriesWithoutHooks) {
    struct Case {
        const char* name;
        bool hooks;
        // Returned by both query hooks. In the row without hooks it has no effect, since neither
        // hook is installed there.
        NTSTATUS hookStatus;
        NTSTATUS expected;
    } cases[] = {
        {"no hooks, busy", false, STATUS_SUCCESS, STATUS_DEVICE_BUSY},
        {"hooks accept while busy", true, STATUS_SUCCESS, STATUS_SUCCESS},
        {"hooks refuse", true, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnMachine(
            6,
            [&](Machine& m) {
                // Set inside the body because OnMachine replaces g with a fresh Record first; a
                // value set before that call would be lost.
                g.queryStopStatus = c.hookStatus;
                g.queryRemoveStatus = c.hookStatus;
                m.Add();
                ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
                m.ext()->BusyCount = 1;
                size_t mark = g.log.size();
                EXPECT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), c.expected);
                if (NT_SUCCESS(c.expected)) {
                    EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_STOP_PENDING);
                    // Takes the device back to STARTED, so that the query-remove below begins from
                    // the same state in all three rows.
                    EXPECT_EQ(m.Pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
                } else {
                    EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_STARTED);
                    EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_PASS);
                }
                EXPECT_EQ(m.Pnp(IRP_MN_QUERY_REMOVE_DEVICE), c.expected);
                // An accepted query-remove is left pending here; Finish then removes the device
                // from that state.
                EXPECT_EQ(m.ext()->DeviceState,
                          NT_SUCCESS(c.expected) ? VESKUSB_STATE_REMOVE_PENDING : VESKUSB_STATE_STARTED);
                // Checked only without hooks, since QueryStop and QueryRemove write to the log
                // themselves. The empty list shows that the busy test comes before the driver is
                // stopped.
                if (!c.hooks) {
                    EXPECT_EQ(Since(mark), Strings{}) << "no StopDevice hook on a busy query-stop";
                }
                // Finish removes the device after the body, and this lets that removal run on a
                // device that is no longer busy.
                m.ext()->BusyCount = 0;
            },
            [&](VESKUSB_DRIVER_DESCRIPTOR& d) {
                if (c.hooks) {
                    d.QueryStop = QueryStop;
                    d.QueryRemove = QueryRemove;
                }
            });
    }
}

// A read arriving after query-stop is held; cancel-stop runs it, a surprise removal fails it.
TEST(PnpHandler, ReadHeldAfterQueryStop) {
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel-stop" : "surprise removal");
        OnMachine(6, [&](Machine& m) {
            m.Add();
            ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
            OnAppThread([&] {
                sim::app::Handle h;
                // The file is opened while the queue still passes; a create sent after the
                // query-stop would be held like the read.
                ASSERT_EQ(sim::app::CreateFile("\\\\.\\pnpt1", &h), STATUS_SUCCESS);
                ASSERT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
                Read read;
                EXPECT_EQ(read.Issue(h), STATUS_PENDING);
                EXPECT_FALSE(read.overlapped.Done());
                // Taken after the query-stop, so its StopDevice and StopPending 1 stay out of the
                // lists below.
                size_t mark = g.log.size();
                if (cancel) {
                    EXPECT_EQ(m.Pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
                    // A zero timeout does not wait: the held read must have ended by the time the
                    // PnP call returned.
                    ASSERT_TRUE(read.overlapped.Wait(0));
                    EXPECT_EQ(read.overlapped.Status(), STATUS_SUCCESS);
                    // Read comes last because the driver has to be started again before a held
                    // request reaches its handler.
                    EXPECT_EQ(Since(mark), (Strings{"StopPending 0", "StartDevice", "Read"}));
                } else {
                    EXPECT_EQ(m.Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
                    ASSERT_TRUE(read.overlapped.Wait(0));
                    EXPECT_EQ(read.overlapped.Status(), STATUS_DELETE_PENDING);
                    // No Read entry: the held request was failed without reaching the driver's
                    // read handler. StopDevice is not called here either.
                    EXPECT_EQ(Since(mark), Strings{});
                    EXPECT_TRUE(m.ext()->DeviceGone);
                    EXPECT_TRUE(sim::io::SymbolicLinks().empty()) << "names go at surprise removal";
                }
                EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
            });
        });
    }
}

// A held read fails at removal; the drain waits for I/O and pauses "RemoveDelayInMsec".
TEST(PnpHandler, RemovalFailsHeldIrpsAndPausesOnTheVirtualClock) {
    // Two delays show that the pause follows the registry value and is not a constant.
    for (ULONG delay : {50u, 400u}) {
        OnMachine(6, [&](Machine& m) {
            // Written before Add, so the value is already in the driver key when AddDevice runs.
            sim::reg::SetDword(sim::devnode::DriverKeyPath(*sim::devnode::Find(g.pdo)), u"RemoveDelayInMsec", delay);
            m.Add();
            OnAppThread([&] {
                // Held before start: creates and reads wait for the queue to pass.
                sim::app::Handle h = sim::app::kInvalidHandle;
                // The create can be held until the device starts, and CreateFile blocks meanwhile.
                // On this thread it would keep the start below from ever being sent, so it gets a
                // thread of its own.
                sim::Thread opener = sim::CreateThread(
                    "opener", [&] { EXPECT_EQ(sim::app::CreateFile("\\\\.\\pnpt1", &h), STATUS_SUCCESS); }, true);
                ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
                // After the join h is valid; the read below needs it.
                sim::JoinThread(opener);
                ASSERT_EQ(m.Pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
                Read read;
                EXPECT_EQ(read.Issue(h), STATUS_PENDING);
                sim::VTime before = sim::Now();
                EXPECT_EQ(m.Remove(), STATUS_SUCCESS);
                EXPECT_GE(sim::Now() - before, static_cast<sim::VTime>(delay) * sim::kMs);
                // The bounds leave 50 ms for everything but the pause: a delay of 50 must take at
                // least 50 and less than 100 ms, a delay of 400 at least 400 and less than 450.
                EXPECT_LT(sim::Now() - before, static_cast<sim::VTime>(delay + 50) * sim::kMs);
                ASSERT_TRUE(read.overlapped.Wait(0));
                EXPECT_EQ(read.overlapped.Status(), STATUS_DELETE_PENDING);
                // The handle outlives the device and must still close without error.
                EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
            });
            EXPECT_EQ(g.log.front(), "DeviceAdded");
        });
    }
}

// A second start does not run the sequence again; start failures complete the IRP with their
// status and leave the device unstarted.
TEST(PnpHandler, StartOutcomes) {
    struct Case {
        const char* name;
        // The statuses stand in the order the start uses them: the bus first, then
        // ConfigureDevice, then StartDevice. The first failure ends the sequence.
        NTSTATUS bus, configure, start, expected;
        Strings hooks;
    } cases[] = {
        {"lower refuses", STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"configure fails", STATUS_SUCCESS, STATUS_DEVICE_CONFIGURATION_ERROR, STATUS_SUCCESS,
         STATUS_DEVICE_CONFIGURATION_ERROR, {"ConfigureDevice"}},
        {"StartDevice fails", STATUS_SUCCESS, STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, STATUS_NO_SUCH_DEVICE,
         {"ConfigureDevice", "StartDevice"}},
        {"pending counts as failure", STATUS_SUCCESS, STATUS_SUCCESS, STATUS_PENDING, STATUS_UNSUCCESSFUL,
         {"ConfigureDevice", "StartDevice", "StopDevice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnMachine(6, [&](Machine& m) {
            g.busStartStatus = c.bus;
            g.configureStatus = c.configure;
            g.startStatus = c.start;
            m.Add();
            size_t mark = g.log.size();
            EXPECT_EQ(m.Pnp(IRP_MN_START_DEVICE), c.expected);
            // STATUS_PENDING passes NT_SUCCESS, yet the start counts it as a failure. In that row
            // alone StopDevice follows, while a StartDevice that really fails is not followed by a
            // stop.
            EXPECT_EQ(Since(mark), c.hooks);
            // A failed start leaves the device as AddDevice left it, with requests still held.
            EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_ADDED);
            EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_HOLD);
            EXPECT_TRUE(m.ext()->NotStarted);
        });
    }
    OnMachine(6, [](Machine& m) {
        m.Add();
        ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        size_t mark = g.log.size();
        EXPECT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // The device is already STARTED, so the repeated start succeeds without configuring or
        // starting the driver again.
        EXPECT_EQ(Since(mark), Strings{});
        EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_STARTED);
    });
}

// Cancel-stop and cancel-remove in another state change nothing and pass down with success.
TEST(PnpHandler, CancelInAnotherStateIsPassedDown) {
    OnMachine(6, [](Machine& m) {
        m.Add();
        ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        for (UCHAR minor : {IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}) {
            g.bus.clear();
            size_t mark = g.log.size();
            EXPECT_EQ(m.Pnp(minor), STATUS_SUCCESS);
            ASSERT_EQ(g.bus.size(), 1u);
            EXPECT_EQ(g.bus[0].preset, STATUS_SUCCESS);
            EXPECT_EQ(Since(mark), Strings{});
            EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_STARTED);
            // VESKUSB_SetDeviceState copies the current state into PreviousDeviceState on each
            // call. The start left ADDED there; a needless second set to STARTED would turn it
            // into STARTED, even though DeviceState looked the same.
            EXPECT_EQ(m.ext()->PreviousDeviceState, VESKUSB_STATE_ADDED);
        }
    });
}

// Surprise removal: the hook replaces the name deletion, the event is signalled, later PnP
// IRPs other than removal fail, and removal still deletes the device.
TEST(PnpHandler, SurpriseRemovalThenRemoval) {
    for (bool hook : {false, true}) {
        OnMachine(
            6,
            [&](Machine& m) {
                m.Add();
                ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
                size_t mark = g.log.size();
                EXPECT_EQ(m.Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
                EXPECT_EQ(m.ext()->DeviceState, VESKUSB_STATE_SURPRISE_REMOVED);
                EXPECT_EQ(m.ext()->QueueState, VESKUSB_QUEUE_FAIL);
                // Read before Remove, because the event lives in the device extension and goes
                // with the device.
                EXPECT_EQ(KeReadStateEvent(&m.ext()->SurpriseRemovalEvent), 1);
                // With the hook installed the framework leaves the names alone, so the links are
                // still there after the surprise removal.
                EXPECT_EQ(sim::io::SymbolicLinks().empty(), !hook);
                EXPECT_EQ(m.Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_DELETE_PENDING);
                EXPECT_EQ(m.Remove(), STATUS_SUCCESS);
                // Surprise removal does not call StopDevice; that waits for the removal. The
                // refused query-stop in between adds no entry.
                Strings expected = {"StopDevice", "DeviceRemoving", "DeviceDeleted", "DriverContextReleased"};
                if (hook) expected.insert(expected.begin(), "SurpriseRemoval");
                EXPECT_EQ(Since(mark), expected);
            },
            [&](VESKUSB_DRIVER_DESCRIPTOR& d) {
                if (hook) d.SurpriseRemoval = SurpriseRemoval;
            });
    }
}

// The hook-driven minors: relations completed here or by the hook, interface and device-state
// statuses stored and passed down, QueryId owning its IRP.
TEST(PnpHandler, HookMinors) {
    OnMachine(
        6,
        [](Machine& m) {
            // The device is never started here, so these minors are shown to work in the ADDED
            // state.
            m.Add();
            g.hookStatus = STATUS_SUCCESS;
            g.bus.clear();
            // The bus leaves the status of this minor as it arrives, so the success the hook
            // returned travels down and comes back as the result.
            EXPECT_EQ(m.Pnp(IRP_MN_QUERY_INTERFACE), STATUS_SUCCESS);
            ASSERT_EQ(g.bus.size(), 1u);
            EXPECT_EQ(g.bus[0].preset, STATUS_SUCCESS);
            g.bus.clear();
            g.hookStatus = STATUS_UNSUCCESSFUL;
            // The hook fails, but the caller gets the preset STATUS_NOT_SUPPORTED that the bus
            // returned unchanged, not the hook's status.
            EXPECT_EQ(m.Pnp(IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);
            ASSERT_EQ(g.bus.size(), 1u);
            EXPECT_EQ(g.bus[0].preset, STATUS_NOT_SUPPORTED) << "a failure is not stored";
            g.bus.clear();
            g.hookStatus = STATUS_SUCCESS;
            EXPECT_EQ(m.Pnp(IRP_MN_QUERY_ID), STATUS_SUCCESS);
            EXPECT_TRUE(g.bus.empty()) << "the hook owns the IRP";
            EXPECT_EQ(m.ext()->IoCount, 0);
        },
        [](VESKUSB_DRIVER_DESCRIPTOR& d) {
            d.QueryInterface = QueryInterfaceHook;
            d.QueryId = QueryIdHook;
            d.QueryPnpDeviceState = QueryPnpDeviceStateHook;
        });
}

// Relations: without a hook passed down; the hook completes here or passes the IRP itself.
TEST(PnpHandler, QueryRelationsHook) {
    for (int mode : {0, 1, 2}) {   // no hook, completed here, passed by the hook
        OnMachine(
            6,
            [&](Machine& m) {
                m.Add();
                g.bus.clear();
                // A failure on purpose: it can be told apart from the preset, and only mode 1 may
                // return it. In mode 2 the hook returns what IoCallDriver gave it, so the result
                // is the same as without a hook.
                g.hookStatus = STATUS_INSUFFICIENT_RESOURCES;
                g.completeRelationsHere = mode == 1;
                NTSTATUS status = m.Pnp(IRP_MN_QUERY_DEVICE_RELATIONS);
                EXPECT_EQ(status, mode == 1 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NOT_SUPPORTED) << mode;
                EXPECT_EQ(g.bus.size(), mode == 1 ? 0u : 1u) << mode;
                // The handler's reference has to be dropped on all three paths, also when the hook
                // sends the IRP down itself.
                EXPECT_EQ(m.ext()->IoCount, 0) << mode;
            },
            [&](VESKUSB_DRIVER_DESCRIPTOR& d) {
                if (mode != 0) d.QueryDeviceRelations = QueryRelationsHook;
            });
    }
}

// A successful query-stop or query-remove returns only after the requests inside the driver
// have ended.
TEST(PnpHandler, QueriesWaitForRequestsInFlight) {
    for (UCHAR minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE}) {
        OnMachine(6, [&](Machine& m) {
            m.Add();
            ASSERT_EQ(m.Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
            KEVENT gate;
            // A notification event stays signalled once set, so a read that reaches it late passes
            // as well.
            KeInitializeEvent(&gate, NotificationEvent, FALSE);
            g.readGate = &gate;
            OnAppThread([&] {
                sim::app::Handle h;
                ASSERT_EQ(sim::app::CreateFile("\\\\.\\pnpt1", &h), STATUS_SUCCESS);
                // This read is synchronous and blocks in the handler until the gate opens, so it
                // needs its own thread.
                sim::Thread reader = sim::CreateThread("reader", [&] {
                    char buffer[2];
                    ULONG got = 0;
                    EXPECT_EQ(sim::app::ReadFile(h, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
                }, true);
                LARGE_INTEGER wait;
                // A negative time is relative. The 10 ms let the read get into the handler before
                // the query is sent; a read arriving later would be held in the queue and not be
                // in flight.
                wait.QuadPart = -10LL * sim::kMs;
                (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
                bool returned = false;
                // The query blocks its sender while the read runs, so it too is sent from a
                // separate thread.
                sim::Thread pnp = sim::CreateThread("pnp", [&] {
                    EXPECT_EQ(m.Pnp(minor), STATUS_SUCCESS);
                    returned = true;
                });
                // One second of virtual time is ample for the query to return if it did not wait.
                wait.QuadPart = -1000LL * sim::kMs;
                (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
                EXPECT_FALSE(returned) << "the query waits for the read";
                // Must come before the joins: the query waits for the read and the read for the
                // gate, so joining first would never end.
                KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
                sim::JoinThread(pnp);
                sim::JoinThread(reader);
                EXPECT_TRUE(returned);
                // The gate is a local of this body, so the pointer is cleared once both threads
                // have ended and no later read can wait on it.
                g.readGate = nullptr;
                EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
            });
        });
    }
}

}  // namespace
}  // namespace fwpnp
