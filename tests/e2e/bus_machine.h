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
