// Stall recovery on the default pipe, and submissions deferred from DISPATCH_LEVEL.
#include "framework/usb/tests/usb_request_fixture.h"

namespace {

using namespace usbtest;

struct StallRow {
    const char* name;
    bool fault;
    // Read only when fault is true; the other rows carry a filler value.
    sim::usb::FaultKind kind;
    bool shortUrb;               // a URB the stack refuses as too short: a software error
    NTSTATUS status;
    USBD_STATUS usbd;
    // Whether a CLEAR_FEATURE for the default pipe must appear in the device's log. Only the two
    // rows whose error halts the pipe expect it.
    bool recovers;
};

// Each row runs on a fresh rig, first through the asynchronous call and then through the
// synchronous one, and both must agree on the status and on the recovery.
TEST(UsbStall, RecoveryTable) {
    const StallRow rows[] = {
        {"STALL_PID", true, sim::usb::FaultKind::Stall, false, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, true},
        {"halted: transaction error", true, sim::usb::FaultKind::XactError, false, STATUS_UNSUCCESSFUL,
         USBD_STATUS_XACT_ERROR, true},
        {"DEVICE_GONE", true, sim::usb::FaultKind::DeviceGone, false, STATUS_DEVICE_NOT_CONNECTED,
         USBD_STATUS_DEVICE_GONE, false},
        {"error that is not halted", false, sim::usb::FaultKind::Stall, true, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER, false},
        {"success", false, sim::usb::FaultKind::Stall, false, STATUS_SUCCESS, USBD_STATUS_SUCCESS, false},
    };
    for (const StallRow& row : rows) {
        SCOPED_TRACE(row.name);
        OnRig([&](Rig& rig) {
            if (row.fault) {
                sim::usb::Fault fault;
                fault.kind = row.kind;
                fault.endpoint = 0;
                sim::usb::InjectFault(rig.pdo, fault);
            }
            DescriptorUrb urb;
            // The length covers the header alone, so the stack rejects the URB with an error that
            // does not halt the pipe, and there is nothing to clear.
            if (row.shortUrb) urb.urb.Hdr.Length = sizeof(struct _URB_HEADER);
            Outcome o(rig.pdo);
            // Pending is returned for every row, even those that fail; the real outcome arrives
            // through Record.
            EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Async_Timed(rig.device(), urb.get(), Record, &o, 0), STATUS_PENDING);
            ASSERT_TRUE(o.Wait());
            EXPECT_EQ(o.calls, 1);
            EXPECT_TRUE(o.submitted);
            EXPECT_EQ(o.status, row.status);   // the request's own status, never the recovery's
            EXPECT_EQ(o.urbStatus, row.usbd);
            // The CLEAR_FEATURE, when made, is in the device's log before the caller is told.
            const size_t seen = sim::usb::RequestLog(rig.pdo).size();
            EXPECT_EQ(rig.SawClearHaltOfDefaultPipe(), row.recovers);
            // Record noted the log size when it was called. An equal size now means that no
            // request was sent after the caller had been told, so the recovery came first.
            EXPECT_EQ(o.deviceRequests, seen);

            // The same through the synchronous wrapper.
            sim::usb::ClearRequestLog(rig.pdo);
            if (row.fault) {
                sim::usb::Fault fault;
                fault.kind = row.kind;
                fault.endpoint = 0;
                sim::usb::InjectFault(rig.pdo, fault);
            }
            DescriptorUrb again;
            if (row.shortUrb) again.urb.Hdr.Length = sizeof(struct _URB_HEADER);
            EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Timed(rig.device(), again.get(), 0), row.status);
            EXPECT_EQ(rig.SawClearHaltOfDefaultPipe(), row.recovers);
        });
    }
}

TEST(UsbStall, RefusalBeforeSubmission) {
    OnRig([](Rig& rig) {
        DescriptorUrb urb;
        Outcome o(rig.pdo);
        // Without a completion routine there is nobody to tell, so the return value is the only
        // report.
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Async_Timed(rig.device(), urb.get(), nullptr, nullptr, 0),
                  STATUS_INVALID_PARAMETER);
        // With a routine present the refusal is reported twice over: by the return value and by
        // one call of Record, made before the function returns. That is why no wait is needed.
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Async_Timed(rig.device(), nullptr, Record, &o, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(o.calls, 1);
        EXPECT_FALSE(o.submitted);
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Timed(rig.device(), nullptr, 0), STATUS_INVALID_PARAMETER);

        // A request the layer refuses reaches the caller as not submitted, after the gate.
        rig.ext()->DeviceGone = TRUE;
        Outcome gone(rig.pdo);
        // A stale stall code is planted in the URB. Recovery that trusted it would send a
        // CLEAR_FEATURE for a request that never went out; the checks below expect the field reset
        // to success and no such request.
        urb.urb.Hdr.Status = USBD_STATUS_STALL_PID;
        // The return value is pending although Record has already run by then, so a caller must
        // take the result from the completion.
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Async_Timed(rig.device(), urb.get(), Record, &gone, 0), STATUS_PENDING);
        EXPECT_EQ(gone.calls, 1);
        EXPECT_FALSE(gone.submitted);
        EXPECT_EQ(gone.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(gone.urbStatus, USBD_STATUS_SUCCESS);
        EXPECT_FALSE(rig.SawClearHaltOfDefaultPipe());
    });
}

TEST(UsbDeferral, SubmissionAtDispatchLevelGoesFromAWorkItem) {
    OnRig([](Rig& rig) {
        // The count before any submission; both deferred submissions must return to it, which
        // shows that a reference held for the work item is dropped again.
        const LONG references = sim::io::ObjectReferences(rig.device());
        DescriptorUrb urb;
        Outcome o(rig.pdo);
        PIRP irp = nullptr;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Sending is put off until a work item can run, so right after this call neither the
        // completion nor the IRP pointer has been delivered.
        VESKUSB_SubmitUrbAsync(rig.device(), urb.get(), Record, &o, 0, &irp);
        EXPECT_EQ(o.calls, 0);
        // The pointer is filled in later, from the work item. The variable therefore has to stay
        // valid until the request has ended, and cannot be relied on straight after the call.
        EXPECT_EQ(irp, nullptr);
        EXPECT_EQ(rig.ext()->IoCount, 1);   // held while the item waits
        // Waits are refused here, before anything is sent.
        ULONG port = 0;
        EXPECT_EQ(VESKUSB_GetPortStatus(rig.device(), &port), STATUS_NONCONTINUABLE_EXCEPTION);
        // This is the URB that is still queued. The refusal comes before it is touched, so the
        // deferred request succeeds later.
        EXPECT_EQ(VESKUSB_CallUSBD(rig.device(), urb.get()), STATUS_NONCONTINUABLE_EXCEPTION);
        EXPECT_EQ(VESKUSB_CallUSBD_UnStall_Timed(rig.device(), urb.get(), 0), STATUS_NONCONTINUABLE_EXCEPTION);
        // The wait that follows is allowed only below DISPATCH_LEVEL, and the work item gets its
        // chance to run from here on.
        KeLowerIrql(old);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(o.calls, 1);
        EXPECT_TRUE(o.submitted);
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_NE(irp, nullptr);
        EXPECT_EQ(urb.buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
        EXPECT_EQ(sim::io::ObjectReferences(rig.device()), references);

        // Refused in the work item: not submitted, with the gate's status.
        rig.ext()->DeviceGone = TRUE;
        Outcome refused(rig.pdo);
        // A planted value again: the success expected below shows that the refusal itself rewrites
        // the URB status.
        urb.urb.Hdr.Status = USBD_STATUS_PENDING;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        VESKUSB_SubmitUrbAsync(rig.device(), urb.get(), Record, &refused, 0, nullptr);
        KeLowerIrql(old);
        // Unlike a refusal at PASSIVE_LEVEL, this one is made in the work item, so the test has to
        // wait for it.
        ASSERT_TRUE(refused.Wait());
        EXPECT_EQ(refused.calls, 1);
        EXPECT_FALSE(refused.submitted);
        EXPECT_EQ(refused.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(refused.urbStatus, USBD_STATUS_SUCCESS);
        EXPECT_EQ(sim::io::ObjectReferences(rig.device()), references);
    });
}

TEST(UsbDeferral, AllocationFailuresReachTheCaller) {
    OnRig([](Rig& rig) {
        // The IRP, then the request; at DISPATCH_LEVEL first the work item, then the IRP.
        const struct { uint64_t failing; bool dispatch; } rows[] = {{1, false}, {2, false}, {1, true}, {2, true}};
        // For {2, true} the work item is allocated and the IRP fails inside it, after the IRQL has
        // dropped; for {1, true} the work item itself cannot be had. The caller must see the same
        // result either way.
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << row.failing << (row.dispatch ? " at DISPATCH_LEVEL" : ""));
            DescriptorUrb urb;
            Outcome o(rig.pdo);
            sim::FailAllocationNumber(row.failing);
            KIRQL old = PASSIVE_LEVEL;
            if (row.dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
            VESKUSB_SubmitUrbAsync(rig.device(), urb.get(), Record, &o, 0, nullptr);
            if (row.dispatch) KeLowerIrql(old);
            ASSERT_TRUE(o.Wait());
            // Cleared only after the wait, because in the deferred case the allocation meant to
            // fail may not be attempted until the work item runs.
            sim::ClearAllocationFailures();
            EXPECT_EQ(o.status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_FALSE(o.submitted);
            // The I/O reference must be given back on each failing path, or removal of the device
            // would wait for a request that does not exist.
            EXPECT_EQ(rig.ext()->IoCount, 0);
        }
        sim::FailAllocationNumber(1);   // the pool wait block
        DescriptorUrb urb;
        // The synchronous call fails before it submits anything, so the error comes straight back
        // as its return value.
        EXPECT_EQ(VESKUSB_CallUSBD(rig.device(), urb.get()), STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearAllocationFailures();
    });
}

}  // namespace
