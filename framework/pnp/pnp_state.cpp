/*
 * Keeps a device's current PnP state with one step of history, so that a pending state can be
 * undone.
 */
#include "framework/pnp/pnp.h"

void VESKUSB_SetDeviceState(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_DEVICE_STATE State) {
    Extension->PreviousDeviceState = Extension->DeviceState;
    Extension->DeviceState = State;
}

void VESKUSB_RestoreDeviceState(PVESKUSB_DEVICE_EXTENSION Extension, VESKUSB_DEVICE_STATE State) {
    // Undoes only the state named: STARTED then STOP_PENDING goes back to STARTED, while a device
    // already in another state stays there.
    if (Extension->DeviceState == State) Extension->DeviceState = Extension->PreviousDeviceState;
}

void VESKUSB_InitDeviceState(PVESKUSB_DEVICE_EXTENSION Extension) {
    Extension->DeviceState = VESKUSB_STATE_ADDED;
    Extension->PreviousDeviceState = VESKUSB_STATE_ADDED;
}

VESKUSB_DEVICE_STATE VESKUSB_GetDeviceState(const VESKUSB_DEVICE_EXTENSION* Extension) {
    return Extension != nullptr ? Extension->DeviceState : VESKUSB_STATE_DELETED;
}
