// The simulated machines of the end-to-end tests: a test driver image installed for a virtual
// USB device (pn48tfw for a vendor-specific one), with the values its driver key gets at
// install.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pnp/machine.h"
#include "usb/usb_sim.h"

namespace fwe2e {

// One vendor-specific interface with a bulk IN and a bulk OUT endpoint.
inline std::shared_ptr<sim::usb::DeviceModel> VendorDevice() {
    auto model = std::make_shared<sim::usb::DeviceModel>();
    model->SetDeviceDescriptor({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x5A, 0x1F, 0x57, 0x7E, 0x00, 0x01, 0, 0, 0, 1});
    model->AddConfiguration({9, 2, 32, 0, 1, 1, 0, 0x80, 50,      // configuration 1
                             9, 4, 0, 0, 2, 0xFF, 0, 0, 0,        // interface 0, vendor class
                             7, 5, 0x81, 2, 64, 0, 0,             // bulk IN
                             7, 5, 0x02, 2, 64, 0, 0});           // bulk OUT
    return model;
}

inline sim::machine::RegValue Dword(const char* name, uint32_t value) {
    sim::machine::RegValue v;
    v.name = name;
    v.type = sim::machine::RegValue::Dword;
    v.dword = value;
    return v;
}

inline sim::machine::RegValue Sz(const char* name, const char* text) {
    sim::machine::RegValue v;
    v.name = name;
    v.type = sim::machine::RegValue::Sz;
    v.text = text;
    return v;
}

// A machine with one test driver image installed as `service` (image <service>.sys) for the
// hardware ID, with the values its driver key gets at install.
inline sim::machine::Machine TestDriverMachine(const char* name, const std::string& service, const std::string& id,
                                               std::vector<sim::machine::RegValue> driverValues, uint32_t osCode = 6) {
    sim::machine::Machine m;
    m.name = name;
    m.osCode = osCode;
    sim::machine::Service s;
    s.name = service;
    s.imagePath = "\\SystemRoot\\System32\\drivers\\" + service + ".sys";
    m.images[sim::machine::UpperAscii(s.imagePath)] = service + ".sys";
    m.services.push_back(s);
    sim::machine::Binding b;
    b.ids = {id};
    b.service = service;
    b.className = "USB";
    b.classGuid = "{36FC9E60-C465-11CF-8056-444553540000}";
    b.description = "Framework test device";
    b.driverValues = std::move(driverValues);
    m.bindings.push_back(b);
    return m;
}

inline sim::machine::Machine FrameworkMachine(const char* name, std::vector<sim::machine::RegValue> driverValues) {
    return TestDriverMachine(name, "pn48tfw", "USB\\VID_1F5A&PID_7E57", std::move(driverValues));
}

}  // namespace fwe2e
