// The PnP manager's thread, its work queue and the operations other threads ask of it.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "kernel/io_sim.h"
#include "pnp/pnp_state.h"
#include "pnp/power_sim.h"
#include "usb/usb_sim.h"

namespace sim::pnp {
namespace detail {
namespace {

Manager* g_manager = nullptr;
// Set only in ThreadMain, so it is true on the manager's thread and false on each other thread.
// SendPnp and Call both depend on it.
thread_local bool t_onManagerThread = false;

void EnsureResetHook() {
    // The flag outlives each manager, so starting again after a Stop or a reset does not register
    // a second hook.
    static bool registered = false;
    if (registered) return;
    registered = true;
    sim::AddResetHook([] {
        // After an orderly Stop the pointer is already null and the hook has nothing to do.
        if (g_manager == nullptr) return;
        // A run that ended in a bug check leaves its images loaded: close them, so that the
        // next load starts with fresh globals.
        for (auto& image : g_manager->images)
            if (image->handle != nullptr) dlclose(image->handle);
        delete g_manager;
        g_manager = nullptr;
    });
}

// Runs one work item on the manager's thread. The item may have waited in the queue while the tree
// changed, so each kind looks its devnode up again and does nothing when there is no match.
void Process(Work& w) {
    Manager* m = M();
    switch (w.kind) {
        case Work::Arrival: {
            Devnode* dn = AddChild(m->hub.get(), w.pdo);
            if (dn != nullptr) EnumerateNew(dn);
            break;
        }
        case Work::Departure: {
            Devnode* dn = nullptr;
            for (auto& c : m->hub->children)
                if (c->pdo == w.pdo && c->present) dn = c.get();
            if (dn != nullptr) Depart(dn);
            break;
        }
        case Work::Invalidate: {
            Devnode* dn = FindByPdo(m->hub.get(), w.pdo);
            // Only a started device is asked for its children; an invalidation for a devnode in
            // another state is dropped.
            if (dn != nullptr && dn->present && dn->state == State::Started) QueryBusRelations(dn);
            break;
        }
        case Work::Call:
            if (w.fn) w.fn();
            break;
    }
}

// The manager's loop: take one item under the lock, run it with the lock released, then look for
// removals that have become possible. Because the lock is not held during Process, work may post
// more work.
void ThreadMain() {
    t_onManagerThread = true;
    Manager* m = M();
    for (;;) {
        Work w;
        bool have = false;
        {
            std::lock_guard<std::mutex> g(m->queueLock);
            if (!m->queue.empty()) {
                w = std::move(m->queue.front());
                m->queue.pop_front();
                have = true;
            }
        }
        if (!have) {
            // Checked only when the queue is empty, so everything posted before the stop still
            // runs.
            if (m->stopping) break;
            if (AnyRemovalPending()) {
                LARGE_INTEGER poll;
                // A negative due time is relative to now. The wait is bounded here so that handles
                // closed without any new work being posted are still noticed by the check that
                // follows.
                poll.QuadPart = -10 * sim::kMs;
                KeWaitForSingleObject(&m->wake, Executive, KernelMode, FALSE, &poll);
                CheckPendingRemovals();
            } else {
                KeWaitForSingleObject(&m->wake, Executive, KernelMode, FALSE, nullptr);
            }
            // One wake may stand for several posts, so the queue is read again until it is empty.
            continue;
        }
        Process(w);
        // Done before the caller is released, so that a blocking operation returns with the
        // removals it made possible already carried out.
        if (AnyRemovalPending()) CheckPendingRemovals();
        // The event lives on the waiting caller's stack and may be gone as soon as it is set, so
        // nothing may touch it after this.
        if (w.done != nullptr) KeSetEvent(w.done, 0, FALSE);
    }
    KeSetEvent(&m->stopped, 0, FALSE);
}

// Runs fn on the manager's thread and waits for it.
void Call(std::function<void()> fn) {
    Manager* m = M();
    if (m == nullptr) return;
    // Queueing from the manager's own thread would wait for an item that only this thread can run,
    // so fn runs directly.
    if (OnManagerThread()) {
        fn();
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Work w{Work::Call};
    w.fn = std::move(fn);
    // Points into this stack frame. The unbounded wait below keeps the event, and whatever fn
    // captured by reference, alive until the work is finished.
    w.done = &done;
    Post(std::move(w));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

std::string Upper(const std::string& s) { return machine::UpperAscii(s); }

// Copies a devnode into a plain record, so a caller can keep it after the devnode is gone. The pdo
// field is a bare pointer on which no reference is taken here.
DevnodeView View(const Devnode* dn, int depth) {
    DevnodeView v;
    v.instancePath = dn->instancePath;
    v.parentPath = dn->parent != nullptr ? dn->parent->instancePath : "";
    v.depth = depth;
    v.deviceId = dn->deviceId;
    v.instanceId = dn->instanceId;
    v.hardwareIds = dn->hardwareIds;
    v.compatibleIds = dn->compatibleIds;
    v.description = dn->description;
    v.location = dn->location;
    v.service = dn->service;
    v.classGuid = dn->classGuid;
    v.driverKey = dn->driverKey;
    v.comName = ReadPortName(dn);
    v.problem = dn->problem;
    v.problemCode = dn->problemCode;
    v.problemStatus = dn->problemStatus;
    v.state = dn->state;
    v.pnpDeviceState = dn->pnpDeviceState;
    v.capabilities = dn->caps;
    v.pdo = dn->pdo;
    if (dn->pdo != nullptr) {
        // Starts at the PDO and follows AttachedDevice upwards, which gives the names bottom up;
        // unnamed devices are left out.
        for (PDEVICE_OBJECT d = dn->pdo; d != nullptr; d = d->AttachedDevice) {
            std::u16string name = sim::io::DeviceName(d);
            if (!name.empty()) v.deviceNames.push_back(Narrow(name));
        }
    }
    return v;
}

}  // namespace

Manager* M() { return g_manager; }
bool OnManagerThread() { return t_onManagerThread; }

// Appends to the end of the queue, so items run in the order they were posted. Without a manager
// the work is dropped, and a done event in it would never be set, which is why Call checks for a
// manager first.
void Post(Work work) {
    Manager* m = M();
    if (m == nullptr) return;
    {
        std::lock_guard<std::mutex> g(m->queueLock);
        m->queue.push_back(std::move(work));
    }
    // The event stays set if the thread is not waiting yet, so a post that falls between its look
    // at the queue and its wait is not lost.
    KeSetEvent(&m->wake, 0, FALSE);
}

void Note(const std::string& event) {
    if (M() != nullptr) M()->events.push_back(event);
    sim::Trace("pnp: " + event);
}

// Sets text, code and status together so that they always describe the same problem. Code 0 with
// an empty text means there is none.
void SetProblem(Devnode* dn, ULONG code, std::string text, NTSTATUS status) {
    dn->problem = std::move(text);
    dn->problemCode = code;
    dn->problemStatus = status;
}

void ClearProblem(Devnode* dn) { SetProblem(dn, 0, "", STATUS_SUCCESS); }

// Visits children before their parent. The children are copied to a list first, so fn may take the
// node it is given out of the tree without breaking the walk, but it must not delete a sibling
// still to be visited.
void ForEachPostOrder(Devnode* dn, const std::function<void(Devnode*)>& fn) {
    std::vector<Devnode*> kids;
    for (auto& c : dn->children) kids.push_back(c.get());
    for (Devnode* c : kids) ForEachPostOrder(c, fn);
    fn(dn);
}

// Visits a parent before its children. The child list is read after fn has run, so children that
// fn adds are visited too, and fn must not delete the node it is given.
void ForEachPreOrder(Devnode* dn, const std::function<void(Devnode*)>& fn) {
    fn(dn);
    std::vector<Devnode*> kids;
    for (auto& c : dn->children) kids.push_back(c.get());
    for (Devnode* c : kids) ForEachPreOrder(c, fn);
}

}  // namespace detail

using namespace detail;

const char* StateName(State state) {
    switch (state) {
        case State::Enumerated: return "enumerated";
        case State::NoDriver: return "no driver";
        case State::Started: return "started";
        case State::StopPending: return "stop pending";
        case State::Stopped: return "stopped";
        case State::RemovePending: return "remove pending";
        case State::SurpriseRemoved: return "surprise removed";
        case State::Disabled: return "disabled";
        case State::Failed: return "failed";
        case State::Removed: return "removed";
    }
    return "?";
}

const char* ProblemName(ULONG code) {
    switch (code) {
        case CM_PROB_INVALID_DATA: return "CM_PROB_INVALID_DATA";
        case CM_PROB_FAILED_START: return "CM_PROB_FAILED_START";
        case CM_PROB_DISABLED: return "CM_PROB_DISABLED";
        case CM_PROB_FAILED_INSTALL: return "CM_PROB_FAILED_INSTALL";
        case CM_PROB_FAILED_ADD: return "CM_PROB_FAILED_ADD";
        case CM_PROB_FAILED_DRIVER_ENTRY: return "CM_PROB_FAILED_DRIVER_ENTRY";
        case CM_PROB_DRIVER_FAILED_LOAD: return "CM_PROB_DRIVER_FAILED_LOAD";
    }
    // Code 0, meaning no problem, ends here too, as does any code without a case above.
    return "";
}

// Builds the manager and its hub devnode, then starts the threads and connects the hooks. The
// order matters: ThreadMain uses the events and the hub as soon as it runs.
void Start(const Config& config) {
    EnsureResetHook();
    if (g_manager != nullptr) sim::BugCheck(0xCA, "pnp-started-twice", "the PnP manager is already running");
    g_manager = new Manager();
    Manager* m = g_manager;
    m->config = config;
    // A synchronization event resets itself when it releases the waiter, so each wait in
    // ThreadMain needs a new signal. The stopped event below is a notification event and stays
    // set.
    KeInitializeEvent(&m->wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&m->stopped, NotificationEvent, FALSE);
    m->hub = std::make_unique<Devnode>();
    // Marks a node with no real device behind it: SendRemove skips it, and OnNode refuses to
    // disable, enable or rebalance it.
    m->hub->virtualNode = true;
    m->hub->deviceId = "USB\\ROOT_HUB20";
    m->hub->instanceId = "0";
    m->hub->instancePath = "USB\\ROOT_HUB20\\0";
    m->hub->parentIdPrefix = "5&1f5a62b3&0";
    m->hub->state = State::Started;
    power::Start();
    m->thread = sim::CreateThread("pnp-manager", ThreadMain);
    sim::usb::SetBusHooks({[](PDEVICE_OBJECT pdo) { ReportArrival(pdo); },
                           [](PDEVICE_OBJECT pdo) { ReportDeparture(pdo); }});
    // A driver whose last (deleted) device object went after its removal unloads now, from the
    // manager's thread: the last reference may have gone inside the driver's own code.
    sim::io::SetLastDeviceGoneHook([](PDRIVER_OBJECT driver) {
        Work w{Work::Call};
        w.fn = [driver] { UnloadDriverIfUnused(driver); };
        Post(std::move(w));
    });
}

// Takes everything down in dependency order: no new bus reports, then devnodes, orphans and
// drivers on the manager's thread, then the power manager, and last the thread itself. Nothing
// here waits for open handles.
void Stop() {
    Manager* m = M();
    if (m == nullptr) return;
    // Cut off first, so that the bus does not report new devices while the tree is being emptied.
    sim::usb::SetBusHooks({});
    Call([m] {
        // RemoveSubtree erases each node from the hub's child list, so the loop runs over a copy
        // of the pointers.
        std::vector<Devnode*> top;
        for (auto& c : m->hub->children) top.push_back(c.get());
        for (Devnode* dn : top) RemoveSubtree(dn, true);
        RemoveOrphans();
        UnloadAll();
    });
    power::Stop();
    sim::io::SetLastDeviceGoneHook(nullptr);
    // Set only after the teardown call has returned. The wake that follows gets the thread out of
    // a wait that may have no timeout.
    m->stopping = true;
    KeSetEvent(&m->wake, 0, FALSE);
    KeWaitForSingleObject(&m->stopped, Executive, KernelMode, FALSE, nullptr);
    // The stopped event is set from inside ThreadMain, so the join is still needed before the
    // manager is deleted.
    sim::JoinThread(m->thread);
    delete g_manager;
    g_manager = nullptr;
}

bool Started() { return M() != nullptr; }

void ReportArrival(PDEVICE_OBJECT pdo) {
    if (M() == nullptr || pdo == nullptr) return;
    // Keeps the PDO alive while the item waits in the queue. DeleteNodes drops a devnode's PDO
    // reference when the node goes.
    ObReferenceObject(pdo);
    Work w{Work::Arrival};
    w.pdo = pdo;
    Post(std::move(w));
}

void ReportDeparture(PDEVICE_OBJECT pdo) {
    if (M() == nullptr || pdo == nullptr) return;
    Work w{Work::Departure};
    // Serves only as a key to compare with the devnodes' PDOs, so no reference is taken.
    w.pdo = pdo;
    Post(std::move(w));
}

// An empty call returns once everything queued before it has run. That work may have posted more,
// so the queue is checked afterwards and the wait repeated, at most 1000 times.
void WaitIdle() {
    for (int i = 0; i < 1000 && M() != nullptr; ++i) {
        Call([] {});
        std::lock_guard<std::mutex> g(M()->queueLock);
        if (M()->queue.empty()) return;
    }
}

namespace {

// Runs op on the manager's thread for the devnode at this path. STATUS_NO_SUCH_DEVICE stays in
// place when there is no manager, no such path, or the path is the root hub's.
NTSTATUS OnNode(const std::string& instancePath, NTSTATUS (*op)(Devnode*)) {
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    Call([&] {
        Devnode* dn = FindByPath(M()->hub.get(), Upper(instancePath));
        if (dn != nullptr && !dn->virtualNode) status = op(dn);
    });
    return status;
}

}  // namespace

NTSTATUS Disable(const std::string& instancePath) { return OnNode(instancePath, DisableNode); }
NTSTATUS Enable(const std::string& instancePath) { return OnNode(instancePath, EnableNode); }
NTSTATUS Rebalance(const std::string& instancePath) { return OnNode(instancePath, RebalanceNode); }

void SetRemovalOrder(RemovalOrder order) {
    // Changed on the manager's thread, so the order cannot switch in the middle of a removal.
    if (M() != nullptr) Call([order] { M()->order = order; });
}

std::vector<DevnodeView> Tree() {
    std::vector<DevnodeView> out;
    if (M() == nullptr) return out;
    std::function<void(const Devnode*, int)> walk = [&](const Devnode* dn, int depth) {
        for (auto& c : dn->children) {
            // Skipping a node skips everything below it as well.
            if (c->instancePath.empty() || c->held) continue;   // still being queried, or waiting for its path
            out.push_back(View(c.get(), depth));
            walk(c.get(), depth + 1);
        }
    };
    walk(M()->hub.get(), 1);
    return out;
}

std::optional<DevnodeView> Find(const std::string& instancePath) {
    std::string want = Upper(instancePath);
    for (DevnodeView& v : Tree())
        if (Upper(v.instancePath) == want) return v;
    return std::nullopt;
}

// With devnodes X\1 and X\12, the text "x\1" gives X\1 as an exact match, while "x\" matches both
// and gives nothing.
std::optional<DevnodeView> FindByPrefix(const std::string& prefix) {
    std::string want = Upper(prefix);
    std::optional<DevnodeView> found;
    for (DevnodeView& v : Tree()) {
        std::string path = Upper(v.instancePath);
        if (path == want) return v;
        if (path.compare(0, want.size(), want) == 0) {
            // A second devnode with the same prefix makes the text ambiguous, and the search gives
            // up.
            if (found) return std::nullopt;
            found = v;
        }
    }
    return found;
}

std::string DevnodePathOf(PDEVICE_OBJECT device) {
    if (M() == nullptr || device == nullptr) return "";
    // Goes down the stack to its lowest device, the PDO, because devnodes are looked up by PDO.
    PDEVICE_OBJECT bottom = device;
    while (sim::io::LowerDevice(bottom) != nullptr) bottom = sim::io::LowerDevice(bottom);
    Devnode* dn = FindByPdo(M()->hub.get(), bottom);
    return dn != nullptr ? dn->instancePath : "";
}

std::vector<IrpRecord> IrpLog() { return M() != nullptr ? M()->irpLog : std::vector<IrpRecord>{}; }
std::vector<std::string> Events() { return M() != nullptr ? M()->events : std::vector<std::string>{}; }

const char* MinorName(UCHAR minor) {
    // Indexed by the minor code, so the order is fixed and the unnamed code 0x0E needs its entry:
    // IRP_MN_QUERY_ID, 0x13, is entry 19.
    static const char* const names[] = {"START_DEVICE",
                                        "QUERY_REMOVE_DEVICE",
                                        "REMOVE_DEVICE",
                                        "CANCEL_REMOVE_DEVICE",
                                        "STOP_DEVICE",
                                        "QUERY_STOP_DEVICE",
                                        "CANCEL_STOP_DEVICE",
                                        "QUERY_DEVICE_RELATIONS",
                                        "QUERY_INTERFACE",
                                        "QUERY_CAPABILITIES",
                                        "QUERY_RESOURCES",
                                        "QUERY_RESOURCE_REQUIREMENTS",
                                        "QUERY_DEVICE_TEXT",
                                        "FILTER_RESOURCE_REQUIREMENTS",
                                        "0x0E",
                                        "READ_CONFIG",
                                        "WRITE_CONFIG",
                                        "EJECT",
                                        "SET_LOCK",
                                        "QUERY_ID",
                                        "QUERY_PNP_DEVICE_STATE",
                                        "QUERY_BUS_INFORMATION",
                                        "DEVICE_USAGE_NOTIFICATION",
                                        "SURPRISE_REMOVAL",
                                        "QUERY_LEGACY_BUS_INFORMATION"};
    // The table has 25 entries, so codes from 0x19 up give "?".
    return minor < sizeof(names) / sizeof(names[0]) ? names[minor] : "?";
}

// The meaning of detail depends on the minor code: an ID type, a relation type or a text type. For
// QUERY_ID with detail 1 the text begins "QUERY_ID(HardwareIDs)"; for minors without a detail it
// is ignored.
std::string FormatIrp(const IrpRecord& r) {
    std::string what = MinorName(r.minor);
    if (r.minor == IRP_MN_QUERY_ID) {
        static const char* const ids[] = {"DeviceID", "HardwareIDs", "CompatibleIDs", "InstanceID", "SerialNumber",
                                          "ContainerID"};
        what += std::string("(") + (r.detail < 6 ? ids[r.detail] : "?") + ")";
    } else if (r.minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
        static const char* const rel[] = {"Bus", "Ejection", "Power", "Removal", "TargetDevice", "SingleBus",
                                          "Transport"};
        what += std::string("(") + (r.detail < 7 ? rel[r.detail] : "?") + ")";
    } else if (r.minor == IRP_MN_QUERY_DEVICE_TEXT) {
        what += r.detail == 0 ? "(Description)" : "(Location)";
    }
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", (unsigned)r.status);
    return what + " " + r.instancePath + " -> " + status;
}

}  // namespace sim::pnp

// ---- kernel export ----

NTKERNELAPI void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    using namespace sim::pnp::detail;
    // Only changes to the bus relations lead to a new query; the other relation types are ignored.
    if (M() == nullptr || DeviceObject == nullptr || Type != BusRelations) return;
    Work w{Work::Invalidate};
    w.pdo = DeviceObject;
    Post(std::move(w));
}
