// The device-model side without a machine: the handset's descriptors, its AT modem, the
// descriptor builder and the bus timing arithmetic.
#include <gtest/gtest.h>

#include "usb/bus_timing.h"
#include "usb/cdc.h"
#include "usb/descriptor_bytes.h"
#include "usb/handset.h"

namespace {

using namespace sim::usb;

// Exercises the device model by direct calls, with no machine, PDO or URB involved. Walk cuts a
// configuration descriptor into interfaces, each with its class descriptors and endpoints, and
// Find looks up one class descriptor, so the tests can compare fields instead of raw offsets.
// Exchange plays the host for the AT modem: it configures the handset, sends text on bulk OUT and
// gathers the answer from bulk IN. The remaining tests check the descriptor builder, the packet
// queue and the frame arithmetic against worked numbers.
struct Walked {
    // One entry per interface descriptor, not per interface number: an interface with two
    // alternate settings appears twice, each time with its own endpoints.
    struct Ifc {
        uint8_t number, alternate, numEndpoints, cls, sub, prot;
        std::vector<std::vector<uint8_t>> classDescriptors;
        std::vector<std::vector<uint8_t>> endpoints;
    };
    std::vector<Ifc> interfaces;
};

// Walks a configuration descriptor, checking every length on the way.
Walked Walk(const std::vector<uint8_t>& c) {
    Walked w;
    EXPECT_GE(c.size(), 9u);
    EXPECT_EQ(c[0], 9);
    EXPECT_EQ(c[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
    // The total length is little-endian in bytes 2 and 3 and covers the whole block, not just the
    // 9-byte header.
    EXPECT_EQ(size_t(c[2] | c[3] << 8), c.size());
    size_t i = 9;
    while (i < c.size()) {
        EXPECT_GE(c[i], 2) << "at " << i;
        EXPECT_LE(i + c[i], c.size()) << "at " << i;
        // EXPECT only records a failure, so this break is what protects the loop: a length of 0
        // would never advance, and one past the end would copy beyond the vector.
        if (c[i] < 2 || i + c[i] > c.size()) break;
        std::vector<uint8_t> d(c.begin() + i, c.begin() + i + c[i]);
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            EXPECT_EQ(d.size(), 9u);
            w.interfaces.push_back({d[2], d[3], d[4], d[5], d[6], d[7], {}, {}});
        } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            EXPECT_EQ(d.size(), 7u);
            // Endpoints and class descriptors belong to the interface descriptor before them, so
            // one must already have been seen; back() on an empty list is undefined.
            w.interfaces.back().endpoints.push_back(d);
        } else {
            w.interfaces.back().classDescriptors.push_back(d);
        }
        i += c[i];
    }
    return w;
}

// The pointer refers into `ifc`, so it lasts only as long as the Walked it came from. Descriptors
// with no subtype byte are passed over.
const std::vector<uint8_t>* Find(const Walked::Ifc& ifc, uint8_t type, uint8_t subtype) {
    for (auto& d : ifc.classDescriptors)
        if (d[1] == type && d.size() > 2 && d[2] == subtype) return &d;
    return nullptr;
}

TEST(Handset, DescriptorsAreValidUsb20AndCdc) {
    Handset h;
    const auto& dd = h.deviceDescriptor();
    ASSERT_EQ(dd.size(), 18u);
    EXPECT_EQ(dd[1], USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(dd[2] | dd[3] << 8, 0x0200);
    EXPECT_EQ(dd[8] | dd[9] << 8, 0x1F5A);
    EXPECT_EQ(dd[10] | dd[11] << 8, 0x62B3);
    EXPECT_EQ(dd[17], 1);
    ASSERT_EQ(h.configurations().size(), 1u);
    const auto& c = h.configurations()[0];
    Walked w = Walk(c);
    EXPECT_EQ(c[4], 6) << "six interface numbers";
    EXPECT_TRUE(c[7] & 0x80) << "reserved bit 7 set";
    for (auto& ifc : w.interfaces) {
        EXPECT_EQ(ifc.endpoints.size(), ifc.numEndpoints) << "interface " << int(ifc.number);
        for (auto& e : ifc.endpoints) EXPECT_LE((e[4] | e[5] << 8), 64) << "full-speed packet size";
    }
    ASSERT_EQ(w.interfaces.size(), 7u);   // OBEX data has two settings

    const auto& modem = w.interfaces[0];
    EXPECT_EQ(modem.cls, 0x02);
    EXPECT_EQ(modem.sub, 0x02);
    EXPECT_EQ(modem.prot, 0x01);
    const auto* header = Find(modem, CS_INTERFACE, USB_CDC_HEADER_SUBTYPE);
    ASSERT_NE(header, nullptr);
    EXPECT_GE((*header)[3] | (*header)[4] << 8, 0x0100);
    ASSERT_NE(Find(modem, CS_INTERFACE, USB_CDC_ACM_SUBTYPE), nullptr);
    EXPECT_TRUE((*Find(modem, CS_INTERFACE, USB_CDC_ACM_SUBTYPE))[3] & 0x02) << "line coding supported";
    const auto* uni = Find(modem, CS_INTERFACE, USB_CDC_UNION_SUBTYPE);
    ASSERT_NE(uni, nullptr);
    // The last two bytes pair control interface 0 with data interface 1; the OBEX function below
    // does the same with 2 and 3.
    EXPECT_EQ(*uni, (std::vector<uint8_t>{5, 0x24, 0x06, 0, 1}));
    ASSERT_NE(Find(modem, USB_MCPC_DESCRIPTOR_TYPE, 0x11), nullptr);
    ASSERT_EQ(modem.endpoints.size(), 1u);
    EXPECT_EQ(modem.endpoints[0][2], Handset::kModemNotify);
    EXPECT_EQ(modem.endpoints[0][3], USB_ENDPOINT_TYPE_INTERRUPT);
    EXPECT_EQ(w.interfaces[1].cls, 0x0A);
    EXPECT_EQ(w.interfaces[1].endpoints.size(), 2u);

    const auto& obex = w.interfaces[2];
    EXPECT_EQ(obex.sub, 0x0B);
    ASSERT_NE(Find(obex, CS_INTERFACE, USB_CDC_OBEX_SUBTYPE), nullptr);
    ASSERT_NE(Find(obex, CS_INTERFACE, USB_CDC_HEADER_SUBTYPE), nullptr);
    EXPECT_EQ(*Find(obex, CS_INTERFACE, USB_CDC_UNION_SUBTYPE), (std::vector<uint8_t>{5, 0x24, 0x06, 2, 3}));
    EXPECT_EQ(w.interfaces[3].alternate, 0);
    EXPECT_EQ(w.interfaces[3].numEndpoints, 0);
    // From here index and interface number differ: entries 3 and 4 are both interface 3, setting 0
    // without endpoints and setting 1 with two.
    EXPECT_EQ(w.interfaces[4].number, 3);
    EXPECT_EQ(w.interfaces[4].alternate, 1);
    EXPECT_EQ(w.interfaces[4].numEndpoints, 2);

    const auto& diag = w.interfaces[5];
    EXPECT_EQ(diag.sub, 0x0A);
    const auto* mdlm = Find(diag, CS_INTERFACE, USB_CDC_MDLM_SUBTYPE);
    ASSERT_NE(mdlm, nullptr);
    // Five bytes come before the GUID and the GUID takes 16, which makes 21.
    ASSERT_EQ(mdlm->size(), 21u);
    const std::vector<uint8_t> guid(mdlm->begin() + 5, mdlm->end());
    EXPECT_EQ(guid, GuidBytes(0x7E41D0A8, 0x35C6, 0x4B92, {0xA1, 0xF7, 0x58, 0xD2, 0xC9, 0xE0, 0xB3, 0x64}));
    EXPECT_EQ(diag.endpoints.size(), 2u);
    EXPECT_EQ(w.interfaces[6].cls, 0xFF);

    // Strings in both languages; the serial number string is the instance id's source.
    EXPECT_EQ(h.String(dd[15], 0x0409), std::u16string(u"ZOLK PN48 Handset"));
    EXPECT_NE(h.String(dd[15], 0x0411), h.String(dd[15], 0x0409));
    EXPECT_EQ(h.String(dd[16], 0x0409), std::u16string(u"354812040123456"));
}

TEST(Handset, McpcVariantAndHighSpeed) {
    HandsetOptions o;
    o.modemSubClass = 0x88;
    o.speed = Speed::High;
    o.serialNumber.clear();
    Handset h(o);
    Walked w = Walk(h.configurations()[0]);
    EXPECT_EQ(w.interfaces[0].sub, 0x88);
    EXPECT_EQ(h.deviceDescriptor()[16], 0) << "no serial number string";
    for (auto& ifc : w.interfaces)
        for (auto& e : ifc.endpoints)
            if ((e[3] & 3) == USB_ENDPOINT_TYPE_BULK) {
                // A high-speed bulk endpoint must have 512-byte packets, whereas the full-speed
                // handset stays within 64.
                EXPECT_EQ(e[4] | e[5] << 8, 512);
            }
}

// Feeds text to the modem's bulk OUT endpoint and collects what it answers on bulk IN.
std::string Exchange(Handset& h, const std::string& text) {
    // Sent on every exchange. Repeating it with the same value does not end data mode, which the
    // dial test relies on when it calls this again after CONNECT.
    h.HandleControl({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {});
    static_cast<DeviceModel&>(h).OnOutPacket(Handset::kModemOut, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::string answer;
    std::vector<uint8_t> packet;
    // The guard stops after 100 packets, so a model that never runs dry fails the comparison
    // instead of hanging the test.
    for (int guard = 0; guard < 100 && h.NextInPacket(Handset::kModemIn, 64, packet); ++guard)
        answer.append(packet.begin(), packet.end());
    return answer;
}

TEST(HandsetModem, AnswersAtCommandsWithStandardResultCodes) {
    struct Case {
        const char* command;
        std::string answer;
    } cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},
        {"ATI\r", std::string("\r\n") + Handset::kIdentification + "\r\n\r\nOK\r\n"},
        {"AT+FOO\r", "\r\nERROR\r\n"},
        {"HELLO\r", "\r\nERROR\r\n"},
        {"A", ""},   // no end of line yet
    };
    for (auto& c : cases) {
        // Every command gets a new handset, so an unfinished line or a changed mode cannot affect
        // the next one.
        Handset h;
        EXPECT_EQ(Exchange(h, c.command), c.answer) << c.command;
    }
}

TEST(HandsetModem, DialConnectsEchoesDataAndReportsCarrier) {
    Handset h;
    EXPECT_EQ(Exchange(h, "ATD*99#\r"), "\r\nCONNECT\r\n");
    EXPECT_TRUE(h.online());
    EXPECT_TRUE(h.serialState() & USB_CDC_SERIAL_STATE_DCD);
    // The SERIAL_STATE notification went to the interrupt endpoint.
    std::vector<uint8_t> n;
    ASSERT_TRUE(h.NextInPacket(Handset::kModemNotify, 16, n));
    // Eight header bytes, whose length field says 2, are followed by the state word 0x0001, which
    // is the carrier bit.
    EXPECT_EQ(n, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x01, 0x00}));
    EXPECT_EQ(Exchange(h, "AT\r+++ data"), "AT\r+++ data") << "data mode echoes everything";
    h.DropCarrier();
    EXPECT_FALSE(h.online());
    std::vector<uint8_t> p;
    ASSERT_TRUE(h.NextInPacket(Handset::kModemIn, 64, p));
    // The result code is queued without any command from the host, so it is read directly and not
    // through Exchange.
    EXPECT_EQ(std::string(p.begin(), p.end()), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(Exchange(h, "AT\r"), "\r\nOK\r\n");
    // The text sent while online is missing here although it held an AT line: in data mode it was
    // echoed, not taken as a command.
    EXPECT_EQ(h.commands(), (std::vector<std::string>{"ATD*99#", "AT"}));
}

TEST(DescriptorBytes, ConfigurationBuilderFillsLengthsAndCounts) {
    Bytes c = ConfigurationBuilder(2, 0x80, 50)
                  .Add(InterfaceDescriptor(0, 0, 1, 0xFF, 0, 0))
                  .Add(EndpointDescriptor(0x81, 2, 64, 0))
                  .Add(InterfaceDescriptor(0, 1, 0, 0xFF, 0, 0))
                  .Add(InterfaceDescriptor(2, 0, 0, 0xFF, 0, 0))
                  .Add(RawDescriptor(0x24, {0x00, 0x10, 0x01}))
                  .Build();
    EXPECT_EQ(c.size(), 9u + 9 + 7 + 9 + 9 + 5);
    EXPECT_EQ(c[2] | c[3] << 8, int(c.size()));
    // Three interface descriptors count as two, because numbers 0 and 2 are distinct and the
    // second setting of interface 0 adds nothing.
    EXPECT_EQ(c[4], 2);
    EXPECT_EQ(c[5], 2);
    EXPECT_EQ(StringDescriptor(u"AB"), (Bytes{6, 3, 'A', 0, 'B', 0}));
    EXPECT_EQ(LanguageList({0x0409}), (Bytes{4, 3, 0x09, 0x04}));
    // A full last packet of a device write is followed by a zero-length packet.
    DeviceModel m;
    m.QueueIn(0x81, Bytes(64, 1));
    Bytes p;
    ASSERT_TRUE(m.NextInPacket(0x81, 64, p));
    EXPECT_EQ(p.size(), 64u);
    ASSERT_TRUE(m.NextInPacket(0x81, 64, p));
    // True with an empty packet is a zero-length packet, which marks the end of a write that
    // filled its last packet; false below means nothing is queued.
    EXPECT_TRUE(p.empty());
    EXPECT_FALSE(m.NextInPacket(0x81, 64, p));
}

TEST(BusTiming, FramesBudgetsAndIntervals) {
    // Times are in 100 ns units: 10000 is the 1 ms frame, 1250 the 125 µs microframe.
    EXPECT_EQ(FrameLength(Speed::Full), 10000);
    EXPECT_EQ(FrameLength(Speed::High), 1250);
    // 19 packets of 64 bytes in 1000 frames a second give 1216000; 13 packets of 512 bytes in 8000
    // microframes give 53248000.
    EXPECT_EQ(BulkCapacity(Speed::Full), 1216000u);
    EXPECT_EQ(BulkCapacity(Speed::High), 53248000u);
    EXPECT_EQ(InterruptPeriod(Speed::Full, 16), 16u);
    EXPECT_EQ(InterruptPeriod(Speed::Full, 0), 1u);
    EXPECT_EQ(InterruptPeriod(Speed::High, 1), 1u);
    // At high speed the interval is an exponent: 8 means 2^7, or 128 microframes. At full speed it
    // is a plain frame count, with 0 raised to 1.
    EXPECT_EQ(InterruptPeriod(Speed::High, 8), 128u);
    EXPECT_EQ(NextFrameStart(0, Speed::Full), 10000);
    // The next frame lies strictly later, so a time exactly on a boundary yields the following
    // one.
    EXPECT_EQ(NextFrameStart(10000, Speed::Full), 20000);
    EXPECT_EQ(NextFrameStart(1249, Speed::High), 1250);
    EXPECT_EQ(FrameNumber(123456789), 12345u);
}

}  // namespace
