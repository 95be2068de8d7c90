// The power manager's C++ interface for the simulator and tests: system transitions and the
// record of power IRPs. The Po* routines themselves are kernel exports (km/io.h).
#pragma once

#include <string>
#include <vector>

#include "kernel/sim.h"

namespace sim::power {

// Started and stopped with the PnP manager.
void Start();
void Stop();

// System transitions for tests and scenarios (PASSIVE_LEVEL, not on the PnP manager's thread).
// Every devnode gets the S-IRPs, children before parents on the way down, parents first on
// the way up. Suspend queries first; a veto is answered with SET_POWER S0 to the devices that
// were queried, and returned.
NTSTATUS Suspend(SYSTEM_POWER_STATE state);   // PowerSystemSleeping1 .. PowerSystemHibernate
NTSTATUS Resume();                            // back to PowerSystemWorking
NTSTATUS Shutdown();                          // SET_POWER PowerSystemShutdown, no query
SYSTEM_POWER_STATE SystemState();

// The device state a driver last told PoSetPowerState (D0 until then).
DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device);
// PowerDeviceUnspecified until a driver has told PoSetPowerState a state for this device.
DEVICE_POWER_STATE ReportedDeviceState(PDEVICE_OBJECT device);

struct IrpRecord {
    std::string instancePath;     // devnode of the target stack
    UCHAR minor = 0;
    POWER_STATE_TYPE type = SystemPowerState;
    ULONG state = 0;              // SYSTEM_POWER_STATE or DEVICE_POWER_STATE
    NTSTATUS status = 0;
    bool byDriver = false;        // PoRequestPowerIrp, not a system transition
};
std::vector<IrpRecord> Log();
std::string Format(const IrpRecord& record);   // "SET_POWER S3 USB\... -> 0x00000000"

}  // namespace sim::power
