// Machines and helpers of the bus driver's end-to-end tests: pn48bus installed for the handset,
// and a look at the bus context of a started FDO.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus/context/bus_context.h"
#include "tests/e2e/fw_generic_machine.h"

#include "kernel/io_sim.h"
#include "pnp/machine_boot.h"
#include "usb/handset.h"

namespace buse2e {

inline const char* kHandsetId = "USB\\VID_1F5A&PID_62B3";

inline sim::machine::Machine BusMachine(std::vector<sim::machine::RegValue> driverValues, uint32_t osCode = 12) {
    sim::machine::Machine m = fwe2e::TestDriverMachine("bus e2e", "pn48bus", kHandsetId, std::move(driverValues), osCode);
    m.bindings[0].description = "PN48 USB Composite Device";
    return m;
}

inline std::shared_ptr<sim::usb::Handset> HandsetWithSerial(const std::u16string& serial) {
    sim::usb::HandsetOptions o;
    o.serialNumber = serial;
    return std::make_shared<sim::usb::Handset>(o);
}

// The bus context of the FDO on top of the PDO's stack, or null.
inline PCDCBUS_BUS_CONTEXT BusContextOf(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = sim::io::TopOfStack(pdo);
    if (top == nullptr || top == pdo || top->DeviceExtension == nullptr) return nullptr;
    return CDCBUS_GetBusContext(static_cast<PVESKUSB_DEVICE_EXTENSION>(top->DeviceExtension));
}

}  // namespace buse2e

namespace buse2e {

// Three instances of the handset whose Enum keys name one driver key (as while a removed
// instance awaits deletion and a new one is added); the second spells it in lower case.
inline const char* kSharedDriverKeyFixture = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\VID_1F5A&PID_62B3\A0001]
"Driver"="{36FC9E60-C465-11CF-8056-444553540000}\\0007"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\VID_1F5A&PID_62B3\B0002]
"Driver"="{36fc9e60-c465-11cf-8056-444553540000}\\0007"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\USB\VID_1F5A&PID_62B3\C0003]
"Driver"="{36FC9E60-C465-11CF-8056-444553540000}\\0007"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{36FC9E60-C465-11CF-8056-444553540000}\0007]
)";

}  // namespace buse2e
