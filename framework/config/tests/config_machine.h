// Test machines for the configuration model: a framework device over the fake USB stack, or
// just pool, each in a fresh simulated run that must end cleanly.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "framework/config/tests/config_fake_usb.h"

namespace cfgtest {

// Runs body in a fresh machine; afterwards checks that the tree freed what it pointed at and
// that no pool of the model's tags is left.
inline void RunMachine(FakeUsb& usb, const std::function<void(Machine&)>& body, ULONG osCode = 6) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        auto m = std::make_unique<Machine>();
        NTSTATUS status = CreateMachine(usb, osCode, m.get());
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (NT_SUCCESS(status)) body(*m);
        if (m->extension != nullptr && m->extension->ConfigurationTree != nullptr) {
            VESKUSB_FreeConfigurationTree(m->device, m->extension->ConfigurationTree);
            ExFreePool(m->extension->ConfigurationTree);
            m->extension->ConfigurationTree = nullptr;
            EXPECT_EQ(m->extension->UsbConfigurationDescriptor, nullptr);
        }
        DestroyMachine(*m);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE), 0u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY), 0u);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

// Runs body in a machine with no devices, for the routines that need only pool.
inline void RunPool(const std::function<void()>& body) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        body();
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE), 0u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY), 0u);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

}  // namespace cfgtest
