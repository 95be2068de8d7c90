// Fuzzes the CDC class driver's descriptor parsing with arbitrary configuration descriptors,
// normalised first as at start: the copy made for the selection, then every constructor and
// the common initialiser on each communication interface setting of the tree, with the
// selection, QueryPipes, Start and Destroy after a bind; nothing may be left in pool.
//
// Input: byte 0 OS code (low 3 bits), strict (0x08); the rest the configuration descriptor.
// String 4 of the device is a valid MAC address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "classes/cdc/cdc_class_driver.h"
#include "classes/cdc/cdc_notify_io.h"
#include "framework/config/config_descriptors.h"
#include "framework/config/config_select.h"
#include "framework/config/tests/config_fake_usb.h"
#include "tests/support/fuzz_run.h"

namespace {

using namespace cfgtest;

// Every descriptor of the copy lies inside it; on OS code 1 only interfaces and endpoints.
void CheckCopy(const USB_CONFIGURATION_DESCRIPTOR* copy, ULONG sourceLength, bool legacy, bool complete) {
    if (copy->wTotalLength > sourceLength || copy->wTotalLength < 9) std::abort();
    const UCHAR* b = reinterpret_cast<const UCHAR*>(copy);
    for (ULONG at = 9; complete && at < copy->wTotalLength; at += b[at]) {
        if (b[at] < 2 || b[at] > copy->wTotalLength - at) std::abort();
        if (legacy && b[at + 1] != 4 && b[at + 1] != 5) std::abort();
    }
}

void TryFunction(Machine& m, PVESKUSB_SETTING s, BOOLEAN strict) {
    PVOID context = nullptr;
    if (NT_SUCCESS(VESKCDC_Create(m.device, s, &context))) {
        auto f = static_cast<PVESKCDC_FUNCTION>(context);
        if (f->SubordinateCount > VESKCDC_MAX_SUBORDINATES) std::abort();
        VESKCDC_FUNCTION_PIPES pipes;
        (void)VESKCDC_QueryPipesEx(m.device, f, &pipes);
        if (NT_SUCCESS(VESKCDC_StartEx(m.device, f))) (void)VESKCDC_DestroyEx(m.device, f);
    } else if (context != nullptr) {
        std::abort();
    }

    auto f = static_cast<PVESKCDC_FUNCTION>(
        ExAllocatePoolWithTag(NonPagedPool, VESKCDC_FUNCTION_COMMON_SIZE, VESKCDC_TAG_FUNCTION));
    if (f == nullptr) return;
    RtlZeroMemory(f, VESKCDC_FUNCTION_COMMON_SIZE);
    if (NT_SUCCESS(VESKCDC_InitFunction(m.device, s, f, strict)))
        (void)VESKCDC_DestroyEx(m.device, f);
    else
        ExFreePool(f);
}

void RunOne(const uint8_t* data, size_t size) {
    const ULONG osCode = data[0] & 7;
    const BOOLEAN strict = (data[0] & 0x08) ? TRUE : FALSE;
    const Bytes raw(data + 1, data + size);

    FakeUsb usb;
    usb.configurations = {raw};
    usb.strings[{0, 0}] = LangIds({0x0409});
    usb.strings[{4, 0x0409}] = StringDescriptor(u"0A1B2C3D4E5F");
    pn48test::RunFuzzCase([&] {
        VESKUSB_DRIVER_CONTEXT context = {};
        context.OsVersionCode = osCode;
        VESKUSB_DEVICE_EXTENSION extension = {};
        extension.DriverContext = &context;
        PUSB_CONFIGURATION_DESCRIPTOR normalized = nullptr;
        if (NT_SUCCESS(VESKUSB_NormalizeConfigurationDescriptor(&normalized, &extension, raw.data(), (ULONG)raw.size(),
                                                                FALSE))) {
            PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
            NTSTATUS status = VESKCDC_FilterConfigDescriptor(&copy, &extension, normalized);
            if (copy != nullptr) {
                CheckCopy(copy, normalized->wTotalLength, osCode == 1, NT_SUCCESS(status));
                ExFreePool(copy);
            }
            ExFreePool(normalized);
        }

        auto m = std::make_unique<Machine>();
        if (!NT_SUCCESS(CreateMachine(usb, osCode, m.get()))) std::abort();
        NTSTATUS status = STATUS_SUCCESS;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        if (PVESKUSB_CONFIG_TREE tree = m->extension->ConfigurationTree) {
            for (PVESKUSB_CONFIGURATION c = tree->Configurations; c != nullptr;
                 c = VESKUSB_ListNext(tree->Configurations, c)) {
                for (PVESKUSB_INTERFACE i = c->Interfaces; i != nullptr; i = VESKUSB_ListNext(c->Interfaces, i))
                    for (PVESKUSB_SETTING s = i->Settings; s != nullptr; s = VESKUSB_ListNext(i->Settings, s))
                        if (s->InterfaceDescriptor->bInterfaceClass == USB_DEVICE_CLASS_COMMUNICATIONS)
                            TryFunction(*m, s, strict);
                (void)VESKUSB_UnconfigureDevice(m->device);
            }
        }
        DestroyMachine(*m);
        for (ULONG tag : {VESKUSB_TAG_TREE, VESKUSB_TAG_COPY, VESKCDC_TAG_IRP})
            if (sim::PoolOutstandingBlocks(tag) != 0) std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    RunOne(data, size);
    return 0;
}
