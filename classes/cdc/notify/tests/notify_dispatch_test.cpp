// Dispatch of complete notifications by key: every key to its handler, the Ex rules, the
// vendor rows, OtherNotification, no client, and a client exchanged between notifications.
#include "classes/cdc/notify/tests/notify_fixture.h"

namespace {

using namespace notifytest;
using sim::usb::CdcNotification;

// One notification and the exact call list expected from each client. Lists are compared whole, so
// an extra, missing or reordered call fails the row, and an empty list means no handler may run.
struct Row {
    Bytes notification;
    Strings plain;   // with the plain handlers only
    Strings full;    // with every handler
};

TEST(NotifyDispatch, EveryKey) {
    // Little-endian payload: the data handlers get the bytes as 11 22, while SerialState gets them
    // as one value, 0x2211 = 8721.
    const Bytes two = {0x11, 0x22};
    // With both handlers present, the Ex one replaces the plain one for the five value and index
    // keys, but for the three data keys both run, Ex first. Handlers print the index before the
    // value, so value 1 with index 2 reads "2 1".
    const Row rows[] = {
        {CdcNotification(0xA1, 0x00, 1, 2), {"NetworkConnection 2 1"}, {"NetworkConnectionEx 2 1"}},
        {CdcNotification(0xA1, 0x01, 0, 2), {"ResponseAvailable 2"}, {"ResponseAvailableEx 2"}},
        {CdcNotification(0xA1, 0x08, 1, 2), {"AuxJackHookState 2 1"}, {"AuxJackHookStateEx 2 1"}},
        {CdcNotification(0xA1, 0x09, 0, 2), {"RingDetect 2"}, {"RingDetectEx 2"}},
        {CdcNotification(0xA1, 0x20, 0, 2, two), {"SerialState 2 8721"}, {"SerialStateEx 2 8721"}},
        {CdcNotification(0xA1, 0x28, 0, 2, two), {"CallStateChange 2 2: 11 22"},
         {"CallStateChangeEx 2 2: 11 22", "CallStateChange 2 2: 11 22"}},
        {CdcNotification(0xA1, 0x29, 0, 2, two), {"LineStateChange 2 2: 11 22"},
         {"LineStateChangeEx 2 2: 11 22", "LineStateChange 2 2: 11 22"}},
        {CdcNotification(0xA1, 0x2A, 0, 2, two), {"ConnectionSpeedChange 2 2: 11 22"},
         {"ConnectionSpeedChangeEx 2 2: 11 22", "ConnectionSpeedChange 2 2: 11 22"}},
        // Vendor 0x2A has its own key; a standard-type 0x20 is not SERIAL_STATE.
        {CdcNotification(0xC1, 0x2A, 0, 2, two), {"Other 0: c1 2a 00 00 02 00 02 00 11 22"},
         {"Other 0: c1 2a 00 00 02 00 02 00 11 22"}},
        {CdcNotification(0x81, 0x20, 0, 0, two), {"Other 0: 81 20 00 00 00 00 02 00 11 22"},
         {"Other 0: 81 20 00 00 00 00 02 00 11 22"}},
        {CdcNotification(0xA1, 0x2B, 0, 0), {"Other 0: a1 2b 00 00 00 00 00 00"}, {"Other 0: a1 2b 00 00 00 00 00 00"}},
        // MCPC vendor rows act without the client.
        {CdcNotification(0xC1, 0x30, 0x1234, 0), {}, {}},
        {CdcNotification(0xC1, 0x31, 0, 0), {}, {}},
        {CdcNotification(0xC1, 0x32, 0, 0), {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Hex(row.notification.data(), row.notification.size()));
        // Each pass gets a fresh machine and an empty call list, so nothing carries over from one
        // client to the other.
        for (PCVESKCDC_NOTIFICATION_CLIENT client : {&kPlainClient, &kFullClient}) {
            InRun([&] {
                // The longest notification here is 8 header bytes plus 2 data bytes, so 16 lets
                // every row arrive as a single packet.
                BareFunction b(16, client);
                b.Feed({row.notification});
            });
            // Calls() is cleared when a run starts, not when it ends, so the record can still be
            // read here.
            EXPECT_EQ(Calls(), client == &kPlainClient ? row.plain : row.full);
        }
    }
}

TEST(NotifyDispatch, VendorStateNotificationWithoutClient) {
    InRun([] {
        BareFunction b(16, nullptr);
        // The first notification is handled without a client; the other two need one and must be
        // dropped without touching the null pointer.
        b.Feed({CdcNotification(0xC1, 0x30, 0x1234, 0), CdcNotification(0xA1, 0x20, 0, 0, {3, 0}),
                CdcNotification(0xA1, 0x2B, 0, 0)});
        EXPECT_TRUE(b.f.StateNotificationSeen);
        // Only the low byte of the value 0x1234 is kept.
        EXPECT_EQ(b.f.StateNotificationValue, 0x34);
    });
    EXPECT_TRUE(Calls().empty());
}

// Each exchange returns the client it replaces, and the next notification already goes to the new
// one.
TEST(NotifyDispatch, ClientExchangedBetweenNotifications) {
    InRun([] {
        BareFunction b(16, nullptr);
        const Bytes ring = CdcNotification(0xA1, 0x09, 0, 1);
        EXPECT_EQ(VESKCDC_ExchangeNotificationClient(&b.f, &kPlainClient), nullptr);
        b.Feed({ring});
        EXPECT_EQ(VESKCDC_ExchangeNotificationClient(&b.f, &kFullClient), &kPlainClient);
        b.Feed({ring});
        EXPECT_EQ(VESKCDC_ExchangeNotificationClient(&b.f, nullptr), &kFullClient);
        b.Feed({ring});
        // A null function object is tolerated and yields null.
        EXPECT_EQ(VESKCDC_ExchangeNotificationClient(nullptr, &kFullClient), nullptr);
    });
    // Three rings were fed but two calls are expected, because the last came after the client was
    // removed.
    EXPECT_EQ(Calls(), (Strings{"RingDetect 1", "RingDetectEx 1"}));
}

// Pins the record layout that positional initializers rely on: eight plain handlers, eight Ex
// handlers in the same order, then OtherNotification. A field inserted among them shifts these
// offsets.
TEST(NotifyDispatch, ClientRecordWords) {
    EXPECT_EQ(kFullClient.Signature, 0x498464C0u);
    EXPECT_EQ(kFullClient.EndSignature, 0xA91811D0u);
    EXPECT_EQ(offsetof(VESKCDC_NOTIFICATION_CLIENT, NetworkConnectionEx),
              offsetof(VESKCDC_NOTIFICATION_CLIENT, NetworkConnection) + 8 * sizeof(void*));
    EXPECT_EQ(offsetof(VESKCDC_NOTIFICATION_CLIENT, OtherNotification),
              offsetof(VESKCDC_NOTIFICATION_CLIENT, NetworkConnection) + 16 * sizeof(void*));
}

}  // namespace
