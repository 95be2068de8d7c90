// Reassembly of notifications from packets, one row per case: the packets of one endpoint
// packet size and the handler calls they give.
#include "classes/cdc/cdc_waiters.h"
#include "classes/cdc/notify/tests/notify_fixture.h"

namespace {

using namespace notifytest;
using sim::usb::CdcNotification;
using sim::usb::SplitPackets;

// Eight header bytes and wLength 2; the state bytes 03 00 are little-endian, so the handler call
// reads index 0, value 3.
const Bytes kSerial = CdcNotification(0xA1, 0x20, 0, 0, {0x03, 0x00});   // 10 bytes
// Counting bytes from 1, so that a lost, repeated or swapped packet changes the hex text that the
// expected call is compared with.
Bytes Data(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
    return b;
}
const Bytes kCall24 = CdcNotification(0xA1, 0x28, 0, 2, Data(24));         // 32 bytes
Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Bytes> Cat(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The packets are fed in order to one function with this packet size. An empty calls list means
// that no handler may run.
struct Row {
    const char* name;
    USHORT packetSize;
    std::vector<Bytes> packets;
    Strings calls;
};

TEST(NotifyReassembly, Table) {
    // The handler gets the data after the 8-byte header, hence the offset; the 2 is wIndex and the
    // 24 the data length.
    const std::string call24 = "CallStateChange 2 24: " + Hex(kCall24.data() + 8, 24);
    const Bytes big = CdcNotification(0xA1, 0x29, 0, 0, Data(130));   // 138 bytes: beyond the buffer
    // Where a bad notification is followed by kSerial, the one SerialState call shows where
    // reassembly picks up again. An overlong first packet also costs the packet after it, so those
    // rows feed kSerial twice and expect one call. A short continuation ends a notification early
    // but still delivers it: 8 + 8 + 3 = 19 bytes, less the header, give 11 data bytes. A short
    // first packet (12 of 32 bytes at packet size 16) delivers nothing.
    const Row rows[] = {
        {"SERIAL_STATE in one 10-byte packet", 16, {kSerial}, {"SerialState 0 3"}},
        {"SERIAL_STATE as 8 + 2", 8, SplitPackets(kSerial, {8}), {"SerialState 0 3"}},
        {"wLength 24 as 16 + 16", 16, SplitPackets(kCall24, {16}), {call24}},
        {"wLength 24 as 8 + 8 + 8 + 8", 8, SplitPackets(kCall24, {8, 8, 8}), {call24}},
        {"first packet longer than its notification, and the next one with it", 16,
         {Join(kSerial, {0, 0, 0, 0, 0, 0}), kSerial, kSerial},
         {"SerialState 0 3"}},
        {"SERIAL_STATE wLength 1", 16, {CdcNotification(0xA1, 0x20, 0, 0, {0x03})}, {}},
        {"SERIAL_STATE whose state bytes never came: zero-length end", 8, {SplitPackets(kSerial, {8})[0], {}}, {}},
        {"notification ended early by a zero-length packet", 16, {SplitPackets(kCall24, {16})[0], {}},
         {"CallStateChange 2 8: " + Hex(kCall24.data() + 8, 8)}},
        {"notification ended early by a short packet", 8, SplitPackets(kCall24, {8, 8, 3}),
         {"CallStateChange 2 11: " + Hex(kCall24.data() + 8, 11)}},
        {"short first packet short of its notification", 16, {SplitPackets(kCall24, {12})[0], kSerial},
         {"SerialState 0 3"}},
        {"host-to-device direction", 16, {CdcNotification(0x21, 0x20, 0, 0, {3, 0}), kSerial}, {"SerialState 0 3"}},
        {"recipient device", 16, {CdcNotification(0xA0, 0x20, 0, 0, {3, 0})}, {}},
        {"recipient endpoint", 16, {CdcNotification(0xA2, 0x20, 0, 0, {3, 0})}, {}},
        {"under 8 bytes", 16, {Bytes{0xA1, 0x20, 0, 0, 0, 0, 2}, kSerial}, {"SerialState 0 3"}},
        {"zero-length packet alone", 16, {{}, kSerial}, {"SerialState 0 3"}},
        {"wLength + 8 above 128, continuations read and dropped", 64, Cat(SplitPackets(big, {64, 64}), {kSerial}),
         {"SerialState 0 3"}},
        {"wLength + 8 above 128 in one 512-byte packet", 512, {big, kSerial}, {"SerialState 0 3"}},
        {"512-byte packet longer than the buffer", 512, {Join(kSerial, Bytes(502, 0xEE)), kSerial, kSerial},
         {"SerialState 0 3"}},
        {"128 bytes exactly, as two 64-byte packets", 64,
         SplitPackets(CdcNotification(0xA1, 0x2A, 0, 0, Data(120)), {64}),
         {"ConnectionSpeedChange 0 120: " + Hex(Data(120).data(), 120)}},
        {"continuation overflowing the notification drops both", 8,
         {SplitPackets(kSerial, {8})[0], Bytes(8, 0x55), kSerial},
         {"SerialState 0 3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InRun([&] {
            BareFunction b(row.packetSize);
            b.Feed(row.packets);
            // Whatever the row dropped, it must end idle, or the next notification's first packet
            // would be taken as a continuation.
            EXPECT_EQ(b.f.ReassemblyState, VESKCDC_REASSEMBLY_IDLE);
        });
        // The whole list is compared, so an extra call fails the row as much as a missing one.
        EXPECT_EQ(Calls(), row.calls);
    }
}

// The continuation count and the partial state while a notification is collected.
TEST(NotifyReassembly, CollectingState) {
    // With 8-byte packets the 32-byte notification needs four. After two of them 16 bytes are in,
    // and the continuation count is 1 because the first packet is not counted.
    InRun([] {
        BareFunction b(8);
        const std::vector<Bytes> p = SplitPackets(kCall24, {8, 8, 8});
        b.Feed({p[0], p[1]});
        EXPECT_EQ(b.f.ReassemblyState, VESKCDC_REASSEMBLY_COLLECTING);
        EXPECT_EQ(b.f.ExpectedLength, 32u);
        EXPECT_EQ(b.f.ReceivedLength, 16u);
        EXPECT_EQ(b.f.ContinuationCount, 1u);
        b.Feed({p[2], p[3]});
        EXPECT_EQ(b.f.ReassemblyState, VESKCDC_REASSEMBLY_IDLE);
        // The count survives completion: it still reads 3 in the idle state.
        EXPECT_EQ(b.f.ContinuationCount, 3u);
    });
    EXPECT_EQ(Calls().size(), 1u);
}

// A waiter in its slot as registration leaves it, with no timer armed and no owner count.
struct SlotWaiter {
    LONG references = 1;
    VESKCDC_NOTIFICATION_WAITER w = {};
    // Status is set back to pending here, so a completed waiter can be placed again. The slot
    // holds a plain pointer to w, and Context points at references, so this object must stay alive
    // until the slot is emptied.
    void Place(BareFunction& b, UCHAR requestType, UCHAR notification) {
        w.RequestType = requestType;
        w.Notification = notification;
        w.Callback = [](PVESKCDC_FUNCTION, PVESKCDC_NOTIFICATION_WAITER) {};
        w.Context = &references;
        w.Function = &b.f;
        w.Status = STATUS_PENDING;
        KeInitializeTimer(&w.Timer);
        w.CancelRoutine = VESKCDC_WaiterCancel;
        // The key is the notification code, plus 256 for a vendor request type: A1/20 goes to slot
        // 0x20, C1/31 to slot 0x131.
        b.f.WaiterSlots[VESKCDC_WaiterKey(requestType, notification)] = &w;
    }
};

// The waiter is chosen by the first packet's key (vendor notifications from 256) and completed
// after the dispatch with the notification's length; a SERIAL_STATE without its state bytes
// completes none.
TEST(NotifyReassembly, WaiterSelectedByTheFirstPacket) {
    InRun([] {
        // Packet size 8 splits the 10-byte notifications into 8 + 2, so the selection can be seen
        // before the completion clears it.
        BareFunction b(8);
        SlotWaiter serialWaiter, vendorWaiter;
        serialWaiter.Place(b, 0xA1, 0x20);
        vendorWaiter.Place(b, 0xC1, 0x31);
        const std::vector<Bytes> serial = SplitPackets(kSerial, {8});
        b.Feed({serial[0]});
        EXPECT_EQ(b.f.SelectedWaiter, &serialWaiter.w);
        b.Feed({serial[1]});
        EXPECT_EQ(b.f.SelectedWaiter, nullptr);
        EXPECT_EQ(serialWaiter.w.Status, STATUS_SUCCESS);
        // The length counts the header too: 8 + 2.
        EXPECT_EQ(serialWaiter.w.Length, 10u);
        EXPECT_EQ(vendorWaiter.w.Status, STATUS_PENDING);
        const std::vector<Bytes> vendor = SplitPackets(CdcNotification(0xC1, 0x31, 0, 0, {1, 2}), {8});
        b.Feed({vendor[0]});
        EXPECT_EQ(b.f.SelectedWaiter, &vendorWaiter.w);
        b.Feed({vendor[1]});
        EXPECT_EQ(b.f.SelectedWaiter, nullptr);
        EXPECT_EQ(vendorWaiter.w.Status, STATUS_SUCCESS);
        EXPECT_EQ(b.f.WaiterSlots[0x131], nullptr);
        serialWaiter.Place(b, 0xA1, 0x20);
        // With wLength 1 this is 8 + 1 bytes. The notification ends without a handler call, and
        // its waiter stays both selected and in its slot.
        b.Feed(SplitPackets(CdcNotification(0xA1, 0x20, 0, 0, {3}), {8}));
        EXPECT_EQ(b.f.SelectedWaiter, &serialWaiter.w);
        EXPECT_EQ(b.f.WaiterSlots[0x20], &serialWaiter.w) << "still waiting";
        // A bare 8-byte header is a whole notification in one packet. Its key finds an empty slot,
        // which must replace the selection left over from the step before.
        b.Feed({CdcNotification(0xA1, 0x31, 0, 0)});   // class 0x31: key 0x31, no waiter
        EXPECT_EQ(b.f.SelectedWaiter, nullptr);
        // The waiter is a local of this run, so it has to leave its slot before it goes out of
        // scope; TRUE shows that it was still pending.
        EXPECT_TRUE(VESKCDC_CancelWaiter(&serialWaiter.w));
    });
    // The vendor notification completed its waiter but gave no handler call, and neither did the
    // one-byte SERIAL_STATE.
    EXPECT_EQ(Calls(), (Strings{"SerialState 0 3", "Other 0: a1 31 00 00 00 00 00 00"}));
}

}  // namespace
