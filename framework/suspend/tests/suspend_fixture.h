// Rig for selective suspend: a framework device of the spine's test driver over a hub PDO of
// the simulated USB stack, with a device power handler that passes D-IRPs to the hub and
// records the device state when they come back.
#pragma once

#include "framework/params/param.h"
#include "framework/suspend/suspend.h"
#include "framework/dispatch/tests/spine_fixture.h"
#include "pnp/power_sim.h"
#include "usb/usb_sim.h"

namespace sstest {

using namespace spine;

constexpr sim::VTime kMs = 10000;

struct Seen {
    int powerChanged = 0;
    int failures[4] = {};
};
inline Seen seen;

inline NTSTATUS DeviceSetDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* ext = static_cast<PVESKUSB_DEVICE_EXTENSION>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        ULONG state = VESKUSB_PowerStackState(IoGetCurrentIrpStackLocation(irp));
        ULONG previous = ext->CurrentDevicePowerState;
        ext->CurrentDevicePowerState = ext->PolicyDevicePowerState = state;
        if (state == PowerDeviceD0 && previous != PowerDeviceD0) {
            if (previous == ext->SuspendDeviceState && ext->IdleIrp != nullptr &&
                (ext->IdleState == VESKUSB_IDLE_SUSPENDED || ext->IdleState == VESKUSB_IDLE_RESUMING)) {
                ext->WakeResumePending = 1;
                ext->HoldBypass = TRUE;
            } else {
                seen.powerChanged++;
            }
        }
    }
    return STATUS_SUCCESS;
}

// What the power code does with a device SET_POWER, reduced to the state bookkeeping.
inline NTSTATUS PowerHandler(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVESKUSB_DEVICE_EXTENSION ext = Ext(device);
    if (stack->MinorFunction != IRP_MN_SET_POWER || VESKUSB_PowerStackType(stack) != DevicePowerState) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_SUCCESS);
    }
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, DeviceSetDone, ext, TRUE, TRUE, TRUE);
    return PoCallDriver(ext->LowerDeviceObject, irp);
}

inline void DevicePowerChanged(PDEVICE_OBJECT, ULONG state) {
    if (state == PowerDeviceD0) seen.powerChanged++;
}
inline void PowerFailure(PDEVICE_OBJECT, PIRP, ULONG kind, ULONG) { seen.failures[kind & 3]++; }

inline std::shared_ptr<sim::usb::DeviceModel> Model() {
    auto model = std::make_shared<sim::usb::DeviceModel>();
    return model;
}

struct Rig {
    VESKUSB_DRIVER_DESCRIPTOR descriptor = MakeDescriptor();
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    VESKUSB_PARAMETER_VALUE parameters[VESKUSB_PARAMETER_ROW_COUNT] = {};
    Sender s;
    PVESKUSB_DEVICE_EXTENSION ext() const { return Ext(device); }

    // Started, selective suspend configured (flags 0x03, 1 s ticks) and enabled.
    void Boot() {
        sim::power::Start();
        descriptor.PowerHandler = PowerHandler;
        descriptor.DevicePowerChanged = DevicePowerChanged;
        descriptor.PowerFailure = PowerFailure;
        ASSERT_EQ(CreateDriver(&descriptor, &driver), STATUS_SUCCESS);
        pdo = sim::usb::Plug(Model());
        ASSERT_EQ(AddTestDevice(&descriptor, driver, pdo, &device), STATUS_SUCCESS);
        PVESKUSB_DEVICE_EXTENSION e = ext();
        parameters[VESKUSB_PARAM_SS_POWER_UP_RETRIES].Value = 2;
        e->FrameworkParameters = parameters;
        e->ConfiguredSelectiveSuspendFlags = 0x03;
        e->IdleInterval = 1000;
        e->MinSuspendTime = 500 * kMs;
        e->SuspendDeviceState = PowerDeviceD2;
        e->RequestedDeviceState = PowerDeviceD0;
        VESKUSB_InitSelectiveSuspend(e);
        ASSERT_EQ(s.Send(device, IRP_MJ_PNP, IRP_MN_START_DEVICE)->status, STATUS_SUCCESS);
        VESKUSB_EnableSelectiveSuspend(e);
    }
    void Sleep(ULONG ms) { VESKUSB_DelayMs(ms); }
    // Sleeps in 10 ms steps until done() holds, for at most limitMs; whether it held.
    bool WaitFor(ULONG limitMs, const std::function<bool()>& done) {
        for (ULONG waited = 0; !done(); waited += 10) {
            if (waited >= limitMs) return false;
            Sleep(10);
        }
        return true;
    }
    // Waits for the device to be suspended in D2 with its power-down finished.
    bool WaitSuspended(ULONG limitMs = 5000) {
        PVESKUSB_DEVICE_EXTENSION e = ext();
        return WaitFor(limitMs, [e] {
            return e->CurrentDevicePowerState == ULONG(PowerDeviceD2) && e->IdleState == VESKUSB_IDLE_SUSPENDED &&
                   e->PowerRequestState == ULONG(VESKUSB_POWER_REQUEST_DOWN);
        });
    }
    void Finish() {
        PVESKUSB_DEVICE_EXTENSION e = ext();
        VESKUSB_DisableSelectiveSuspend(e, VESKUSB_SS_OFF_REMOVING);
        VESKUSB_StopTimer(&e->IdleTimer);
        VESKUSB_StopPowerRequests(e);
        e->FrameworkParameters = nullptr;   // the rig's own array, not pool for deletion to free
        s.FreeAll();
        sim::usb::Unplug(pdo);
        UnloadAll(driver);
        sim::power::Stop();
    }
};

template <typename Body>
void OnRig(ULONG osCode, Body body, sim::Options options = {}) {
    seen = Seen{};
    auto result = RunMachine(osCode, [&] {
        Rig rig;
        rig.Boot();
        if (::testing::Test::HasFatalFailure()) {
            sim::power::Stop();
            return;
        }
        body(rig);
        rig.Finish();
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_POOL_TAG), 0u);
    }, options);
    EXPECT_RUN_OK(result);
}

}  // namespace sstest
