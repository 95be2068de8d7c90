// Test rig of the request layer: a framework device over a hub PDO of the simulated USB stack,
// with a virtual device, a message table for the error log, and a completion recorder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "framework/config/tests/config_fake_usb.h"
#include "framework/params/param.h"
#include "framework/usb/usb_request.h"
#include "framework/dispatch/wrappers.h"
#include "kernel/io_sim.h"
#include "usb/usb_sim.h"

namespace usbtest {

using cfgtest::Bytes;

constexpr ULONG kIrpTag = VESKUSB_REQUEST_IRP_TAG;
constexpr ULONG kRequestTag = VESKUSB_REQUEST_TAG;
constexpr LONGLONG kMs = 10000;

inline std::shared_ptr<sim::usb::DeviceModel> SimpleDevice() {
    auto model = std::make_shared<sim::usb::DeviceModel>();
    model->SetDeviceDescriptor(cfgtest::DeviceDescriptor(1));
    model->AddConfiguration(cfgtest::Config(1, {cfgtest::Iface(0, 0, 1), cfgtest::Ep(0x81, 2)}));
    return model;
}

// What one request's completion saw.
struct Outcome {
    int calls = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    BOOLEAN submitted = FALSE;
    USBD_STATUS urbStatus = 0;
    sim::VTime at = 0;
    size_t deviceRequests = 0;   // entries in the device's request log at that moment
    PDEVICE_OBJECT pdo = nullptr;
    bool urb = true;             // the argument is a URB (not a port-status word or NULL)
    KEVENT done;

    explicit Outcome(PDEVICE_OBJECT p = nullptr) : pdo(p) { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    // Waits up to `ms` of virtual time; false when the request has not ended.
    bool Wait(LONGLONG ms = 120000) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -ms * kMs;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
};

inline void Record(PDEVICE_OBJECT, PVOID urb, PVOID context, PIO_STATUS_BLOCK ioStatus, BOOLEAN submitted) {
    auto o = static_cast<Outcome*>(context);
    ++o->calls;
    o->status = ioStatus->Status;
    o->information = ioStatus->Information;
    o->submitted = submitted;
    o->urbStatus = o->urb && urb != nullptr ? static_cast<PURB>(urb)->UrbHeader.Status : 0;
    o->at = sim::Now();
    if (o->pdo != nullptr) o->deviceRequests = sim::usb::RequestLog(o->pdo).size();
    KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
}

// A GET_DESCRIPTOR(DEVICE) URB with its own buffer.
struct DescriptorUrb {
    struct _URB_CONTROL_DESCRIPTOR_REQUEST urb = {};
    UCHAR buffer[18] = {};
    DescriptorUrb() {
        UsbBuildGetDescriptorRequest(&urb, sizeof(urb), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr,
                                     sizeof(buffer), nullptr);
    }
    PURB get() { return reinterpret_cast<PURB>(&urb); }
};

struct Rig {
    std::shared_ptr<sim::usb::DeviceModel> model;
    PDEVICE_OBJECT pdo = nullptr;
    cfgtest::Machine m;
    PDEVICE_OBJECT device() const { return m.device; }
    PVESKUSB_DEVICE_EXTENSION ext() const { return m.extension; }
    bool SawClearHaltOfDefaultPipe() const {
        for (const auto& r : sim::usb::RequestLog(pdo))
            if (r.control && r.setup.bmRequestType == 0x02 && r.setup.bRequest == 1 && r.setup.wValue == 0 &&
                r.setup.wIndex == 0x80)
                return true;
        return false;
    }
};

// Runs body on a rig in a fresh machine ("CUSBDTimeoutInMsec" = cusbdMs), then checks that
// every request was freed and its I/O reference released, and that the run ended cleanly.
template <typename Body>
void OnRig(Body body, ULONG cusbdMs = 30000, sim::Options options = {}, ULONG osCode = 6) {
    sim::RunResult result = sim::Run(options, [&] {
        Rig rig;
        rig.model = SimpleDevice();
        rig.pdo = sim::usb::Plug(rig.model);
        ASSERT_EQ(cfgtest::AttachMachine(rig.pdo, osCode, &rig.m), STATUS_SUCCESS);
        rig.m.parameters[VESKUSB_PARAM_CUSBD_TIMEOUT].Value = cusbdMs;
        sim::io::RegisterMessageTable(rig.m.driver, {{0xC0100002UL, "I/O timeout detected.\r\n"}});
        body(rig);
        // A timeout DPC may still hold a request whose completion has run.
        for (int i = 0; i < 100 && sim::PoolOutstandingBlocks(kIrpTag) != 0; ++i) VESKUSB_DelayMs(10);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kIrpTag), 0u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kRequestTag), 0u);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_FEATURE_URB_TAG), 0u);
        EXPECT_EQ(rig.ext()->IoCount, 0);
        cfgtest::DestroyMachine(rig.m);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

}  // namespace usbtest
