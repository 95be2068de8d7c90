// System power transitions: S-IRPs to every devnode, query before set, children before
// parents on the way down and parents first on the way up.
#include <algorithm>

#include "pnp/pnp_sim.h"
#include "pnp/power_state.h"

namespace sim::power {
namespace {

using detail::P;

// Moves the whole system between working, sleeping and shut down by sending one system power IRP
// at a time and waiting for each to finish. Suspend, Resume and Shutdown take a referenced
// snapshot of the device tree, put it in the right order and hand each PDO to SendAndWait, whose
// Wait sits on the stack until Completed fills and signals it. The transition flag turns away a
// second transition while one runs. The caller's thread must be free to block and must not be the
// power dispatcher, which has to deliver the IRPs.
struct Wait {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

void Completed(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* w = static_cast<Wait*>(context);
    w->status = iosb->Status;
    KeSetEvent(&w->done, 0, FALSE);
}

NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    Wait w;
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    POWER_STATE ps;
    ps.SystemState = state;
    NTSTATUS status = detail::Send(pdo, minor, SystemPowerState, ps, action, Completed, &w, nullptr, false);
    // Nothing was sent in this case, so Completed will never signal and waiting would hang. The
    // wait below has no timeout because Completed writes into this stack frame.
    if (status != STATUS_PENDING) return status;
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
    return w.status;
}

// PDOs of the devnodes that take power IRPs, parents first, each referenced.
std::vector<PDEVICE_OBJECT> Snapshot() {
    // Lets pending plug and play work finish first, so the tree is settled when it is read.
    sim::pnp::WaitIdle();
    std::vector<PDEVICE_OBJECT> out;
    for (const sim::pnp::DevnodeView& v : sim::pnp::Tree()) {
        if (v.pdo == nullptr || v.state == sim::pnp::State::SurpriseRemoved || v.state == sim::pnp::State::Removed)
            continue;
        // A device may be unplugged while the transition runs; the reference keeps its PDO valid
        // until Release.
        ObReferenceObject(v.pdo);
        out.push_back(v.pdo);
    }
    return out;
}

void Release(std::vector<PDEVICE_OBJECT>& pdos) {
    for (PDEVICE_OBJECT p : pdos) ObDereferenceObject(p);
    pdos.clear();
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE s) {
    if (s == PowerSystemHibernate) return PowerActionHibernate;
    if (s == PowerSystemShutdown) return PowerActionShutdown;
    return PowerActionSleep;
}

}  // namespace

NTSTATUS Suspend(SYSTEM_POWER_STATE state) {
    if (P() == nullptr) return STATUS_DEVICE_NOT_READY;
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
    if (P()->system != PowerSystemWorking || P()->transition) return STATUS_INVALID_DEVICE_STATE;
    P()->transition = true;
    std::vector<PDEVICE_OBJECT> pdos = Snapshot();
    std::reverse(pdos.begin(), pdos.end());   // children before parents
    POWER_ACTION action = ActionFor(state);
    NTSTATUS veto = STATUS_SUCCESS;
    size_t queried = 0;
    for (; queried < pdos.size(); ++queried) {
        NTSTATUS st = SendAndWait(pdos[queried], IRP_MN_QUERY_POWER, state, action);
        // Leaves queried at the index of the refusing device. With three devices and a veto from
        // the second, it stays 1, so devices 0 and 1 are told S0 and device 2 hears nothing.
        if (!NT_SUCCESS(st)) {
            veto = st;
            break;
        }
    }
    if (!NT_SUCCESS(veto)) {
        // Tell everyone asked (the vetoing device too) that the system stays working.
        for (size_t i = 0; i <= queried && i < pdos.size(); ++i)
            SendAndWait(pdos[i], IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
        Release(pdos);
        P()->transition = false;
        return veto;
    }
    // Results are ignored here, since only the query may be refused.
    for (PDEVICE_OBJECT pdo : pdos) SendAndWait(pdo, IRP_MN_SET_POWER, state, action);
    P()->system = state;
    Release(pdos);
    P()->transition = false;
    return STATUS_SUCCESS;
}

NTSTATUS Resume() {
    if (P() == nullptr) return STATUS_DEVICE_NOT_READY;
    if (P()->system == PowerSystemWorking || P()->system == PowerSystemShutdown || P()->transition)
        return STATUS_INVALID_DEVICE_STATE;
    P()->transition = true;
    // Set before the IRPs go out, unlike in Suspend. A WAIT_WAKE that completes during the resume
    // then finds the system working and does not queue another wake.
    P()->system = PowerSystemWorking;
    std::vector<PDEVICE_OBJECT> pdos = Snapshot();
    for (PDEVICE_OBJECT pdo : pdos) SendAndWait(pdo, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
    Release(pdos);
    P()->transition = false;
    return STATUS_SUCCESS;
}

NTSTATUS Shutdown() {
    if (P() == nullptr) return STATUS_DEVICE_NOT_READY;
    if (P()->system != PowerSystemWorking || P()->transition) return STATUS_INVALID_DEVICE_STATE;
    P()->transition = true;
    std::vector<PDEVICE_OBJECT> pdos = Snapshot();
    std::reverse(pdos.begin(), pdos.end());
    for (PDEVICE_OBJECT pdo : pdos) SendAndWait(pdo, IRP_MN_SET_POWER, PowerSystemShutdown, PowerActionShutdown);
    // Final for this power manager: Suspend, Resume and another Shutdown all refuse this state, so
    // only a new Start leaves it.
    P()->system = PowerSystemShutdown;
    Release(pdos);
    P()->transition = false;
    return STATUS_SUCCESS;
}

}  // namespace sim::power
