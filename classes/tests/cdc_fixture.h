// The CDC class driver's tests: a framework device over a CDC device of the simulated USB
// stack, its configuration tree built, and what the tests look up in it.
#pragma once

#include <gtest/gtest.h>

#include "classes/cdc/cdc_class_driver.h"
#include "framework/binding/tests/binding_machine.h"
#include "usb/cdc_device.h"

namespace cdctest {

using namespace bindtest;
using sim::usb::CdcDevice;

inline PVESKUSB_INTERFACE InterfaceOf(Machine& m, ULONG number) {
    return VESKUSB_FindInterface(m.device, VESKUSB_FindConfiguration(m.device, 1), number);
}
inline PVESKUSB_SETTING SettingOf(Machine& m, ULONG number, ULONG alternate = 0) {
    return VESKUSB_FindSetting(m.device, InterfaceOf(m, number), alternate);
}

// Size of the pool block at Address (allocated by code of this test program), 0 if none.
inline uint64_t BlockSize(const void* Address) {
    for (const sim::PoolBlock& b : sim::PoolBlocksOfImage(reinterpret_cast<const void*>(&VESKCDC_Create)))
        if (b.address == Address) return b.bytes;
    return 0;
}

// Runs body on a framework device over the device (OS code given) with no binding table; the
// machine must end with no pool of the class and configuration tags.
inline void RunOnCdc(const CdcDevice& device, const std::function<void(Machine&)>& body, ULONG osCode = 6) {
    RunOnDevice(sim::usb::MakeCdcDevice(device), nullptr, body, {}, osCode);
}
inline void RunOnModel(const std::shared_ptr<sim::usb::DeviceModel>& model, const std::function<void(Machine&)>& body) {
    RunOnDevice(model, nullptr, body);
}

}  // namespace cdctest
