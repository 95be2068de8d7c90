// Port contexts made by a test driver on the framework's device-test machine: PDOs of a small
// bus, each with a driver key, and a descriptor whose DeviceAdded and DeviceDeleted hooks are
// the port context's creation and teardown (through `added`, so that a test can wrap creation).
#pragma once

#include <functional>

#include "framework/device/tests/device_fixture.h"
#include "framework/params/strings.h"
#include "port/context/port_context.h"
#include "port/naming/naming.h"

namespace porttest {

inline std::function<NTSTATUS(PDEVICE_OBJECT)> added;

inline NTSTATUS Added(PDEVICE_OBJECT device) { return added ? added(device) : VESKMODEM_CreatePortContext(device); }
inline void Deleted(PDEVICE_OBJECT device) { (void)VESKMODEM_FreePortContext(device); }
inline void DeleteLinks(PDEVICE_OBJECT device) { (void)VESKMODEM_DeleteSymbolicLinks(device); }
inline NTSTATUS ReturnSuccess(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

inline const GUID* const kGuidPointers[] = {&devtest::kGuidA, &devtest::kGuidC};
inline const VESKUSB_GUID_LIST kGuidList = {2, kGuidPointers};
inline const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                        VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

inline VESKUSB_DRIVER_DESCRIPTOR PortDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = devtest::MakeDescriptor();
    d.DeviceAdded = Added;
    d.DeviceDeleted = Deleted;
    d.CreateSymbolicLink = ReturnSuccess;
    d.DeleteSymbolicLink = DeleteLinks;
    d.InterfaceGuids = &kInterfaceGuids;
    return d;
}

// Runs body on a booted port-driver machine of the OS code; `processors` for races.
template <typename Body>
sim::RunResult OnPortMachine(ULONG osCode, Body body, unsigned processors = 1, uint64_t seed = 1) {
    devtest::g = devtest::Record{};
    sim::outside::Settings settings;
    settings.osCode = osCode;
    sim::outside::Configure(settings);
    sim::Options options;
    options.processors = processors;
    options.seed = seed;
    return sim::Run(options, [&] {
        devtest::Machine m;
        m.descriptor = PortDescriptor();
        m.Boot();
        if (::testing::Test::HasFatalFailure()) return;
        body(m);
        m.Finish();
        added = nullptr;
    });
}

}  // namespace porttest
