// A framework device over a virtual USB device in the simulated USB stack, its configuration
// tree built, for the binding and class driver tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "framework/config/tests/config_machine.h"
#include "usb/usb_sim.h"

namespace bindtest {

using namespace cfgtest;

inline std::shared_ptr<sim::usb::DeviceModel> Model(std::vector<Bytes> configurations) {
    auto model = std::make_shared<sim::usb::DeviceModel>();
    model->SetDeviceDescriptor(DeviceDescriptor((uint8_t)configurations.size()));
    for (Bytes& c : configurations) model->AddConfiguration(std::move(c));
    return model;
}

// Runs body in a fresh machine on a framework device over the plugged model, with the driver
// descriptor given; afterwards the tree is freed and no pool of the tags is left.
inline void RunOnDevice(const std::shared_ptr<sim::usb::DeviceModel>& model, const VESKUSB_DRIVER_DESCRIPTOR* descriptor,
                        const std::function<void(Machine&)>& body, std::vector<ULONG> tags = {}, ULONG osCode = 6) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        PDEVICE_OBJECT pdo = sim::usb::Plug(model);
        auto m = std::make_unique<Machine>();
        ASSERT_EQ(AttachMachine(pdo, osCode, m.get()), STATUS_SUCCESS);
        m->extension->DriverDescriptor = descriptor;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (m->extension->ConfigurationTree != nullptr) body(*m);
        DestroyMachine(*m);
        tags.push_back(VESKUSB_TAG_TREE);
        tags.push_back(VESKUSB_TAG_COPY);
        for (ULONG tag : tags) EXPECT_EQ(sim::PoolOutstandingBlocks(tag), 0u) << std::hex << tag;
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

}  // namespace bindtest
