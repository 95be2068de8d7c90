// A test driver on the framework: its driver object, initialized by VESKUSB_DriverInit with the
// test's descriptor, and its service key.
#pragma once

#include <string>

#include "framework/driver/descriptor.h"
#include "framework/driver/driver_init.h"
#include "kernel/io_sim.h"

namespace testdriver {

// `name` is the driver object's (\Driver\...), `service` the name of its service key.
inline NTSTATUS Create(const std::u16string& name, const std::u16string& service,
                       const VESKUSB_DRIVER_DESCRIPTOR* descriptor, PDRIVER_OBJECT* driver) {
    return sim::io::CreateDriverObject(
        name, [descriptor](PDRIVER_OBJECT d, PUNICODE_STRING path) { return VESKUSB_DriverInit(descriptor, d, path); },
        driver, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
}

// The hooks the framework calls without a NULL test.
struct RequiredHooks {
    PVESKUSB_DRIVER_INIT driverInit;
    PVESKUSB_CONTEXT_CREATED contextCreated;
    PVESKUSB_CONTEXT_RELEASED contextReleased;
    PVESKUSB_DEVICE_STATUS_HOOK deviceAdded;
    PVESKUSB_DEVICE_HOOK deviceDeleted;
    PVESKUSB_DEVICE_STATUS_HOOK startDevice;
    PVESKUSB_DEVICE_STATUS_HOOK stopDevice;
};

// A serial-port test descriptor: framing words, the required hooks and the name templates;
// the fixture adds its own handlers and optional hooks.
inline VESKUSB_DRIVER_DESCRIPTOR Descriptor(const RequiredHooks& h, PCWSTR linkTemplate, PCWSTR deviceTemplate) {
    VESKUSB_DRIVER_DESCRIPTOR d{};
    d.Signature = VESKUSB_DESCRIPTOR_SIGNATURE;
    d.EndSignature = VESKUSB_DESCRIPTOR_END_SIGNATURE;
    d.DriverInit = h.driverInit;
    d.DriverContextCreated = h.contextCreated;
    d.DriverContextReleased = h.contextReleased;
    d.DeviceAdded = h.deviceAdded;
    d.DeviceDeleted = h.deviceDeleted;
    d.StartDevice = h.startDevice;
    d.StopDevice = h.stopDevice;
    d.LinkNameTemplate = linkTemplate;
    d.DeviceNameTemplate = deviceTemplate;
    d.DeviceType = FILE_DEVICE_SERIAL_PORT;
    return d;
}

}  // namespace testdriver
