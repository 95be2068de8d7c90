// The port's idle predicate: idle when closed, or when nothing was opened, no telephony session
// is on and no byte moved since the previous tick.
#include "port/context/port_context.h"

#include "framework/suspend/suspend.h"

BOOLEAN VESKMODEM_IsPortIdle(PVESKUSB_DEVICE_EXTENSION Extension) {
    if (Extension == nullptr) return FALSE;
    auto port = static_cast<PVESKMODEM_PORT_CONTEXT>(Extension->DriverDeviceContext);
    if (port == nullptr) return FALSE;
    ULONG flags = Extension->SelectiveSuspendFlags;
    ULONG received = port->PerfStats.ReceivedCount;
    ULONG transmitted = port->PerfStats.TransmittedCount;

    BOOLEAN idle = FALSE;
    if (flags != 0 && (flags & VESKUSB_SS_NOT_IDLE_MASK) == 0) {
        BOOLEAN quiet = Extension->ActivityCount < 2 &&
                        (port->EnableSelectiveSuspendHeuristics & VESKMODEM_SS_TELEPHONY_MODE) == 0 &&
                        received == port->ReceivedAtLastIdleCheck && transmitted == port->TransmittedAtLastIdleCheck;
        idle = Extension->BusyCount == 0 || quiet ? TRUE : FALSE;
    }
    port->ReceivedAtLastIdleCheck = received;
    port->TransmittedAtLastIdleCheck = transmitted;
    if ((flags & VESKUSB_SS_FIRST_TICK) != 0)
        Extension->SelectiveSuspendFlags &= ~VESKUSB_SS_FIRST_TICK;
    else
        InterlockedExchange(&Extension->ActivityCount, 0);
    return idle;
}
