// Faults the device can show, and how the stack reports them: stalls and halted pipes, NAKs
// with cancellation, transaction errors, babble, a device gone, short packets, disconnects in
// the middle of a transfer, late completions racing a cancel; overlapping control requests.
#include "usb_fixture.h"
#include "tests/support/seeds.h"

#include <set>

namespace {

using namespace usbtest;

// Runs bulk and control URBs against a simulated handset, often with a fault injected, and checks
// what a client driver sees: the IRP status, the URB status and the byte count in
// TransferBufferLength. Outcome carries those three values out of ReadUnder, the one-shot read
// shared by the halt and port-reset tests. The other tests hold a Request of their own, because
// they cancel, unplug or queue more work while it is in flight. Faults are set on the PDO and
// device data is queued on the handset. URBs, buffers and Requests are locals of the test body, so
// each request must be waited for before its scope ends.
struct Outcome {
    NTSTATUS irp;
    USBD_STATUS urb;
    ULONG moved;
};

// Reads `length` bytes from the modem's bulk IN pipe with `flags` under the fault.
Outcome ReadUnder(Configured& c, const Fault& f, ULONG length, ULONG flags, size_t deviceBytes) {
    InjectFault(c.pdo, f);
    c.handset->QueueInPackets(Handset::kModemIn, {});
    std::vector<std::vector<uint8_t>> packets;
    // Splits the device's data into full-speed packets of at most 64 bytes: 256 gives four full
    // packets, 5 gives one short packet. The packet borders decide where a transfer ends, so they
    // matter as much as the total.
    for (size_t off = 0; off < deviceBytes; off += 64) packets.emplace_back(std::min<size_t>(64, deviceBytes - off), 0x5A);
    c.handset->QueueInPackets(Handset::kModemIn, packets);
    std::vector<uint8_t> b(length);
    auto u = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemIn), b.data(), length, USBD_TRANSFER_DIRECTION_IN | flags);
    NTSTATUS s = SubmitUrb(c.pdo, &u);
    // Drops what a failed read left queued. After a stall nothing has moved, and without this the
    // next ReadUnder on the same handset would start with old packets instead of its own.
    c.handset->ClearIn(Handset::kModemIn);
    // TransferBufferLength held the requested length on the way in; completion replaces it with
    // the bytes moved, so it is read only after SubmitUrb has waited.
    return {s, u.Hdr.Status, u.TransferBufferLength};
}

// Each case makes a faulted read, probes the pipe with a harmless read, resets the pipe and reads
// again. The probe tells a halted pipe from one that merely failed a transfer.
TEST(UsbFaults, TransferErrorsHaltThePipeUntilReset) {
    struct Case {
        const char* name;
        // Where a fifth value is given, it is the byte count at which the fault strikes: 128 lets
        // two 64-byte packets cross first, 10 cuts the first packet to 10 bytes. Endpoint 0x7F
        // lacks the IN direction bit, so that fault never matches the read.
        Fault fault;
        ULONG length, flags;
        size_t deviceBytes;
        Outcome expect;
        // Whether the pipe must refuse the next transfer. A short packet that the flags allow is a
        // normal end, and the device-gone fault fails the request without halting, so those cases
        // expect false.
        bool halts;
    } cases[] = {
        {"stall", {FaultKind::Stall, Handset::kModemIn}, 256, USBD_SHORT_TRANSFER_OK, 256,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0}, true},
        {"xact after 128", {FaultKind::XactError, Handset::kModemIn, -1, 1, 128}, 256, USBD_SHORT_TRANSFER_OK, 256,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR, 128}, true},
        {"babble", {FaultKind::Babble, Handset::kModemIn}, 256, USBD_SHORT_TRANSFER_OK, 256,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED, 0}, true},
        {"device gone", {FaultKind::DeviceGone, Handset::kModemIn}, 256, USBD_SHORT_TRANSFER_OK, 256,
         {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, 0}, false},
        {"short packet, short ok", {FaultKind::ShortPacket, Handset::kModemIn, -1, 1, 10}, 256, USBD_SHORT_TRANSFER_OK,
         256, {STATUS_SUCCESS, USBD_STATUS_SUCCESS, 10}, false},
        {"short packet, not ok", {FaultKind::ShortPacket, Handset::kModemIn, -1, 1, 10}, 256, 0, 256,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_UNDERRUN, 10}, true},
        {"device sends more than the buffer", {FaultKind::ShortPacket, 0x7F}, 100, 0, 256,
         {STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN, 100}, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A machine per case keeps one case's halt, queued packets and request log away from the
        // next.
        ExpectOk(RunMachine([&] {
            Configured c = PlugAndConfigure();
            Outcome o = ReadUnder(c, k.fault, k.length, k.flags, k.deviceBytes);
            EXPECT_EQ(o.irp, k.expect.irp);
            EXPECT_EQ(o.urb, k.expect.urb);
            // In the overrun case the device offers 64-byte packets to a 100-byte buffer: 64
            // bytes, then 36 of the second packet. The buffer is full, so 100 is reported although
            // the transfer fails.
            EXPECT_EQ(o.moved, k.expect.moved);
            // A halted pipe refuses the next transfer until SYNC_RESET_PIPE_AND_CLEAR_STALL.
            Outcome next = ReadUnder(c, {FaultKind::ShortPacket, 0x7F, -1, 0}, 64, USBD_SHORT_TRANSFER_OK, 5);
            // Five bytes fit the 64-byte buffer and a short packet is allowed, so this read can
            // fail only because of the state the first one left behind.
            EXPECT_EQ(next.urb, k.halts ? USBD_STATUS_ENDPOINT_HALTED : USBD_STATUS_SUCCESS);
            // The reset is sent in the cases without a halt too; it must succeed there and still
            // reach the device.
            auto reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, c.Pipe(Handset::kModemData, Handset::kModemIn));
            EXPECT_EQ(SubmitUrb(c.pdo, &reset), STATUS_SUCCESS);
            auto log = RequestLog(c.pdo);
            EXPECT_EQ(log.back().setup.bRequest, USB_REQUEST_CLEAR_FEATURE) << "the device sees CLEAR_FEATURE(HALT)";
            // For a request aimed at an endpoint, wIndex carries the endpoint address, which shows
            // that the right halt was cleared.
            EXPECT_EQ(log.back().setup.wIndex, Handset::kModemIn);
            EXPECT_EQ(ReadUnder(c, {FaultKind::ShortPacket, 0x7F, -1, 0}, 64, USBD_SHORT_TRANSFER_OK, 5).urb,
                      USBD_STATUS_SUCCESS);
            Unplug(c.pdo);
        }));
    }
}

// A port reset clears the host's halt and the device's, and the hub restores the configuration.
TEST(UsbFaults, ResetPortClearsHaltsOnBothSides) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        EXPECT_EQ(ReadUnder(c, {FaultKind::Stall, Handset::kModemIn}, 64, USBD_SHORT_TRANSFER_OK, 64).urb,
                  USBD_STATUS_STALL_PID);
        // Halts the OUT endpoint in the device model alone, without a URB, so the host's pipe
        // state knows nothing of it. The stall above halted the IN pipe on the host's side, so
        // each side's halt is checked on a pipe of its own.
        c.handset->HandleControl({0x02, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, Handset::kModemOut, 0}, {});
        ASSERT_TRUE(c.handset->endpointHalted(Handset::kModemOut));
        // Saved before the reset, since a USB reset returns a device to the unconfigured state;
        // equality afterwards means the hub has selected the configuration again.
        const uint8_t configuration = c.handset->configurationValue();
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
        EXPECT_FALSE(c.handset->endpointHalted(Handset::kModemOut));
        EXPECT_EQ(c.handset->configurationValue(), configuration);
        EXPECT_EQ(ReadUnder(c, {FaultKind::ShortPacket, 0x7F, -1, 0}, 64, USBD_SHORT_TRANSFER_OK, 5).urb,
                  USBD_STATUS_SUCCESS);
        // Uses the pipe handle obtained before the reset, so handles have to survive it.
        EXPECT_EQ(WriteBulk(c.pdo, c.Pipe(Handset::kModemData, Handset::kModemOut), "AT\r"), STATUS_SUCCESS);
        Unplug(c.pdo);
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_NO_SUCH_DEVICE);
    }));
}

TEST(UsbFaults, TransfersQueuedBehindAHaltWaitForTheReset) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        USBD_PIPE_HANDLE in = c.Pipe(Handset::kModemData, Handset::kModemIn);
        InjectFault(c.pdo, {FaultKind::Stall, Handset::kModemIn});
        std::vector<uint8_t> b1(64), b2(64);
        auto first = BulkUrb(in, b1.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        auto second = BulkUrb(in, b2.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        // Queued before either read is sent. The stalled read consumes none of it, so both bytes
        // must turn up in the second read.
        c.handset->QueueIn(Handset::kModemIn, {'o', 'k'});
        Request r1, r2;
        Send(c.pdo, r1, IOCTL_INTERNAL_USB_SUBMIT_URB, &first);
        Send(c.pdo, r2, IOCTL_INTERNAL_USB_SUBMIT_URB, &second);
        EXPECT_EQ(Wait(r1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(first.Hdr.Status, USBD_STATUS_STALL_PID);
        // Twenty milliseconds are twenty full-speed frames, ample for the second read to finish if
        // the halt did not hold it back.
        Sleep(20);
        EXPECT_EQ(second.Hdr.Status, USBD_STATUS_PENDING) << "held behind the halt";
        auto reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in);
        EXPECT_EQ(SubmitUrb(c.pdo, &reset), STATUS_SUCCESS);
        // Nobody resubmits the second read: clearing the halt is what sets it going again.
        EXPECT_EQ(Wait(r2), STATUS_SUCCESS);
        EXPECT_EQ(second.TransferBufferLength, 2u);
        Unplug(c.pdo);
    }));
}

TEST(UsbFaults, ControlRequestStallLeavesTheDefaultPipeUsable) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        // The third value limits the fault to control requests with code 0x22, on endpoint 0.
        InjectFault(c.pdo, {FaultKind::Stall, 0, 0x22});
        auto lines = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 1, 0, nullptr, 0);
        EXPECT_EQ(SubmitUrb(c.pdo, &lines), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(lines.Hdr.Status, USBD_STATUS_STALL_PID);
        EXPECT_FALSE(c.handset->dtr()) << "the stalled request never reached the device";
        // The URB is built afresh because completion wrote its status into the old one. No pipe
        // reset comes between the two requests: the default pipe has to accept the second by
        // itself.
        lines = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 1, 0, nullptr, 0);
        EXPECT_EQ(SubmitUrb(c.pdo, &lines), STATUS_SUCCESS);
        EXPECT_TRUE(c.handset->dtr());
        Unplug(c.pdo);
    }));
}

TEST(UsbFaults, NakForeverPendsUntilCancelledWithTheBytesMoved) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        // The device sends two full packets and then has nothing more: the read NAKs until it is
        // cancelled, and the cancellation reports the 128 bytes that crossed.
        c.handset->QueueInPackets(Handset::kModemIn, {std::vector<uint8_t>(64, 1), std::vector<uint8_t>(64, 2)});
        // The buffer exceeds the 128 bytes queued and both packets are full, so neither a full
        // buffer nor a short packet can end the read.
        std::vector<uint8_t> b(512);
        auto u = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemIn), b.data(), 512, USBD_TRANSFER_DIRECTION_IN);
        Request r;
        EXPECT_EQ(Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_URB, &u), STATUS_PENDING);
        Sleep(30);   // the two packets cross, then the endpoint has nothing: NAK
        EXPECT_EQ(StateOf(c.pdo).pendingTransfers, 1u);
        // IoCancelIrp returns TRUE only if it found a cancel routine to call, so this also shows
        // that the pending IRP was cancellable.
        EXPECT_TRUE(IoCancelIrp(r.irp));
        EXPECT_EQ(Wait(r), STATUS_CANCELLED);
        EXPECT_EQ(u.Hdr.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(u.TransferBufferLength, 128u) << "bytes moved before the cancel";
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[64], 2);

        InjectFault(c.pdo, {FaultKind::NakForever, Handset::kModemOut});
        std::string text = "never";
        auto w = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemOut), text.data(), ULONG(text.size()), 0);
        Request rw;
        EXPECT_EQ(Send(c.pdo, rw, IOCTL_INTERNAL_USB_SUBMIT_URB, &w), STATUS_PENDING);
        // A full second of virtual time shows that an endlessly NAKed transfer is not timed out by
        // the stack.
        Sleep(1000);
        EXPECT_EQ(StateOf(c.pdo).pendingTransfers, 1u);
        EXPECT_TRUE(IoCancelIrp(rw.irp));
        EXPECT_EQ(Wait(rw), STATUS_CANCELLED);
        EXPECT_EQ(w.TransferBufferLength, 0u);
        EXPECT_TRUE(c.handset->commands().empty());
        Unplug(c.pdo);
    }));
}

TEST(UsbFaults, LateCompletionRacesACancelAcrossSeeds) {
    // The bus ends the read at the next frame but reports it `late` later; the client cancels
    // 30 ms after submitting. Around 30 ms either side may win; the bytes moved are reported
    // both ways.
    std::set<NTSTATUS> outcomes;
    // The cancel comes at 30 ms and the read ends at the next frame, so delays of 28 to 31 ms put
    // the completion on either side of it.
    for (int late = 28; late <= 31; ++late) {
        SCOPED_TRACE(testing::Message() << late << " ms late");
        pn48test::ForEachSeed(4, [&](uint64_t seed) {
            sim::Options o;
            o.seed = seed;
            // Two processors with preemption let the completion and the cancel interleave, and the
            // seed picks the interleaving.
            o.processors = 2;
            o.preempt = true;
            NTSTATUS seen = 0;
            ULONG moved = 0;
            ExpectOk(RunMachine(
                [&] {
                    Configured c = PlugAndConfigure();
                    c.handset->QueueIn(Handset::kModemIn, {'h', 'i'});
                    InjectFault(c.pdo, {FaultKind::LateCompletion, Handset::kModemIn, -1, 1, 0, late * sim::kMs});
                    std::vector<uint8_t> b(64);
                    auto u = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemIn), b.data(), 64,
                                     USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
                    Request r;
                    Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_URB, &u);
                    Sleep(30);
                    // The result is ignored, since either side may have won. The IRP is still
                    // valid after a completion because RequestDone keeps it from being freed until
                    // Wait does so.
                    IoCancelIrp(r.irp);
                    seen = Wait(r);
                    moved = u.TransferBufferLength;
                    Unplug(c.pdo);
                },
                o));
            EXPECT_TRUE(seen == STATUS_SUCCESS || seen == STATUS_CANCELLED);
            EXPECT_EQ(moved, 2u);
            outcomes.insert(seen);
        });
        if (HasFailure()) break;
    }
    if (pn48test::OwnSeedRange()) {
        EXPECT_EQ(outcomes.size(), 2u) << "both the completion and the cancel win somewhere";
    }
}

TEST(UsbFaults, DisconnectMidTransferFailsEverythingAndReportsDeparture) {
    ExpectOk(RunMachine([] {
        std::vector<PDEVICE_OBJECT> departed;
        // The hook captures a local vector by reference, so it has to be removed before the body
        // returns.
        SetBusHooks({nullptr, [&](PDEVICE_OBJECT pdo) { departed.push_back(pdo); }});
        Configured c = PlugAndConfigure();
        InjectFault(c.pdo, {FaultKind::DisconnectMidTransfer, Handset::kModemOut, -1, 1, 128});
        std::vector<uint8_t> b(1024, 'a');
        auto w = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemOut), b.data(), 1024, 0);
        std::vector<uint8_t> rb(64);
        auto rd = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemIn), rb.data(), 64,
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        Request pendingRead;
        Send(c.pdo, pendingRead, IOCTL_INTERNAL_USB_SUBMIT_URB, &rd);
        EXPECT_EQ(SubmitUrb(c.pdo, &w), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(w.Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
        EXPECT_EQ(w.TransferBufferLength, 128u);
        // The fault named only the OUT endpoint, yet the idle read on the IN pipe fails too: a
        // disconnect ends every pending transfer of the device.
        EXPECT_EQ(Wait(pendingRead), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(rd.Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
        ASSERT_EQ(departed.size(), 1u);
        EXPECT_EQ(departed[0], c.pdo);
        EXPECT_FALSE(IsConnected(c.pdo));
        // New requests find the device gone; the port status says so too.
        EXPECT_EQ(SubmitUrb(c.pdo, &w), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(w.Hdr.Status, USBD_STATUS_DEVICE_GONE);
        // Preset to a nonzero value, so that 0 proves the request wrote the status.
        ULONG bits = 0xFF;
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 0u);
        SetBusHooks({});
    }));
}

TEST(UsbFaults, OverlappingControlRequestsAreCountedAndServedInOrder) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        EXPECT_EQ(OverlappingControlRequests(c.pdo), 0u);
        auto a = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 1, 0, nullptr, 0);
        auto b = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 3, 0, nullptr, 0);
        Request ra, rb;
        EXPECT_EQ(Send(c.pdo, ra, IOCTL_INTERNAL_USB_SUBMIT_URB, &a), STATUS_PENDING);
        EXPECT_EQ(Send(c.pdo, rb, IOCTL_INTERNAL_USB_SUBMIT_URB, &b), STATUS_PENDING);
        EXPECT_EQ(Wait(ra), STATUS_SUCCESS);
        EXPECT_EQ(Wait(rb), STATUS_SUCCESS);
        // Only the second request found another in flight, so two requests count as one overlap.
        EXPECT_EQ(OverlappingControlRequests(c.pdo), 1u);
        auto log = RequestLog(c.pdo);
        ASSERT_GE(log.size(), 2u);
        // The two requests differ in wValue alone, 1 and 3, which identifies them in the log and
        // proves their order.
        EXPECT_EQ(log[log.size() - 2].setup.wValue, 1);
        EXPECT_EQ(log.back().setup.wValue, 3);
        EXPECT_LT(log[log.size() - 2].completed, log.back().completed) << "one control request per frame";
        Unplug(c.pdo);
    }));
}

TEST(UsbFaults, CompletionIsAsynchronousAtDispatchOrSynchronousPerTest) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        auto u = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 1, 0, nullptr, 0);
        Request r;
        EXPECT_EQ(Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_URB, &u), STATUS_PENDING);
        EXPECT_EQ(Wait(r), STATUS_SUCCESS);
        EXPECT_EQ(r.completionIrql, DISPATCH_LEVEL);
        EXPECT_FALSE(r.completedInsideCall);
        SetCompletionMode(c.pdo, CompletionMode::Synchronous);
        // Wait has freed the previous IRP, so the Request can be reused: Send allocates a new one
        // and resets the event.
        u = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 0, 0, nullptr, 0);
        EXPECT_EQ(Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_URB, &u), STATUS_SUCCESS);
        EXPECT_TRUE(r.completedInsideCall);
        // The event is already set and this does not block, but the call is still needed to free
        // the IRP.
        EXPECT_EQ(Wait(r), STATUS_SUCCESS);
        Unplug(c.pdo);
    }));
}

}  // namespace
