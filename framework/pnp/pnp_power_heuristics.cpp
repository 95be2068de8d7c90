// "PowerHeuristics": a registry override of the device states and wake limits a device reports.
#include "framework/pnp/pnp_capabilities.h"

namespace {

constexpr ULONG kModeSystemIndex = 0;   // the wake index names a system state
constexpr ULONG kModeDeviceIndex = 1;   // the wake index names a device state
constexpr ULONG kDeepestNibble = PowerDeviceD3;
// The last valid index of the DeviceState array, used to keep the wake search inside it.
constexpr ULONG kLastStateIndex = PowerSystemMaximum - 1;

// Index 0 gives PowerSystemWorking (1) and index 4 gives PowerSystemHibernate (5), the positions
// used in DeviceState.
ULONG SystemStateOf(ULONG Index) { return PowerSystemWorking + Index; }

BOOLEAN AllStatesKept(ULONG Value) {
    for (ULONG i = 0; i < VESKUSB_HEURISTICS_STATE_COUNT; ++i)
        if (VESKUSB_HeuristicsState(Value, i) != 0) return FALSE;
    return TRUE;
}

}  // namespace

// Index 0 means no wake override and passes with any mode. For example, 0x40 is mode 0 with index
// 4 (S3) and needs a reported device state for S3; 0x31 is mode 1 with index 3 (D2) and needs the
// DeviceD2 bit.
BOOLEAN VESKUSB_CheckPowerHeuristicsMode(ULONG Value, const DEVICE_CAPABILITIES* Capabilities) {
    ULONG index = VESKUSB_HeuristicsWakeIndex(Value);
    if (index == 0) return TRUE;
    switch (VESKUSB_HeuristicsMode(Value)) {
    case kModeSystemIndex:
        return index >= PowerSystemWorking && index <= PowerSystemHibernate && Capabilities->DeviceState[index] != 0
                   ? TRUE
                   : FALSE;
    case kModeDeviceIndex:
        if (index == PowerDeviceD0 || index == PowerDeviceD3) return TRUE;
        if (index == PowerDeviceD1) return Capabilities->DeviceD1 ? TRUE : FALSE;
        if (index == PowerDeviceD2) return Capabilities->DeviceD2 ? TRUE : FALSE;
        return FALSE;
    default:
        return FALSE;
    }
}

BOOLEAN VESKUSB_CheckPowerHeuristicsStates(ULONG Value) {
    for (ULONG i = 0; i < VESKUSB_HEURISTICS_STATE_COUNT; ++i)
        if (VESKUSB_HeuristicsState(Value, i) > kDeepestNibble) return FALSE;
    return TRUE;
}

// With 0x443100 the nibbles for S0 to S4 are 1, 3, 4, 4, 0. Reported states D0, D1, D2, D3, D3
// become D0, D2, D3, D3, D3. On FALSE the structure may be half changed, so the caller must
// discard it.
BOOLEAN VESKUSB_ApplyPowerHeuristicsStates(ULONG Value, PDEVICE_CAPABILITIES Capabilities) {
    for (ULONG i = 0; i < VESKUSB_HEURISTICS_STATE_COUNT; ++i) {
        ULONG nibble = VESKUSB_HeuristicsState(Value, i);
        ULONG reported = static_cast<ULONG>(Capabilities->DeviceState[SystemStateOf(i)]);
        // A state the device left unspecified stays so, even when the value names one for it.
        if (nibble == 0 || reported == 0) continue;
        if (nibble < reported) return FALSE;   // a heuristic may only deepen a state
        Capabilities->DeviceState[SystemStateOf(i)] = static_cast<DEVICE_POWER_STATE>(nibble);
    }
    // A second pass is needed because a kept state may now be shallower than a deepened one before
    // it. Deeper system states must not have shallower device states.
    ULONG previous = 0;
    for (ULONG i = 0; i < VESKUSB_HEURISTICS_STATE_COUNT; ++i) {
        ULONG state = static_cast<ULONG>(Capabilities->DeviceState[SystemStateOf(i)]);
        if (state == 0) continue;
        if (state < previous) return FALSE;
        previous = state;
    }
    return TRUE;
}

BOOLEAN VESKUSB_ApplyPowerHeuristicsWake(ULONG Value, const DEVICE_CAPABILITIES* Reported,
                                         PDEVICE_CAPABILITIES Capabilities) {
    ULONG index = VESKUSB_HeuristicsWakeIndex(Value);
    ULONG mode = VESKUSB_HeuristicsMode(Value);
    if (index != 0 && mode == kModeSystemIndex) {
        // The override may lower the reported wake limit but not raise it.
        if (index > static_cast<ULONG>(Reported->SystemWake)) return FALSE;
        Capabilities->SystemWake = static_cast<SYSTEM_POWER_STATE>(index);
        // The state comes from the table already rewritten by the states step, which therefore has
        // to run first.
        Capabilities->DeviceWake = Capabilities->DeviceState[index];
        return TRUE;
    }
    if (index != 0) {
        if (index > static_cast<ULONG>(Reported->DeviceWake)) return FALSE;
        Capabilities->DeviceWake = static_cast<DEVICE_POWER_STATE>(index);
    } else if (AllStatesKept(Value)) {
        // With no wake index and no state override the table is unchanged, so the reported wake
        // pair still fits.
        return TRUE;
    }
    // The deepest system state, from the reported one down, that can still wake the device.
    ULONG deviceWake = static_cast<ULONG>(Capabilities->DeviceWake);
    ULONG from = static_cast<ULONG>(Reported->SystemWake);
    if (from > kLastStateIndex) from = kLastStateIndex;
    // For value 0x21 the limit is D1 (2). With SystemWake S3 and states D1, D2, D3 for S1, S2, S3,
    // the search passes S3 and S2 and settles on S1. An unspecified SystemWake (0) skips the loop
    // and fails the override.
    for (ULONG s = from; s >= PowerSystemWorking; --s) {
        ULONG state = static_cast<ULONG>(Capabilities->DeviceState[s]);
        if (state != 0 && state <= deviceWake) {
            Capabilities->SystemWake = static_cast<SYSTEM_POWER_STATE>(s);
            return TRUE;
        }
    }
    return FALSE;
}

void VESKUSB_ApplyPowerHeuristics(PDEVICE_OBJECT DeviceObject, ULONG Value, PDEVICE_CAPABILITIES Capabilities) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Capabilities == nullptr) return;
    // All steps edit this copy, and the wake step still gets the untouched original as its
    // reported limits.
    DEVICE_CAPABILITIES copy = *Capabilities;
    if (!VESKUSB_CheckPowerHeuristicsMode(Value, &copy)) return;
    if (!VESKUSB_CheckPowerHeuristicsStates(Value)) return;
    if (!VESKUSB_ApplyPowerHeuristicsStates(Value, &copy)) return;
    if (!VESKUSB_ApplyPowerHeuristicsWake(Value, Capabilities, &copy)) return;
    *Capabilities = copy;
}
