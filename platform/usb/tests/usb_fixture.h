// Shared helpers of the USB stack tests: running a machine with the handset plugged in, sending
// URBs and internal IOCTLs to its hub PDO, and building selection URBs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "kernel/sim.h"
#include "usb/handset.h"
#include "usb/usb_sim.h"

namespace usbtest {

using namespace sim::usb;

inline void ExpectOk(const sim::RunResult& result) {
    EXPECT_FALSE(result.bugChecked) << result.report.Format();
    for (auto& leak : result.leaks) ADD_FAILURE() << "leak: " << leak;
}

// The stack's own tests look at the bytes each request moved.
inline sim::RunResult RunMachine(const std::function<void()>& body, sim::Options options = {}) {
    return sim::Run(options, [&body] {
        KeepRequestPayloads();
        body();
    });
}

// An internal IOCTL in flight: the IRP, its event and its final status.
struct Request {
    PIRP irp = nullptr;
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    KIRQL completionIrql = 0xFF;
    bool completedInsideCall = false;
    bool inCall = false;
};

inline NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->status = irp->IoStatus.Status;
    r->completionIrql = KeGetCurrentIrql();
    r->completedInsideCall = r->inCall;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an internal IOCTL with Argument1 (and the input buffer for the idle notification).
inline NTSTATUS Send(PDEVICE_OBJECT pdo, Request& r, ULONG code, PVOID argument, ULONG inputLength = 0) {
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.Others.Argument1 = argument;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) next->Parameters.DeviceIoControl.Type3InputBuffer = argument;
    r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(r.irp, RequestDone, &r, TRUE, TRUE, TRUE);
    r.inCall = true;
    NTSTATUS s = IoCallDriver(pdo, r.irp);
    r.inCall = false;
    return s;
}

inline NTSTATUS Wait(Request& r) {
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(r.irp);
    r.irp = nullptr;
    return r.status;
}

inline NTSTATUS Call(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
    Request r;
    Send(pdo, r, code, argument);
    return Wait(r);
}

inline NTSTATUS SubmitUrb(PDEVICE_OBJECT pdo, void* urb) { return Call(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

// Waits `ms` of virtual time.
inline void Sleep(int64_t ms) {
    LARGE_INTEGER d;
    d.QuadPart = -ms * sim::kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &d);
}

// A SELECT_CONFIGURATION URB for the handset's configuration, alternate setting 0 everywhere.
struct Selection {
    std::vector<uint8_t> config;
    std::vector<uint64_t> storage;   // 8-byte aligned URB
    PURB urb() { return reinterpret_cast<PURB>(storage.data()); }
    // Interface information of interface `number`.
    PUSBD_INTERFACE_INFORMATION Interface(uint8_t number);
};

inline Selection BuildSelection(const DeviceModel& model) {
    Selection s;
    s.config = model.configurations()[0];
    std::vector<std::pair<uint8_t, uint8_t>> ifcs;   // number, endpoints of setting 0
    for (size_t i = 9; i + 4 < s.config.size(); i += s.config[i])
        if (s.config[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && s.config[i + 3] == 0)
            ifcs.push_back({s.config[i + 2], s.config[i + 4]});
    unsigned pipes = 0;
    for (auto& [n, e] : ifcs) pipes += e;
    const USHORT size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(ifcs.size(), pipes);
    s.storage.assign((size + 7) / 8, 0);
    PURB urb = s.urb();
    UsbBuildSelectConfigurationRequest(urb, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.config.data()));
    auto* p = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (auto& [n, e] : ifcs) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        info->Length = GET_USBD_INTERFACE_SIZE(e);
        info->InterfaceNumber = n;
        info->AlternateSetting = 0;
        for (unsigned k = 0; k < e; ++k) info->Pipes[k].MaximumTransferSize = 4096;
        p += info->Length;
    }
    return s;
}

inline PUSBD_INTERFACE_INFORMATION Selection::Interface(uint8_t number) {
    auto* p = reinterpret_cast<UCHAR*>(&urb()->UrbSelectConfiguration.Interface);
    for (;;) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        if (info->InterfaceNumber == number) return info;
        p += info->Length;
    }
}

// The pipe handle of endpoint `address` in a selection.
inline USBD_PIPE_HANDLE PipeOf(PUSBD_INTERFACE_INFORMATION info, uint8_t address) {
    for (ULONG k = 0; k < info->NumberOfPipes; ++k)
        if (info->Pipes[k].EndpointAddress == address) return info->Pipes[k].PipeHandle;
    return nullptr;
}

inline _URB_BULK_OR_INTERRUPT_TRANSFER BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
    _URB_BULK_OR_INTERRUPT_TRANSFER u{};
    UsbBuildInterruptOrBulkTransferRequest(&u, sizeof u, pipe, buffer, nullptr, length, flags, nullptr);
    return u;
}

inline _URB_PIPE_REQUEST PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
    _URB_PIPE_REQUEST u{};
    u.Hdr.Length = sizeof u;
    u.Hdr.Function = function;
    u.PipeHandle = pipe;
    return u;
}

inline _URB_CONTROL_VENDOR_OR_CLASS_REQUEST ClassUrb(USHORT function, ULONG flags, UCHAR request, USHORT value,
                                                      USHORT index, void* buffer, ULONG length) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u{};
    UsbBuildVendorRequest(&u, function, sizeof u, flags, 0, request, value, index, buffer, nullptr, length, nullptr);
    return u;
}

// The handset plugged in and configured; the body runs with it.
struct Configured {
    std::shared_ptr<Handset> handset;
    PDEVICE_OBJECT pdo = nullptr;
    Selection selection;
    USBD_PIPE_HANDLE Pipe(uint8_t ifc, uint8_t address) { return PipeOf(selection.Interface(ifc), address); }
};

inline Configured PlugAndConfigure(const HandsetOptions& options = {}) {
    Configured c;
    c.handset = MakeHandset(options);
    c.pdo = Plug(c.handset);
    c.selection = BuildSelection(*c.handset);
    EXPECT_EQ(SubmitUrb(c.pdo, c.selection.urb()), STATUS_SUCCESS);
    return c;
}

// Sends bytes on a bulk OUT pipe.
inline NTSTATUS WriteBulk(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, const std::string& text) {
    std::vector<uint8_t> b(text.begin(), text.end());
    auto u = BulkUrb(pipe, b.data(), ULONG(b.size()), USBD_TRANSFER_DIRECTION_OUT);
    return SubmitUrb(pdo, &u);
}

// Reads one transfer from a bulk IN pipe.
inline std::string ReadBulk(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG length = 512) {
    std::vector<uint8_t> b(length);
    auto u = BulkUrb(pipe, b.data(), length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitUrb(pdo, &u), STATUS_SUCCESS);
    return std::string(b.begin(), b.begin() + u.TransferBufferLength);
}

}  // namespace usbtest
