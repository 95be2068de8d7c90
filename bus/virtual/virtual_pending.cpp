/*
 * Both release functions leave their argument unused, so NULL is fine.
 */
#include "bus/virtual/virtual_devices.h"

void CDCBUS_ReleaseVirtualDevices(PCDCBUS_VIRTUAL_DEVICE_SET Set) { UNREFERENCED_PARAMETER(Set); }
void CDCBUS_ReleaseVirtualDeviceSet(PCDCBUS_VIRTUAL_DEVICE_SET Set) { UNREFERENCED_PARAMETER(Set); }
