// Fuzzes the configuration model with arbitrary configuration descriptor bytes: normalise,
// walk every iterator over the raw bytes and the copy, build the tree from a device that
// answers with the bytes, look everything up, select every configuration and setting, switch
// between configurations without unconfiguring, free.
//
// Input: byte 0 the OS code (low 4 bits: 0 to 12, the codes the framework knows, and later
// ones) and flags: fill missing interfaces (0x10), "EnableCR3329" (0x20), the first selection of
// each configuration fails (0x40), the device descriptor counts one configuration more than it
// has (0x80); byte 1 "MinimumIntPipeInterval"; byte 2 the number of configurations less one
// (low 2 bits) and, when its high nibble is not 0, the device descriptor's bLength (the high
// nibble plus 10); bytes 3-4 four re-selection steps, low nibble first (bits 0-1 the configuration,
// modulo their number; bit 2 the selection fails; bit 3 every interface's last setting is
// selected after it); then the configuration descriptors, each but the last after a 2-byte
// little-endian length, the last taking the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/config/config_descriptors.h"
#include "framework/config/config_select.h"
#include "framework/config/tests/config_fake_usb.h"
#include "tests/support/fuzz_run.h"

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

void SelectSettings(Machine& m, PVESKUSB_CONFIGURATION c, bool lastOnly) {
    for (PVESKUSB_INTERFACE i = c->Interfaces; i != nullptr; i = VESKUSB_ListNext(c->Interfaces, i)) {
        if (VESKUSB_FindInterface(m.device, c, i->InterfaceNumber) == nullptr) std::abort();
        for (PVESKUSB_SETTING s = i->Settings; s != nullptr; s = VESKUSB_ListNext(i->Settings, s)) {
            if (VESKUSB_FindSetting(m.device, i, s->AlternateSetting) == nullptr) std::abort();
            for (PVESKUSB_PIPE p = VESKUSB_FindPipe(m.device, s, nullptr, VESKUSB_PIPE_ANY, VESKUSB_PIPE_ANY);
                 p != nullptr; p = VESKUSB_ListNext(s->Pipes, p))
                VESKUSB_FindPipe(m.device, s, p, 0x80, UsbdPipeTypeBulk);
            if (!lastOnly || VESKUSB_ListNext(i->Settings, s) == nullptr)
                (void)VESKUSB_SelectAlternateSetting(m.device, i->InterfaceNumber, s->AlternateSetting);
        }
    }
}

void Select(Machine& m, PVESKUSB_CONFIGURATION c, bool fail) {
    m.usb->selectUsbd = fail ? USBD_STATUS_NO_BANDWIDTH : USBD_STATUS_SUCCESS;
    (void)VESKUSB_SelectConfiguration(m.device, c->Descriptor);
    m.usb->selectUsbd = USBD_STATUS_SUCCESS;
}

void WalkTree(Machine& m, bool failFirst, uint16_t script) {
    PVESKUSB_CONFIG_TREE tree = m.extension->ConfigurationTree;
    PVESKUSB_CONFIGURATION all[4] = {};
    ULONG count = 0;
    for (PVESKUSB_CONFIGURATION c = tree->Configurations; c != nullptr; c = VESKUSB_ListNext(tree->Configurations, c)) {
        if (count < 4) all[count++] = c;
        if (VESKUSB_FindConfiguration(m.device, c->Index) != c) std::abort();
        WalkIterators(c->Descriptor);
        Select(m, c, failFirst);
        SelectSettings(m, c, false);
        (void)VESKUSB_UnconfigureDevice(m.device);
    }
    if (count == 0) return;
    // Switch configurations the way a driver choosing again would: no unconfigure between.
    for (int step = 0; step < 4; ++step) {
        const unsigned nibble = (script >> (4 * step)) & 0xF;
        PVESKUSB_CONFIGURATION c = all[(nibble & 3) % count];
        Select(m, c, (nibble & 4) != 0);
        if (nibble & 8) SelectSettings(m, c, true);
    }
    (void)VESKUSB_UnconfigureDevice(m.device);
}

// The configuration descriptors of the input, each but the last after its 2-byte length.
std::vector<Bytes> SplitConfigurations(const uint8_t* data, size_t size, size_t count) {
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t i = 0; i + 1 < count && at + 2 <= size; ++i) {
        size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        if (length > size - at) length = size - at;
        out.emplace_back(data + at, data + at + length);
        at += length;
    }
    out.emplace_back(data + at, data + size);
    return out;
}

void RunOne(const uint8_t* data, size_t size) {
    const ULONG osCode = data[0] & 0x0F;
    const BOOLEAN fill = (data[0] & 0x10) ? TRUE : FALSE;
    const bool cr3329 = (data[0] & 0x20) != 0;
    const bool failFirst = (data[0] & 0x40) != 0;
    const bool extraConfiguration = (data[0] & 0x80) != 0;
    const ULONG minInterval = data[1] > 32 ? 32 : data[1];
    const size_t count = (data[2] & 3) + 1;
    const uint16_t script = static_cast<uint16_t>(data[3] | (data[4] << 8));
    const std::vector<Bytes> raws = SplitConfigurations(data + 5, size - 5, count);

    FakeUsb usb;
    usb.configurations = raws;
    usb.device = DeviceDescriptor(static_cast<uint8_t>(raws.size() + (extraConfiguration ? 1 : 0)));
    if (data[2] >> 4) usb.device[0] = static_cast<uint8_t>((data[2] >> 4) + 10);
    // The stack's records on OS code 1, into which a selection copies the first interface
    // descriptor: the interface record is exactly as long as the copy.
    auto xfac = std::make_unique<uint8_t[]>(4 + sizeof(USB_INTERFACE_DESCRIPTOR));
    std::memcpy(xfac.get(), "XFAC", 4);
    xfac[8] = 1;
    std::memcpy(usb.confRecord, "CONF", 4);
    uint8_t* record = xfac.get();
    std::memcpy(usb.confRecord + 2 * sizeof(ULONG), &record, sizeof(record));
    pn48test::RunFuzzCase([&] {
        VESKUSB_DRIVER_CONTEXT context = {};
        context.OsVersionCode = osCode;
        VESKUSB_DEVICE_EXTENSION extension = {};
        extension.DriverContext = &context;
        extension.MinIntPipeInterval = minInterval;

        for (const Bytes& raw : raws) {
            PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
            if (NT_SUCCESS(VESKUSB_NormalizeConfigurationDescriptor(&copy, &extension, raw.data(), (ULONG)raw.size(),
                                                                    fill))) {
                if (copy->wTotalLength < 9 || copy->bLength != 9) std::abort();
                WalkIterators(copy);
                ExFreePool(copy);
            }
            if (raw.size() >= 4 && (size_t)(raw[2] | (raw[3] << 8)) <= raw.size())
                WalkIterators(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(raw.data()));
        }

        auto m = std::make_unique<Machine>();
        if (!NT_SUCCESS(CreateMachine(usb, osCode, m.get()))) std::abort();
        m->extension->FillMissingInterfaces = fill;
        m->extension->MinIntPipeInterval = minInterval;
        m->extension->EnableCR3329 = cr3329 ? 1 : 0;
        // Normalising gives an interface without endpoints a dummy one on OS code 1, so only a
        // raw descriptor reaches the handle patch.
        for (const Bytes& raw : raws) {
            if (raw.size() >= 4 && (size_t)(raw[2] | (raw[3] << 8)) <= raw.size()) {
                Bytes copy = raw;
                VESKUSB_PatchConfigurationHandle(m->device, usb.confRecord,
                                                 reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data()));
            }
        }
        NTSTATUS status = STATUS_SUCCESS;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        if (m->extension->ConfigurationTree != nullptr) WalkTree(*m, failFirst, script);
        DestroyMachine(*m);
        if (sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE) != 0 || sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY) != 0)
            std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    RunOne(data, size);
    return 0;
}
