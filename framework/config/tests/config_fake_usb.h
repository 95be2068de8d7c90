// Test double of the USB stack below a framework device: answers descriptor requests from
// byte tables and selections from the configuration descriptor it was given, and records what
// it was asked. Also builds descriptor byte strings for the tables of the tests.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "framework/config/config_model.h"
#include "framework/dispatch/io_count.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"

namespace cfgtest {

using Bytes = std::vector<uint8_t>;

// ---- descriptor byte strings ----

inline Bytes Iface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 0xFF, uint8_t sub = 0,
                   uint8_t proto = 0) {
    // An interface descriptor of 9 bytes, type 4. The last byte, its string index, is 0 for no
    // string.
    return {9, 4, number, alternate, endpoints, cls, sub, proto, 0};
}
// An endpoint descriptor of 7 bytes, type 5. The packet size is stored low byte first, so 64
// becomes 0x40, 0x00.
inline Bytes Ep(uint8_t address, uint8_t attributes, uint8_t interval = 0, uint16_t packet = 64) {
    return {7, 5, address, attributes, (uint8_t)(packet & 0xFF), (uint8_t)(packet >> 8), interval};
}
// A 9-byte header (numInterfaces, value, attributes) followed by the parts; wTotalLength is the
// real length unless `total` says otherwise.
inline Bytes Config(uint8_t numInterfaces, std::vector<Bytes> parts, uint8_t value = 1, uint8_t attributes = 0x80,
                    std::optional<uint16_t> total = std::nullopt) {
    // Bytes 2 and 3 are filled in below, once the length is known. The final 50 is the maximum
    // power in units of 2 mA, thus 100 mA.
    Bytes out = {9, 2, 0, 0, numInterfaces, value, 0, attributes, 50};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    // One interface and one endpoint give 9 + 9 + 7 = 25, stored as 0x19, 0x00. Passing total
    // changes only this field, not the number of bytes, which makes descriptors whose stated
    // length is wrong.
    uint16_t t = total ? *total : (uint16_t)out.size();
    out[2] = (uint8_t)(t & 0xFF);
    out[3] = (uint8_t)(t >> 8);
    return out;
}
// length sets just the length byte; the array keeps its 18 bytes. Multi-byte fields are low byte
// first: the vendor reads as 0x1234 and the product as 0x5678.
inline Bytes DeviceDescriptor(uint8_t numConfigurations, uint8_t length = 18) {
    return {length, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, numConfigurations};
}
inline Bytes StringDescriptor(const std::u16string& text) {
    // The length is a single byte, so the text may have at most 126 units: 2 + 2 * 126 = 254. "ab"
    // gives 06 03 61 00 62 00.
    Bytes out = {(uint8_t)(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        out.push_back((uint8_t)(c & 0xFF));
        out.push_back((uint8_t)(c >> 8));
    }
    return out;
}
inline Bytes LangIds(std::vector<uint16_t> ids) {
    // Laid out like a string descriptor with ids in place of characters: 0x0409 alone gives 04 03
    // 09 04. For the language lookup to find it, store it in strings under index 0, language 0.
    Bytes out = {(uint8_t)(2 + 2 * ids.size()), 3};
    for (uint16_t id : ids) {
        out.push_back((uint8_t)(id & 0xFF));
        out.push_back((uint8_t)(id >> 8));
    }
    return out;
}
inline Bytes Of(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}
// Trusts wTotalLength for the size of the copy, so the block behind d must really hold that many
// bytes.
inline Bytes Of(const USB_CONFIGURATION_DESCRIPTOR* d) { return Of(d, d->wTotalLength); }

// ---- the fake stack ----

struct DescriptorRequest {
    // The fields as they stood in the URB; length is the size asked for, not the size delivered.
    uint8_t type, index;
    uint16_t language;
    ULONG length;
};

// A test fills in the tables, hooks and statuses, runs the code, then looks at the recorded
// requests. Handle does the answering and is the one place where the records grow.
struct FakeUsb {
    Bytes device = DeviceDescriptor(1);
    // Position 0 answers descriptor index 0; an index past the end is answered with a stall.
    std::vector<Bytes> configurations;                      // by GET_DESCRIPTOR index
    std::map<std::pair<uint8_t, uint16_t>, Bytes> strings;  // (index, language)
    // Bytes delivered for one request, given what it asked for and what the table holds.
    std::function<size_t(const DescriptorRequest&, size_t available)> deliver;
    // Overrides the table for the n-th read (0-based) of a configuration.
    std::function<std::optional<Bytes>(uint8_t index, int read)> configurationRead;

    // The two statuses can be set apart, so a selection may fail as an IRP, or succeed as an IRP
    // while its URB reports an error.
    NTSTATUS selectStatus = STATUS_SUCCESS;    // IRP status of selections
    USBD_STATUS selectUsbd = USBD_STATUS_SUCCESS;

    // The configuration handle points at this record (room for the stack's own signature).
    alignas(8) uint8_t confRecord[32] = {};

    std::vector<DescriptorRequest> descriptorRequests;
    // Copied on arrival, before any answer is written into the URB, and kept for failed selections
    // too.
    std::vector<Bytes> selectConfigurations;   // whole URBs, as sent
    std::vector<Bytes> selectInterfaces;
    int unconfigures = 0;
    // Grows only when a selection succeeds, unlike selectConfigurations.
    std::vector<uint8_t> selectedValues;       // bConfigurationValue of each selection
    // The source for FillPipes; empty while nothing is selected.
    Bytes current;                             // the selected configuration descriptor

    // Reads so far for each index, which supplies the read number passed to configurationRead.
    std::map<uint8_t, int> configurationReads;

    NTSTATUS Handle(PURB urb);

private:
    void FillPipes(PUSBD_INTERFACE_INFORMATION entry);
};

inline void FakeUsb::FillPipes(PUSBD_INTERFACE_INFORMATION entry) {
    // With nothing selected the entry goes back as it came, as it also does when no descriptor
    // matches.
    if (current.empty()) return;
    auto cfg = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(current.data());
    const USB_INTERFACE_DESCRIPTOR* d = nullptr;
    // Find the interface descriptor by number and setting.
    for (size_t off = cfg->bLength; off + 2 <= current.size() && current[off] >= 2; off += current[off]) {
        if (current[off + 1] == 4 && current[off + 2] == entry->InterfaceNumber &&
            current[off + 3] == entry->AlternateSetting) {
            d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&current[off]);
            entry->Class = d->bInterfaceClass;
            entry->SubClass = d->bInterfaceSubClass;
            entry->Protocol = d->bInterfaceProtocol;
            // Handles are computed from the numbers so that tests can predict them: interface 2
            // gets 0x102, and endpoint 0x81 below gets 0x1081.
            entry->InterfaceHandle = (PVOID)(uintptr_t)(0x100 + entry->InterfaceNumber);
            ULONG i = 0;
            // Ends at the next interface descriptor or once NumberOfPipes entries are filled, so
            // the write never runs past the room the caller declared.
            for (size_t e = off + current[off]; e + 2 <= current.size() && current[e] >= 2 && current[e + 1] != 4 &&
                                                i < entry->NumberOfPipes;
                 e += current[e]) {
                // Other descriptors between the endpoints, such as class-specific ones, are
                // stepped over without using up a pipe entry.
                if (current[e + 1] != 5) continue;
                auto ep = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&current[e]);
                USBD_PIPE_INFORMATION& p = entry->Pipes[i++];
                p.MaximumPacketSize = ep->wMaxPacketSize;
                p.EndpointAddress = ep->bEndpointAddress;
                p.Interval = ep->bInterval;
                // The low two attribute bits are the transfer type, and USBD_PIPE_TYPE uses the
                // same numbers: 2 is bulk, 3 is interrupt.
                p.PipeType = (USBD_PIPE_TYPE)(ep->bmAttributes & 3);
                p.PipeHandle = (PVOID)(uintptr_t)(0x1000 + ep->bEndpointAddress);
            }
            return;
        }
    }
}

inline NTSTATUS FakeUsb::Handle(PURB urb) {
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        DescriptorRequest q{r.DescriptorType, r.Index, r.LanguageId, r.TransferBufferLength};
        // Recorded before the answer is looked up, so requests that stall are counted as well.
        descriptorRequests.push_back(q);
        std::optional<Bytes> answer;
        if (q.type == 1) answer = device;
        if (q.type == 2) {
            // Counts up whether or not a hook is set; n is 0 for the first read of this index.
            int n = configurationReads[q.index]++;
            // A hook returning nullopt leaves the answer to the table, while an empty byte string
            // from it forces a stall.
            if (configurationRead) answer = configurationRead(q.index, n);
            if (!answer && q.index < configurations.size()) answer = configurations[q.index];
        }
        if (q.type == 3) {
            auto it = strings.find({q.index, q.language});
            if (it != strings.end()) answer = it->second;
        }
        if (!answer || answer->empty()) {   // an empty answer stalls too
            urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
            r.TransferBufferLength = 0;
            return STATUS_UNSUCCESSFUL;
        }
        // Limited by the buffer as well as the data: 18 bytes held and 8 asked for deliver 8. The
        // deliver hook can shorten this further but never lengthen it.
        size_t n = std::min<size_t>(answer->size(), r.TransferBufferLength);
        if (deliver) n = std::min(n, deliver(q, answer->size()));
        std::memcpy(r.TransferBuffer, answer->data(), n);
        // The same field carries the delivered count back, which the code under test reads as the
        // number received.
        r.TransferBufferLength = (ULONG)n;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        auto& r = urb->UrbSelectConfiguration;
        // Selecting no descriptor means unconfiguring. It is counted and current is cleared even
        // when the statuses are set to fail.
        if (r.ConfigurationDescriptor == nullptr) {
            ++unconfigures;
            current.clear();
            urb->UrbHeader.Status = selectUsbd;
            return selectStatus;
        }
        selectConfigurations.push_back(Of(urb, urb->UrbHeader.Length));
        urb->UrbHeader.Status = selectUsbd;
        // When only selectUsbd fails, this returns success with a failing URB status. After any
        // failure the previous selection stays in current.
        if (!NT_SUCCESS(selectStatus) || !USBD_SUCCESS(selectUsbd)) return selectStatus;
        // Must come before the loop, because FillPipes looks the interfaces up in current.
        current = Of(r.ConfigurationDescriptor);
        selectedValues.push_back(r.ConfigurationDescriptor->bConfigurationValue);
        auto* p = reinterpret_cast<uint8_t*>(&r.Interface);
        auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
        // Entries vary in size with their pipe count, so each Length leads to the next one. A zero
        // Length ends the list, as it could not move p forward.
        while (p < end) {
            auto entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
            if (entry->Length == 0) break;
            FillPipes(entry);
            p += entry->Length;
        }
        r.ConfigurationHandle = confRecord;
        return STATUS_SUCCESS;
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
        // Holds one interface entry, recorded as sent. The selected configuration stays the same;
        // only this entry's pipes are filled in.
        selectInterfaces.push_back(Of(urb, urb->UrbHeader.Length));
        urb->UrbHeader.Status = selectUsbd;
        if (!NT_SUCCESS(selectStatus) || !USBD_SUCCESS(selectUsbd)) return selectStatus;
        FillPipes(&urb->UrbSelectInterface.Interface);
        return STATUS_SUCCESS;
    }
    default:
        urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
        return STATUS_INVALID_PARAMETER;
    }
}

inline NTSTATUS FakeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    // The lower device's extension is nothing but a pointer to the fake, put there by
    // CreateMachine.
    auto usb = *static_cast<FakeUsb**>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
        status = usb->Handle(static_cast<PURB>(stack->Parameters.Others.Argument1));
    // The result is kept in a local because the IRP may be gone once it is completed. Completion
    // happens inside the call, so nothing is ever left pending.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, 0);
    return status;
}

// A framework device on top of the fake stack.
struct Machine {
    // Stays null when AttachMachine is used alone on a lower device made elsewhere; DestroyMachine
    // then leaves that device to its owner.
    PDRIVER_OBJECT stackDriver = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT device = nullptr;
    PVESKUSB_DEVICE_EXTENSION extension = nullptr;
    FakeUsb* usb = nullptr;
    // The extension keeps pointers to this context and to the parameter array, so the Machine must
    // stay in place and outlive its device.
    VESKUSB_DRIVER_CONTEXT context = {};
    VESKUSB_PARAMETER_VALUE parameters[VESKUSB_PARAMETER_ROW_COUNT] = {};
};

// Inside a run: a framework device whose extension is zeroed and wired to `lower`, the driver
// context and the parameter array.
inline NTSTATUS AttachMachine(PDEVICE_OBJECT lower, ULONG osCode, Machine* m) {
    // A failure part way leaves the objects made so far in m, where DestroyMachine can clean them
    // up.
    NTSTATUS status = sim::io::CreateDriverObject(u"\\Driver\\cfgtest", nullptr, &m->driver);
    if (NT_SUCCESS(status))
        status = IoCreateDevice(m->driver, sizeof(VESKUSB_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                &m->device);
    if (!NT_SUCCESS(status)) return status;
    m->extension = VESKUSB_GetExtension(m->device);
    // Zeroing has to come before VESKUSB_InitDeviceExtension, or it would wipe what that call sets
    // up.
    RtlZeroMemory(m->extension, sizeof(*m->extension));
    VESKUSB_InitDeviceExtension(m->extension);   // the request layer counts I/O references
    m->context.OsVersionCode = osCode;
    m->extension->LowerDeviceObject = lower;
    m->extension->FunctionalDeviceObject = m->device;
    m->extension->DriverContext = &m->context;
    m->extension->FrameworkParameters = m->parameters;
    return STATUS_SUCCESS;
}

// Inside a run: the fake stack's driver object and device, and a framework device over it.
inline NTSTATUS CreateMachine(FakeUsb& usb, ULONG osCode, Machine* m) {
    // The stack comes first because the framework device needs lower as the device below it.
    NTSTATUS status = sim::io::CreateDriverObject(u"\\Driver\\fakeusb", nullptr, &m->stackDriver);
    if (!NT_SUCCESS(status)) return status;
    m->stackDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FakeDispatch;
    // The device extension has room for one pointer only. The fake itself stays with the test and
    // must outlive the device.
    status = IoCreateDevice(m->stackDriver, sizeof(FakeUsb*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m->lower);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<FakeUsb**>(m->lower->DeviceExtension) = &usb;
    m->usb = &usb;
    return AttachMachine(m->lower, osCode, m);
}

// Frees the tree and the device descriptor, then the devices and driver objects.
inline void DestroyMachine(Machine& m) {
    if (m.extension != nullptr) {
        PVESKUSB_DEVICE_EXTENSION e = m.extension;
        if (e->ConfigurationTree != nullptr) {
            // Done while the device still exists, as freeing a configuration looks up the
            // extension through it. The second step, ExFreePool, releases the tree block.
            VESKUSB_FreeConfigurationTree(m.device, e->ConfigurationTree);
            ExFreePool(e->ConfigurationTree);
            e->ConfigurationTree = nullptr;
        }
        // Comes after the tree, which borrows this descriptor.
        if (e->UsbDeviceDescriptor != nullptr) ExFreePool(e->UsbDeviceDescriptor);
        e->UsbDeviceDescriptor = nullptr;
    }
    // Devices are deleted before the driver objects they were created from.
    if (m.device != nullptr) IoDeleteDevice(m.device);
    if (m.stackDriver != nullptr && m.lower != nullptr) IoDeleteDevice(m.lower);
    if (m.driver != nullptr) sim::io::DeleteDriverObject(m.driver);
    if (m.stackDriver != nullptr) sim::io::DeleteDriverObject(m.stackDriver);
}

}  // namespace cfgtest
