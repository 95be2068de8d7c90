// The CDC class driver in a test driver image, started by the PnP manager on single-function
// CDC devices: the selection the stack saw, what the function keeps, a second bind on the
// configured device, a configuration another class driver selected and refused, and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/cdc_machine.h"

#include "usb/cdc.h"
#include "usb/cdc_device.h"
#include "usb/handset.h"
#include "usb/usb_sim.h"

namespace {

using namespace cdce2e;
using sim::usb::Bytes;

TEST(CdcClassE2e, SelectionKeptAndReported) {
    sim::usb::CdcDevice device;
    const Outcome o = PlugAndUnplug(device, 6);
    ASSERT_TRUE(o.selection.has_value());
    EXPECT_EQ(o.selection->settings, (std::map<uint8_t, uint8_t>{{0, 0}, {1, 0}}));
    EXPECT_EQ(o.selection->descriptor, device.Configuration());
    EXPECT_EQ(o.setConfigurations, 1u);
    EXPECT_EQ(o.lines, (Strings{"StartDevice handle=1 request=1 selected=1", "bound comm=0 saved=0 count=1",
                                "bound subordinate 0=1 saved=1", "pipes kind=2 ifc=1 in=82 out=02", "StopDevice"}));
    EXPECT_EQ(o.poolLeft, 0u);
}

TEST(CdcClassE2e, SecondBindOnTheConfiguredDeviceSendsNothing) {
    const Outcome o = PlugAndUnplug(sim::usb::CdcDevice{}, 6, {fwe2e::Dword("SecondBind", 1)});
    EXPECT_EQ(o.setConfigurations, 1u);
    EXPECT_EQ(o.lines, (Strings{"StartDevice handle=1 request=1 selected=1", "bound comm=0 saved=0 count=1",
                                "bound subordinate 0=1 saved=1", "pipes kind=2 ifc=1 in=82 out=02",
                                "second bind 00000000", "second caller=7", "second comm=0 saved=0 count=1",
                                "second subordinate 0=1 saved=1", "second start 00000000",
                                "second pipes kind=2 ifc=1 in=82 out=02", "StopDevice"}));
    EXPECT_EQ(o.poolLeft, 0u);
}

// A vendor-specific interface 0 that the test class driver takes first: it selects every
// interface in configuration order, keeps its request and refuses. The CDC function on
// interfaces 1, 3 and 2 (Union order) then finds its entries by number, with nothing sent.
TEST(CdcClassE2e, ConfigurationSelectedAndRefusedByAnotherClassDriver) {
    sim::usb::CdcDevice d;
    d.before = {sim::usb::InterfaceDescriptor(0, 0, 0, 0xFF, 0, 0)};
    d.commInterface = 1;
    d.dataInterface = 2;
    auto bulk = [](uint8_t a) { return sim::usb::EndpointDescriptor(a, USB_ENDPOINT_TYPE_BULK, 64, 0); };
    d.data = std::vector<sim::usb::CdcDataSetting>{{0, {bulk(0x83), bulk(0x03)}}};
    Bytes third = sim::usb::InterfaceDescriptor(3, 0, 2, USB_DEVICE_CLASS_CDC_DATA, 0, 0);
    for (const Bytes& e : {bulk(0x84), bulk(0x04)}) third.insert(third.end(), e.begin(), e.end());
    d.after = {third};
    d.unionList = std::vector<uint8_t>{3, 2};
    const Outcome o = PlugAndUnplug(d, 6, {fwe2e::Dword("SecondBind", 1)});
    EXPECT_EQ(o.setConfigurations, 1u);
    ASSERT_TRUE(o.selection.has_value());
    EXPECT_EQ(o.selection->settings, (std::map<uint8_t, uint8_t>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(o.lines,
              (Strings{"test class driver selected and refused", "StartDevice handle=1 request=1 selected=1",
                       "bound comm=1 saved=1 count=2", "bound subordinate 0=3 saved=3", "bound subordinate 1=2 saved=2",
                       "pipes kind=2 ifc=3 in=84 out=04", "second bind 00000000", "second caller=7",
                       "second comm=1 saved=1 count=2", "second subordinate 0=3 saved=3",
                       "second subordinate 1=2 saved=2", "second start 00000000",
                       "second pipes kind=2 ifc=3 in=84 out=04", "StopDevice"}));
    EXPECT_EQ(o.poolLeft, 0u);
}

// The start hook registers a client and starts notifications: the device's notifications
// arrive in order, whole or split over packets, whatever comes between them; unplugging ends
// the engine by itself and the stop hook's stop returns at once.
TEST(CdcClassE2e, NotificationsReachTheClientInOrder) {
    sim::usb::CdcDevice device;
    device.notifyPacket = 8;
    device.notifyInterval = 1;
    using sim::usb::CdcNotification;
    auto serial = [](uint16_t s) { return CdcNotification(0xA1, 0x20, 0, 0, {uint8_t(s), uint8_t(s >> 8)}); };
    const Outcome o = PlugAndUnplug(device, 6, {fwe2e::Dword("Notify", 1)}, [&](PDEVICE_OBJECT pdo) {
        auto model = sim::usb::ModelOf(pdo);
        sim::usb::QueueNotificationPackets(*model, sim::usb::SplitPackets(serial(0x0002), {8}));   // DSR
        sim::usb::QueueNotificationPackets(*model, {CdcNotification(0xA1, 0x01, 0, 0)});
        sim::usb::QueueNotificationPackets(*model, sim::usb::SplitPackets(serial(0x0003), {8}));   // DCD: dial
        sim::usb::QueueNotificationPackets(*model, {CdcNotification(0xA1, 0x2B, 0, 0), {}});        // unknown
        sim::usb::QueueNotificationPackets(*model, sim::usb::SplitPackets(serial(0x0002), {8}));   // hang-up
        WaitMs(100);
    });
    const Strings expected = {"notifications started 00000000", "SerialState 0 0002", "ResponseAvailable 0 0000",
                              "SerialState 0 0003", "Other 43 0000", "SerialState 0 0002", "StopDevice"};
    EXPECT_EQ(Among(o.lines, expected), expected);
    ASSERT_GE(o.lines.size(), 3u);
    EXPECT_EQ(o.lines[o.lines.size() - 2], "engine started, last status c0000005")
        << "the engine ended itself on the unplug";
    EXPECT_EQ(o.lines.back(), "notifications stopped");
    EXPECT_EQ(o.poolLeft, 0u);
}

// The handset's modem view: its SERIAL_STATE changes for the control lines, a dial and a
// hang-up arrive in order, at every interrupt packet size; unplugging ends the engine.
TEST(CdcClassE2e, HandsetModemViewSerialStateInOrder) {
    for (const uint16_t packet : {8, 16, 64}) {
        SCOPED_TRACE(packet);
        sim::usb::HandsetOptions options = *sim::usb::HandsetViewOptions("handset-modem");
        options.notifyPacket = packet;
        auto handset = sim::usb::MakeHandset(options);
        auto lines = [&](uint16_t value) {
            sim::usb::SetupPacket s;
            s.bmRequestType = 0x21;
            s.bRequest = USB_CDC_SET_CONTROL_LINE_STATE;
            s.wValue = value;
            (void)handset->HandleControl(s, {});
        };
        auto at = [&](const std::string& line) {
            sim::usb::DeviceModel& model = *handset;
            model.OnOutPacket(sim::usb::Handset::kModemOut, reinterpret_cast<const uint8_t*>(line.data()), line.size());
        };
        const Outcome o = PlugAndUnplug(handset, "USB\\VID_1F5A&PID_62B4", 6, {fwe2e::Dword("Notify", 1)},
                                        [&](PDEVICE_OBJECT) {
                                            lines(3);   // DTR and RTS: DSR
                                            WaitMs(40);
                                            at("ATD*99#\r");   // dial: DCD
                                            WaitMs(40);
                                            handset->DropCarrier();   // the far end hangs up
                                            WaitMs(40);
                                            lines(0);   // DTR dropped
                                            WaitMs(40);
                                        });
        const Strings expected = {"notifications started 00000000", "SerialState 0 0002", "SerialState 0 0003",
                                  "SerialState 0 0002", "SerialState 0 0000", "StopDevice", "notifications stopped"};
        EXPECT_EQ(Among(o.lines, expected), expected);
        EXPECT_EQ(Among(o.lines, {"engine started, last status c0000005"}).size(), 1u) << "ended by the unplug";
        EXPECT_EQ(o.poolLeft, 0u);
    }
}

}  // namespace
