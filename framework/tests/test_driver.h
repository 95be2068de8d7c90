// A test driver on the framework: its driver object, initialized by VESKUSB_DriverInit with the
// test's descriptor, and its service key.
#pragma once

#include <string>

#include "framework/driver_init.h"
#include "kernel/io_sim.h"

namespace testdriver {

// `name` is the driver object's (\Driver\...), `service` the name of its service key.
inline NTSTATUS Create(const std::u16string& name, const std::u16string& service,
                       const VESKUSB_DRIVER_DESCRIPTOR* descriptor, PDRIVER_OBJECT* driver) {
    return sim::io::CreateDriverObject(
        name, [descriptor](PDRIVER_OBJECT d, PUNICODE_STRING path) { return VESKUSB_DriverInit(descriptor, d, path); },
        driver, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
}

}  // namespace testdriver
