// Fuzzes the configuration model with arbitrary configuration descriptor bytes: normalise,
// walk every iterator over the raw bytes and the copy, build the tree from a device that
// answers with the bytes, look everything up, select every configuration and setting, free.
//
// Input: byte 0 OS code (low 3 bits), fill flag (0x10), "EnableCR3329" (0x20), a failing
// selection (0x40); byte 1 "MinimumIntPipeInterval"; the rest the configuration descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>

#include "framework/config/config_descriptors.h"
#include "framework/config/config_select.h"
#include "framework/config/tests/config_fake_usb.h"

namespace {

using namespace cfgtest;

// Walks every iterator from the start and from the first positions the walk reaches.
void WalkIterators(const USB_CONFIGURATION_DESCRIPTOR* c) {
    int positions = 0;
    for (PUSB_COMMON_DESCRIPTOR d = VESKUSB_NextDescriptor(c, nullptr, -1); d != nullptr;
         d = VESKUSB_NextDescriptor(c, d, -1)) {
        if (positions++ > 64) break;
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(d);
        volatile UCHAR sink = 0;
        for (ULONG i = 0; i < d->bLength; ++i) sink = sink + bytes[i];   // every byte handed out is readable
        VESKUSB_NextDescriptor(c, d, USB_ENDPOINT_DESCRIPTOR_TYPE);
        VESKUSB_FindInterfaceDescriptor(c, d, -1, -1, -1, -1, -1);
        VESKUSB_FindInterfaceDescriptor(c, d, bytes[0] & 3, 0, -1, 2, -1);
        for (PUSB_ENDPOINT_DESCRIPTOR e = VESKUSB_NextEndpointDescriptor(c, d); e != nullptr;
             e = VESKUSB_NextEndpointDescriptor(c, e))
            sink = sink + e->bEndpointAddress + e->bInterval;
        VESKUSB_FindDescriptorInInterface(c, d, 0x24, 1);
        VESKUSB_FindDescriptorInInterface(c, d, -1, 0);
    }
    VESKUSB_FindInterfaceDescriptor(c, c, -1, 1, -1, -1, -1);
    VESKUSB_FindDescriptorInInterface(c, nullptr, 0x24, -1);
}

void WalkTree(Machine& m, bool failSelection) {
    PVESKUSB_CONFIG_TREE tree = m.extension->ConfigurationTree;
    for (PVESKUSB_CONFIGURATION c = tree->Configurations; c != nullptr; c = VESKUSB_ListNext(tree->Configurations, c)) {
        WalkIterators(c->Descriptor);
        m.usb->selectUsbd = failSelection ? USBD_STATUS_NO_BANDWIDTH : USBD_STATUS_SUCCESS;
        (void)VESKUSB_SelectConfiguration(m.device, c->Descriptor);
        m.usb->selectUsbd = USBD_STATUS_SUCCESS;
        for (PVESKUSB_INTERFACE i = c->Interfaces; i != nullptr; i = VESKUSB_ListNext(c->Interfaces, i)) {
            if (VESKUSB_FindInterface(m.device, c, i->InterfaceNumber) == nullptr) std::abort();
            for (PVESKUSB_SETTING s = i->Settings; s != nullptr; s = VESKUSB_ListNext(i->Settings, s)) {
                if (VESKUSB_FindSetting(m.device, i, s->AlternateSetting) == nullptr) std::abort();
                for (PVESKUSB_PIPE p = VESKUSB_FindPipe(m.device, s, nullptr, VESKUSB_PIPE_ANY, VESKUSB_PIPE_ANY);
                     p != nullptr; p = VESKUSB_ListNext(s->Pipes, p))
                    VESKUSB_FindPipe(m.device, s, p, 0x80, UsbdPipeTypeBulk);
                (void)VESKUSB_SelectAlternateSetting(m.device, i->InterfaceNumber, s->AlternateSetting);
            }
        }
        (void)VESKUSB_UnconfigureDevice(m.device);
    }
}

void RunOne(const uint8_t* data, size_t size) {
    const ULONG osCode = data[0] & 7;
    const BOOLEAN fill = (data[0] & 0x10) ? TRUE : FALSE;
    const bool cr3329 = (data[0] & 0x20) != 0;
    const bool failSelection = (data[0] & 0x40) != 0;
    const ULONG minInterval = data[1] > 32 ? 32 : data[1];
    const Bytes raw(data + 2, data + size);

    FakeUsb usb;
    usb.configurations = {raw};
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        VESKUSB_DRIVER_CONTEXT context = {};
        context.OsVersionCode = osCode;
        VESKUSB_DEVICE_EXTENSION extension = {};
        extension.DriverContext = &context;
        extension.MinIntPipeInterval = minInterval;

        PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
        if (NT_SUCCESS(VESKUSB_NormalizeConfigurationDescriptor(&copy, &extension, raw.data(), (ULONG)raw.size(), fill))) {
            if (copy->wTotalLength < 9 || copy->bLength != 9) std::abort();
            WalkIterators(copy);
            ExFreePool(copy);
        }
        if (raw.size() >= 4 && (size_t)(raw[2] | (raw[3] << 8)) <= raw.size())
            WalkIterators(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(raw.data()));

        auto m = std::make_unique<Machine>();
        if (!NT_SUCCESS(CreateMachine(usb, osCode, m.get()))) std::abort();
        m->extension->FillMissingInterfaces = fill;
        m->extension->MinIntPipeInterval = minInterval;
        m->extension->EnableCR3329 = cr3329 ? 1 : 0;
        NTSTATUS status = STATUS_SUCCESS;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        if (m->extension->ConfigurationTree != nullptr) WalkTree(*m, failSelection);
        DestroyMachine(*m);
        if (sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE) != 0 || sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY) != 0)
            std::abort();
    });
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n%s\n", result.report.Format().c_str(),
                     result.leaks.empty() ? "" : result.leaks.front().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    RunOne(data, size);
    return 0;
}
