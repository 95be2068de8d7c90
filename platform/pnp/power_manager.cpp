// Power IRPs: PoRequestPowerIrp (dispatched from a PASSIVE_LEVEL thread of their own),
// PoCallDriver, PoStartNextPowerIrp with its accounting, PoSetPowerState.
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "kernel/io_sim.h"
#include "pnp/pnp_sim.h"
#include "pnp/power_state.h"

namespace sim::power {
namespace detail {
namespace {

// Turns each power request into an IRP for the top of a device stack and carries it through one
// queue that a dispatcher thread drains. Send builds and posts a request, the dispatcher starts a
// thread that calls the top driver, and RequestDone logs the result, runs the callback and posts
// the same request again so that the dispatcher frees it. PoCallDriver and PoStartNextPowerIrp
// feed the per-IRP counts that RequestDone compares. All of this state hangs off g_power, which is
// null until Start has run and again after a simulator reset.
PowerManager* g_power = nullptr;

// Start runs once per simulation, so the static flag keeps the hook from being registered again.
// The hook clears the pointer after the delete, which makes the delete in the next Start harmless.
void EnsureResetHook() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    sim::AddResetHook([] {
        delete g_power;
        g_power = nullptr;
    });
}

void Post(Request* req);

NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* req = static_cast<Request*>(context);
    PowerManager* pm = P();
    auto it = pm->tracked.find(irp);
    if (it != pm->tracked.end()) {
        // Each driver that was handed the IRP owes one PoStartNextPowerIrp before completion gets
        // here. With a filter above a bus driver, the dispatcher counts 1 and the filter's
        // PoCallDriver makes it 2, so a single call gives 1 < 2 and a bug check. Extra calls pass.
        if (it->second.startNext < it->second.visited) {
            char detail[200];
            std::snprintf(detail, sizeof detail,
                          "power IRP (%s) for %s finished after %u driver(s) had it but only %u PoStartNextPowerIrp",
                          MinorText(req->minor), sim::pnp::DevnodePathOf(req->pdo).c_str(), it->second.visited,
                          it->second.startNext);
            sim::BugCheck(0xC4, "power-irp-without-start-next", detail);
        }
        pm->tracked.erase(it);
    }
    IrpRecord rec;
    rec.instancePath = sim::pnp::DevnodePathOf(req->pdo);
    rec.minor = req->minor;
    rec.type = req->type;
    rec.state = req->type == SystemPowerState ? (ULONG)req->state.SystemState : (ULONG)req->state.DeviceState;
    rec.status = irp->IoStatus.Status;
    rec.byDriver = req->byDriver;
    pm->log.push_back(rec);
    IO_STATUS_BLOCK iosb = irp->IoStatus;
    // Taken before the callback and kept in a local, because req may no longer exist by the time
    // the wake is queued.
    bool wokeSystem = req->minor == IRP_MN_WAIT_WAKE && NT_SUCCESS(iosb.Status) && pm->system != PowerSystemWorking &&
                      pm->system != PowerSystemShutdown;
    if (req->completion != nullptr) req->completion(req->pdo, req->minor, req->state, req->context, &iosb);
    // The IRP is the manager's again once this routine has returned; the dispatcher frees it.
    req->release = true;
    // From here the dispatcher may delete req at any moment, so nothing below may touch it. The
    // status returned at the end stops the I/O manager from working on an IRP that may be freed
    // just as early.
    Post(req);
    if (wokeSystem) QueueSystemWake();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void DispatcherMain() {
    PowerManager* pm = P();
    for (;;) {
        Request* req = nullptr;
        {
            // The lock covers only the pop, because the calls further down may block or post to
            // this same queue.
            std::lock_guard<std::mutex> g(pm->lock);
            if (!pm->queue.empty()) {
                req = pm->queue.front();
                pm->queue.pop_front();
            }
        }
        if (req == nullptr) {
            // Tested only once the queue is empty, so requests posted before Stop are still
            // handled. A Post that slips in between this test and the wait leaves the event set,
            // and the wait returns at once.
            if (pm->stopping) break;
            KeWaitForSingleObject(&pm->wake, Executive, KernelMode, FALSE, nullptr);
            continue;
        }
        if (req->release) {
            IoFreeIrp(req->irp);
            ObDereferenceObject(req->top);
            ObDereferenceObject(req->pdo);
            DeleteRequest(req);
            continue;
        }
        if (req->wakeSystem) {
            DeleteRequest(req);
            // Resume waits for IRPs that only this loop can hand out, so calling it here would
            // deadlock. Its status is dropped: if the system is already working again, it simply
            // refuses.
            sim::CreateThread("power-wake", [] { Resume(); });
            continue;
        }
        // Each IRP gets a thread of its own, so a driver that blocks in its power dispatch
        // holds up nothing else.
        sim::CreateThread("power-irp", [req] {
            PIRP irp = req->irp;
            auto it = P()->tracked.find(irp);
            // The top driver is reached through IoCallDriver, which counts nothing, so its visit
            // is added here. It must come before the call, since the driver may complete the IRP
            // inside it.
            if (it != P()->tracked.end()) it->second.visited++;
            IoCallDriver(req->top, irp);
        });
    }
    KeSetEvent(&pm->stopped, 0, FALSE);
}

void Post(Request* req) {
    PowerManager* pm = P();
    {
        std::lock_guard<std::mutex> g(pm->lock);
        // Queue first, signal second. The other way round, the dispatcher could wake, find nothing
        // and go back to sleep with the request still waiting.
        pm->queue.push_back(req);
    }
    KeSetEvent(&pm->wake, 0, FALSE);
}

}  // namespace

PowerManager* P() { return g_power; }

Request* NewRequest() {
    auto* r = new Request();
    P()->live.insert(r);
    return r;
}

void DeleteRequest(Request* req) {
    // Leaving the live set first keeps the PowerManager destructor from deleting the request a
    // second time.
    P()->live.erase(req);
    delete req;
}

const char* MinorText(UCHAR minor) {
    switch (minor) {
        case IRP_MN_WAIT_WAKE: return "WAIT_WAKE";
        case IRP_MN_POWER_SEQUENCE: return "POWER_SEQUENCE";
        case IRP_MN_SET_POWER: return "SET_POWER";
        case IRP_MN_QUERY_POWER: return "QUERY_POWER";
    }
    return "?";
}

NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state, POWER_ACTION action,
              PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut, bool byDriver) {
    PowerManager* pm = P();
    if (pm == nullptr) return STATUS_DEVICE_NOT_READY;
    // The attached device comes back referenced. That reference and the one taken on pdo below are
    // held until the dispatcher releases the request, so the stack outlives the IRP whatever the
    // caller drops meanwhile.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // What the IRP ends with if no driver sets a status. It is a failure code, so Suspend takes an
    // unanswered query as a veto.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_POWER;
    s->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        s->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
        s->Parameters.Power.SystemContext = 0;
        s->Parameters.Power.Type = type;
        s->Parameters.Power.State = state;
        s->Parameters.Power.ShutdownType = action;
    }
    Request* req = NewRequest();
    req->pdo = pdo;
    ObReferenceObject(pdo);
    req->top = top;
    req->irp = irp;
    req->minor = minor;
    req->type = type;
    req->state = state;
    req->completion = completion;
    req->context = context;
    req->byDriver = byDriver;
    // Asked for on success, error and cancel alike, because RequestDone is the only way the
    // request gets released.
    IoSetCompletionRoutine(irp, RequestDone, req, TRUE, TRUE, TRUE);
    // Has to exist before Post, since the dispatch thread looks the IRP up to count the first
    // driver. It also resets any old counts under a reused IRP address.
    pm->tracked[irp] = Accounting{};
    if (irpOut != nullptr) *irpOut = irp;   // before the IRP can reach a driver
    Post(req);
    // The completion may already have run by now. Any other status means that no request was made
    // and the completion will not be called, so callers wait only on this one.
    return STATUS_PENDING;
}

// Goes through the queue because RequestDone runs wherever a driver completes the IRP, possibly at
// raised IRQL, where a resume could not block.
void QueueSystemWake() {
    Request* req = NewRequest();
    req->wakeSystem = true;
    Post(req);
}

}  // namespace detail

using namespace detail;

void Start() {
    EnsureResetHook();
    delete g_power;
    g_power = new PowerManager();
    // Both events must be ready before the thread starts. The wake event resets with each wait,
    // while the stopped event stays set once signalled.
    KeInitializeEvent(&g_power->wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&g_power->stopped, NotificationEvent, FALSE);
    g_power->dispatcher = sim::CreateThread("power-dispatcher", DispatcherMain);
}

// Ends the dispatcher but keeps the PowerManager, so the log and the recorded states can still be
// read until the next Start or reset.
void Stop() {
    PowerManager* pm = P();
    if (pm == nullptr) return;
    pm->stopping = true;
    KeSetEvent(&pm->wake, 0, FALSE);
    KeWaitForSingleObject(&pm->stopped, Executive, KernelMode, FALSE, nullptr);
    sim::JoinThread(pm->dispatcher);
}

SYSTEM_POWER_STATE SystemState() { return P() != nullptr ? P()->system : PowerSystemWorking; }

DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device) {
    if (P() == nullptr) return PowerDeviceD0;
    auto it = P()->deviceStates.find(device);
    return it != P()->deviceStates.end() ? it->second : PowerDeviceD0;
}

DEVICE_POWER_STATE ReportedDeviceState(PDEVICE_OBJECT device) {
    if (P() == nullptr) return PowerDeviceUnspecified;
    auto it = P()->deviceStates.find(device);
    return it != P()->deviceStates.end() ? it->second : PowerDeviceUnspecified;
}

std::vector<IrpRecord> Log() { return P() != nullptr ? P()->log : std::vector<IrpRecord>{}; }

std::string Format(const IrpRecord& r) {
    char state[8];
    // The enums start at 1 for S0 and D0, hence the subtraction: PowerSystemSleeping3 is 4 and
    // prints S3, PowerDeviceD3 is 4 and prints D3.
    if (r.minor == IRP_MN_WAIT_WAKE || r.type == SystemPowerState)
        std::snprintf(state, sizeof state, "S%u", r.state == PowerSystemShutdown ? 5u : (unsigned)r.state - 1);
    else
        std::snprintf(state, sizeof state, "D%u", (unsigned)r.state - 1);
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", (unsigned)r.status);
    return std::string(MinorText(r.minor)) + " " + state + " " + r.instancePath + " -> " + status;
}

}  // namespace sim::power

// ---- kernel exports ----

using namespace sim::power::detail;

NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    switch (MinorFunction) {
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER:
            // Drivers may request set and query IRPs for device states only; system ones come from
            // the transitions. PowerDeviceUnspecified, being 0, falls below D0 and is refused.
            if (PowerState.DeviceState < PowerDeviceD0 || PowerState.DeviceState > PowerDeviceD3)
                return STATUS_INVALID_PARAMETER;
            return Send(DeviceObject, MinorFunction, DevicePowerState, PowerState, PowerActionNone, CompletionFunction,
                        Context, Irp, true);
        case IRP_MN_WAIT_WAKE:
            if (PowerState.SystemState < PowerSystemWorking || PowerState.SystemState > PowerSystemShutdown)
                return STATUS_INVALID_PARAMETER;
            return Send(DeviceObject, MinorFunction, SystemPowerState, PowerState, PowerActionNone, CompletionFunction,
                        Context, Irp, true);
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (P() != nullptr && Irp != nullptr) {
        auto it = P()->tracked.find(Irp);
        if (it != P()->tracked.end()) it->second.visited++;
    }
    return IoCallDriver(DeviceObject, Irp);
}

NTKERNELAPI void PoStartNextPowerIrp(PIRP Irp) {
    // Checked ahead of the manager, so a null IRP is fatal even when power management is not
    // running. An IRP that is not tracked is ignored.
    if (Irp == nullptr) sim::BugCheck(0xC4, "start-next-power-irp-null", "PoStartNextPowerIrp(NULL)");
    if (P() == nullptr) return;
    auto it = P()->tracked.find(Irp);
    if (it != P()->tracked.end()) it->second.startNext++;
}

NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE old;
    old.DeviceState = PowerDeviceD0;
    PowerManager* pm = P();
    if (pm == nullptr || DeviceObject == nullptr) return old;
    if (Type == DevicePowerState) {
        auto it = pm->deviceStates.find(DeviceObject);
        // Read before the new value overwrites it. A first call with D3 returns D0, and a
        // following call with D0 returns D3. For a system state, the call only reports the current
        // one and stores nothing.
        old.DeviceState = it != pm->deviceStates.end() ? it->second : PowerDeviceD0;
        pm->deviceStates[DeviceObject] = State.DeviceState;
    } else {
        old.SystemState = pm->system;
    }
    return old;
}
