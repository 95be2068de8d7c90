// Every URB function the drivers send, against the handset through its hub PDO: the IRP and
// URB statuses, the filled records and the setup packets the device saw.
#include "usb_fixture.h"

#include "usb/cdc.h"
#include "usb/descriptor_bytes.h"

namespace {

using namespace usbtest;

// The last control request the device saw.
RequestRecord LastControl(PDEVICE_OBJECT pdo) {
    // The log is searched from its newest entry, so bulk and interrupt records made after the
    // control request are skipped. If there was no control request the result is an empty record.
    // Call this right after the request under test, since any later control request would hide it.
    auto log = RequestLog(pdo);
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->control) return *it;
    return {};
}

TEST(UsbUrb, DescriptorRequestsReadWhatTheDeviceHolds) {
    ExpectOk(RunMachine([] {
        auto h = MakeHandset();
        PDEVICE_OBJECT pdo = Plug(h);
        // Each row pairs a request with the bytes expected back. Types 1, 2 and 3 are the device,
        // configuration and string descriptors. The length is what the caller asks for: 9 cuts the
        // configuration to its header, while 1000 brings just the whole configuration. In string 0
        // the length byte is 2 + 2 * 2 = 6, for two language codes.
        struct Case {
            USHORT function;
            UCHAR type, index;
            USHORT language;
            ULONG length;
            std::vector<uint8_t> expect;
            uint8_t bmRequestType;
        } cases[] = {
            {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, 18, h->deviceDescriptor(), 0x80},
            {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, 0, 0, 9,
             std::vector<uint8_t>(h->configurations()[0].begin(), h->configurations()[0].begin() + 9), 0x80},
            {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, 0, 0, 1000, h->configurations()[0], 0x80},
            {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3, 0, 0, 255, {6, 3, 0x09, 0x04, 0x11, 0x04}, 0x80},
            {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 3, 1, 0x0409, 255, {10, 3, 'Z', 0, 'O', 0, 'L', 0, 'K', 0}, 0x80},
        };
        for (auto& c : cases) {
            std::vector<uint8_t> buf(c.length);
            _URB_CONTROL_DESCRIPTOR_REQUEST u{};
            UsbBuildGetDescriptorRequest(&u, sizeof u, c.type, c.index, c.language, buf.data(), nullptr, c.length, nullptr);
            EXPECT_EQ(SubmitUrb(pdo, &u), STATUS_SUCCESS);
            EXPECT_EQ(u.Hdr.Status, USBD_STATUS_SUCCESS);
            // The URB's length field goes in as the buffer size and comes back as the number of
            // bytes moved. The buffer is then cut to that size so that the unused tail does not
            // spoil the comparison.
            ASSERT_EQ(u.TransferBufferLength, c.expect.size());
            buf.resize(u.TransferBufferLength);
            EXPECT_EQ(buf, c.expect);
            RequestRecord r = LastControl(pdo);
            EXPECT_EQ(r.setup.bmRequestType, c.bmRequestType);
            EXPECT_EQ(r.setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
            // The descriptor type is the high byte and the index the low byte, so string 1 is
            // requested with wValue 0x0301.
            EXPECT_EQ(r.setup.wValue, (c.type << 8) | c.index);
            EXPECT_EQ(r.setup.wIndex, c.language);
        }
        // A string the device lacks is stalled: URB STALL_PID, IRP STATUS_UNSUCCESSFUL.
        std::vector<uint8_t> buf(255);
        _URB_CONTROL_DESCRIPTOR_REQUEST u{};
        UsbBuildGetDescriptorRequest(&u, sizeof u, 3, 40, 0x0409, buf.data(), nullptr, 255, nullptr);
        EXPECT_EQ(SubmitUrb(pdo, &u), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(u.Hdr.Status, USBD_STATUS_STALL_PID);
        // A stalled request moves no data, so the 255 passed in must come back as 0.
        EXPECT_EQ(u.TransferBufferLength, 0u);
        // Interface and endpoint recipients.
        u = {};
        // The builder writes the device function code, so the function is replaced afterwards to
        // reach the other recipients. The 2 passed as the language travels in wIndex, where these
        // recipients expect an interface or endpoint number.
        UsbBuildGetDescriptorRequest(&u, sizeof u, 0x21, 0, 2, buf.data(), nullptr, 16, nullptr);
        u.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
        SubmitUrb(pdo, &u);
        // Bit 7 marks device-to-host and the low bits name the recipient: 0x80 + 1 for an
        // interface and, below, 0x80 + 2 for an endpoint. The submit results are ignored because
        // only the setup packet matters here.
        EXPECT_EQ(LastControl(pdo).setup.bmRequestType, 0x81);
        EXPECT_EQ(LastControl(pdo).setup.wIndex, 2);
        u.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        SubmitUrb(pdo, &u);
        EXPECT_EQ(LastControl(pdo).setup.bmRequestType, 0x82);
        Unplug(pdo);
    }));
}

TEST(UsbUrb, SelectConfigurationFillsHandlesAndPipes) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        // The configuration URB lives inside c.selection, and the driver filled in its handles and
        // pipes in place. The interface pointers taken below point into the same selection.
        PURB urb = c.selection.urb();
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
        EXPECT_EQ(c.handset->configurationValue(), 1);
        auto* modem = c.selection.Interface(Handset::kModemComm);
        EXPECT_EQ(modem->Class, 0x02);
        EXPECT_EQ(modem->SubClass, 0x02);
        EXPECT_EQ(modem->Protocol, 0x01);
        EXPECT_NE(modem->InterfaceHandle, nullptr);
        // The pipe count is asserted before Pipes[0] is read, so a wrong count ends the run
        // instead of reading an entry that was not filled.
        ASSERT_EQ(modem->NumberOfPipes, 1u);
        EXPECT_EQ(modem->Pipes[0].EndpointAddress, Handset::kModemNotify);
        EXPECT_EQ(modem->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
        EXPECT_EQ(modem->Pipes[0].MaximumPacketSize, 16);
        EXPECT_EQ(modem->Pipes[0].Interval, 16);
        EXPECT_EQ(modem->Pipes[0].MaximumTransferSize, 4096u) << "the client's value stays";
        auto* data = c.selection.Interface(Handset::kModemData);
        ASSERT_EQ(data->NumberOfPipes, 2u);
        EXPECT_EQ(data->Pipes[0].PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(data->Pipes[0].MaximumPacketSize, 64);
        EXPECT_NE(data->Pipes[0].PipeHandle, data->Pipes[1].PipeHandle);
        // The default setting of this interface has no endpoints. Its two pipes appear only with
        // alternate setting 1, which the interface selection test uses.
        EXPECT_EQ(c.selection.Interface(Handset::kObexData)->NumberOfPipes, 0u);
        // SET_CONFIGURATION must still be the newest control request, so configuring sends no
        // other control request after it.
        EXPECT_EQ(LastControl(c.pdo).setup.bRequest, USB_REQUEST_SET_CONFIGURATION);
        EXPECT_EQ(LastControl(c.pdo).setup.wValue, 1);

        // Interface information longer than the URB: refused.
        Selection bad = BuildSelection(*c.handset);
        // Only the declared length shrinks; the storage behind it is unchanged. The interface
        // records therefore run past the end that the header announces.
        bad.urb()->UrbHeader.Length = USHORT(bad.urb()->UrbHeader.Length - 24);
        EXPECT_EQ(SubmitUrb(c.pdo, bad.urb()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(bad.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);

        // Unconfigure: the old pipes are gone.
        _URB_SELECT_CONFIGURATION un{};
        // A null configuration descriptor asks for the unconfigured state, which shows as a null
        // handle here and as configuration value 0 on the device.
        UsbBuildSelectConfigurationRequest(&un, sizeof un, nullptr);
        EXPECT_EQ(SubmitUrb(c.pdo, &un), STATUS_SUCCESS);
        EXPECT_EQ(un.ConfigurationHandle, nullptr);
        EXPECT_EQ(c.handset->configurationValue(), 0);
        char b[8];
        // The selection still holds the pipe handle from before, so this write presents a handle
        // that is no longer valid.
        auto bulk = BulkUrb(c.Pipe(Handset::kModemData, Handset::kModemOut), b, 1, 0);
        EXPECT_EQ(SubmitUrb(c.pdo, &bulk), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(bulk.Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
        Unplug(c.pdo);
    }));
}

// A bulk or interrupt endpoint whose wMaxPacketSize is 0 could never finish a transfer.
TEST(UsbUrb, SelectConfigurationRefusesEndpointsThatCarryNoByte) {
    struct Case {
        const char* name;
        uint8_t attributes;
        uint16_t maxPacket;
        // The IRP status and the URB status are expected separately, because a refusal has to be
        // reported in both. The 64-byte row differs from the first only in packet size, which
        // shows that the size alone causes the refusal.
        NTSTATUS status;
        USBD_STATUS usbd;
    } cases[] = {
        {"bulk, 0 bytes", USB_ENDPOINT_TYPE_BULK, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"interrupt, 0 bytes", USB_ENDPOINT_TYPE_INTERRUPT, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"bulk, 64 bytes", USB_ENDPOINT_TYPE_BULK, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row gets a machine and a device of its own, so a refused configuration cannot
        // affect the next row.
        ExpectOk(RunMachine([&] {
            auto model = std::make_shared<DeviceModel>();
            model->SetDeviceDescriptor(DeviceDescriptor(0x0200, 0, 0, 0, 64, 0x0ABC, 0x0001, 0x0100, 0, 0, 0, 1));
            // The smallest configuration that shows the rule: one interface with a single IN
            // endpoint, whose type and packet size come from the row.
            model->AddConfiguration(ConfigurationBuilder(1, 0x80, 50)
                                        .Add(InterfaceDescriptor(0, 0, 1, 0xFF, 0, 0))
                                        .Add(EndpointDescriptor(0x81, k.attributes, k.maxPacket, 1))
                                        .Build());
            PDEVICE_OBJECT pdo = Plug(model);
            Selection s = BuildSelection(*model);
            EXPECT_EQ(SubmitUrb(pdo, s.urb()), k.status);
            EXPECT_EQ(s.urb()->UrbHeader.Status, k.usbd);
            // A configuration handle must be present exactly when the request succeeded.
            EXPECT_EQ(s.urb()->UrbSelectConfiguration.ConfigurationHandle != nullptr, NT_SUCCESS(k.status));
            Unplug(pdo);
        }));
    }
}

TEST(UsbUrb, SelectInterfaceOpensTheAlternateSettingsPipes) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
        // Storage made of 64-bit words gives the URB 8-byte alignment. The size is rounded up, so
        // 90 bytes would take 12 words, or 96 bytes.
        std::vector<uint64_t> storage((size + 7) / 8);
        auto* urb = reinterpret_cast<PURB>(storage.data());
        UsbBuildSelectInterfaceRequest(urb, size, c.selection.urb()->UrbSelectConfiguration.ConfigurationHandle,
                                       Handset::kObexData, 1);
        // The builder derives the record length from the URB size, so room for two pipes has to be
        // chosen before the call.
        EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(2));
        EXPECT_EQ(SubmitUrb(c.pdo, urb), STATUS_SUCCESS);
        auto& info = urb->UrbSelectInterface.Interface;
        ASSERT_EQ(info.NumberOfPipes, 2u);
        EXPECT_EQ(info.Pipes[0].EndpointAddress, Handset::kObexIn);
        EXPECT_EQ(info.Pipes[1].EndpointAddress, Handset::kObexOut);
        EXPECT_EQ(c.handset->alternateSetting(Handset::kObexData), 1);
        RequestRecord r = LastControl(c.pdo);
        EXPECT_EQ(r.setup.bmRequestType, 0x01);
        EXPECT_EQ(r.setup.bRequest, USB_REQUEST_SET_INTERFACE);
        // SET_INTERFACE carries the alternate setting in wValue and the interface number in
        // wIndex.
        EXPECT_EQ(r.setup.wValue, 1);
        EXPECT_EQ(r.setup.wIndex, Handset::kObexData);
        // The write proves that the returned handle is usable at once and leads to the endpoint of
        // the new setting.
        EXPECT_EQ(WriteBulk(c.pdo, info.Pipes[1].PipeHandle, "obex"), STATUS_SUCCESS);
        EXPECT_EQ(c.handset->OutData(Handset::kObexOut), (std::vector<uint8_t>{'o', 'b', 'e', 'x'}));
        // A setting the device lacks: stalled, the old setting stays.
        UsbBuildSelectInterfaceRequest(urb, size, urb->UrbSelectInterface.ConfigurationHandle, Handset::kObexData, 5);
        // The builder has to run again before each submit because the driver writes its results
        // into the same URB.
        EXPECT_EQ(SubmitUrb(c.pdo, urb), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
        // A too-small interface information record for the setting's two pipes.
        UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1),
                                       c.selection.urb()->UrbSelectConfiguration.ConfigurationHandle,
                                       Handset::kObexData, 1);
        // The buffer still has room for two pipes, but the declared size covers one. The request
        // is judged by the declared size.
        EXPECT_EQ(SubmitUrb(c.pdo, urb), STATUS_INVALID_PARAMETER);
        // An unknown configuration handle.
        UsbBuildSelectInterfaceRequest(urb, size, reinterpret_cast<USBD_CONFIGURATION_HANDLE>(storage.data()),
                                       Handset::kObexData, 1);
        // The handle is a non-null address that the driver did not give out as a configuration, so
        // a plain null check would not catch it.
        EXPECT_EQ(SubmitUrb(c.pdo, urb), STATUS_INVALID_PARAMETER);
        Unplug(c.pdo);
    }));
}

TEST(UsbUrb, ClassVendorFeatureStatusAndConfigurationRequests) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        // SET_LINE_CODING then GET_LINE_CODING on the communication interface.
        uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 2, 7};   // 115200? no: 0x01C200 = 115200
        // The record is the CDC line coding: four rate bytes with the low byte first, then stop
        // bits, parity and data bits. The rate is 0xC2 * 256 + 0x01 * 65536 = 49664 + 65536 =
        // 115200.
        auto set = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, USB_CDC_SET_LINE_CODING, 0, 0, coding, 7);
        EXPECT_EQ(SubmitUrb(c.pdo, &set), STATUS_SUCCESS);
        RequestRecord r = LastControl(c.pdo);
        // The request type adds up from its parts: 0x20 for class and 1 for the interface. The
        // read below adds 0x80 for device-to-host, which gives 0xA1.
        EXPECT_EQ(r.setup.bmRequestType, 0x21);
        EXPECT_EQ(r.setup.wLength, 7);
        EXPECT_EQ(r.data, std::vector<uint8_t>(coding, coding + 7));
        EXPECT_EQ(c.handset->lineCoding().rate, 115200u);
        EXPECT_EQ(c.handset->lineCoding().parity, 2);
        uint8_t back[16] = {};
        // Asks for 16 bytes although the record has 7. The short-transfer flag makes the early end
        // a success, and the length field then reports 7.
        auto get = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                            USB_CDC_GET_LINE_CODING, 0, 0, back, sizeof back);
        EXPECT_EQ(SubmitUrb(c.pdo, &get), STATUS_SUCCESS);
        EXPECT_EQ(get.TransferBufferLength, 7u);
        EXPECT_EQ(LastControl(c.pdo).setup.bmRequestType, 0xA1);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 7), std::vector<uint8_t>(coding, coding + 7));
        // SET_CONTROL_LINE_STATE raises DTR; the handset answers with SERIAL_STATE (DSR).
        auto lines = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, USB_CDC_SET_CONTROL_LINE_STATE, 3, 0, nullptr, 0);
        EXPECT_EQ(SubmitUrb(c.pdo, &lines), STATUS_SUCCESS);
        // The value 3 sets both lines, bit 0 for DTR and bit 1 for RTS.
        EXPECT_TRUE(c.handset->dtr() && c.handset->rts());
        uint8_t note[16];
        // The bulk helper also serves the interrupt pipe, since both kinds of transfer use the
        // same URB. The notification is 10 bytes, an 8-byte header with a length of 2 and then two
        // data bytes, whose bit 1 is DSR.
        auto notify = BulkUrb(c.Pipe(Handset::kModemComm, Handset::kModemNotify), note, 16,
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(SubmitUrb(c.pdo, &notify), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(note, note + notify.TransferBufferLength),
                  (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0}));
        // MCPC SetLink: vendor request OUT to the interface, confirmed by notification 0x31.
        uint8_t link[2] = {2, 3};
        auto mcpc = ClassUrb(URB_FUNCTION_VENDOR_INTERFACE, 0, 0x62, 1, 0, link, 2);
        EXPECT_EQ(SubmitUrb(c.pdo, &mcpc), STATUS_SUCCESS);
        // Vendor requests use 0x40 where class requests use 0x20, so this one to an interface is
        // 0x41.
        EXPECT_EQ(LastControl(c.pdo).setup.bmRequestType, 0x41);
        EXPECT_TRUE(c.handset->linkSet());
        EXPECT_EQ(c.handset->linkData(), (std::vector<uint8_t>{2, 3}));
        // The serial state notification was already read above, so this read gets the next one. It
        // has 8 bytes because its length field is 0 and no data follows the header.
        notify = BulkUrb(c.Pipe(Handset::kModemComm, Handset::kModemNotify), note, 16,
                         USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(SubmitUrb(c.pdo, &notify), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(note, note + notify.TransferBufferLength),
                  (std::vector<uint8_t>{0xC1, 0x31, 1, 0, 0, 0, 0, 0}));
        // An unknown vendor request to the device is stalled.
        uint8_t four[4];
        auto probe = ClassUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xFE, 0, 0, four, 4);
        EXPECT_EQ(SubmitUrb(c.pdo, &probe), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(probe.Hdr.Status, USBD_STATUS_STALL_PID);
        EXPECT_EQ(LastControl(c.pdo).setup.bmRequestType, 0xC0);

        // Features: remote wakeup on the device, endpoint halt on an endpoint.
        _URB_CONTROL_FEATURE_REQUEST f{};
        UsbBuildFeatureRequest(&f, URB_FUNCTION_SET_FEATURE_TO_DEVICE, USB_FEATURE_REMOTE_WAKEUP, 0, nullptr);
        // This builder takes no size argument and sets the header length itself, so the same URB
        // can be rebuilt for each feature request.
        EXPECT_EQ(f.Hdr.Length, sizeof f);
        EXPECT_EQ(SubmitUrb(c.pdo, &f), STATUS_SUCCESS);
        EXPECT_TRUE(c.handset->remoteWakeEnabled());
        UsbBuildFeatureRequest(&f, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, Handset::kModemIn,
                               nullptr);
        EXPECT_EQ(SubmitUrb(c.pdo, &f), STATUS_SUCCESS);
        EXPECT_EQ(LastControl(c.pdo).setup.bmRequestType, 0x02);
        EXPECT_TRUE(c.handset->endpointHalted(Handset::kModemIn));
        // GET_STATUS of that endpoint and of the device.
        USHORT status = 0xFFFF;
        _URB_CONTROL_GET_STATUS_REQUEST gs{};
        UsbBuildGetStatusRequest(&gs, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, Handset::kModemIn, &status, nullptr, nullptr);
        EXPECT_EQ(SubmitUrb(c.pdo, &gs), STATUS_SUCCESS);
        EXPECT_EQ(status, 1);
        UsbBuildFeatureRequest(&f, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL,
                               Handset::kModemIn, nullptr);
        EXPECT_EQ(SubmitUrb(c.pdo, &f), STATUS_SUCCESS);
        EXPECT_FALSE(c.handset->endpointHalted(Handset::kModemIn));
        UsbBuildGetStatusRequest(&gs, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, &status, nullptr, nullptr);
        EXPECT_EQ(SubmitUrb(c.pdo, &gs), STATUS_SUCCESS);
        // Remote wakeup was enabled earlier in this test, and clearing the endpoint halt did not
        // touch it. The device status therefore still has just that bit.
        EXPECT_EQ(status, USB_GETSTATUS_REMOTE_WAKEUP_ENABLED);
        EXPECT_EQ(LastControl(c.pdo).setup.bmRequestType, 0x80);

        // GET_CONFIGURATION and GET_INTERFACE.
        UCHAR value = 0xFF;
        // No builder is used for this request or the next, so the header length and function have
        // to be filled in by hand.
        _URB_CONTROL_GET_CONFIGURATION_REQUEST gc{};
        gc.Hdr.Length = sizeof gc;
        gc.Hdr.Function = URB_FUNCTION_GET_CONFIGURATION;
        gc.TransferBuffer = &value;
        gc.TransferBufferLength = 1;
        EXPECT_EQ(SubmitUrb(c.pdo, &gc), STATUS_SUCCESS);
        EXPECT_EQ(value, 1);
        _URB_CONTROL_GET_INTERFACE_REQUEST gi{};
        gi.Hdr.Length = sizeof gi;
        gi.Hdr.Function = URB_FUNCTION_GET_INTERFACE;
        gi.TransferBuffer = &value;
        gi.TransferBufferLength = 1;
        gi.Interface = Handset::kObexData;
        EXPECT_EQ(SubmitUrb(c.pdo, &gi), STATUS_SUCCESS);
        // The variable still held 1 from GET_CONFIGURATION, so a 0 shows that the answer was
        // written. It also shows that the interface is on its default setting.
        EXPECT_EQ(value, 0);
        EXPECT_EQ(LastControl(c.pdo).setup.wIndex, Handset::kObexData);

        // CONTROL_TRANSFER with a setup packet of the caller's.
        _URB_CONTROL_TRANSFER ct{};
        ct.Hdr.Length = sizeof ct;
        ct.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
        // The default-pipe flag sends the transfer to the control endpoint, which is why no pipe
        // handle is set.
        ct.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER | USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        uint8_t dev[64];
        ct.TransferBuffer = dev;
        ct.TransferBufferLength = 64;
        // A standard device-to-host GET_DESCRIPTOR with its 16-bit fields low byte first: wValue
        // is 0x0100, the device descriptor at index 0, and wLength is 64. The device holds 18
        // bytes, so the transfer ends short.
        const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
        std::memcpy(ct.SetupPacket, setup, 8);
        EXPECT_EQ(SubmitUrb(c.pdo, &ct), STATUS_SUCCESS);
        EXPECT_EQ(ct.TransferBufferLength, 18u);
        EXPECT_EQ(std::vector<uint8_t>(dev, dev + 18), c.handset->deviceDescriptor());
        Unplug(c.pdo);
    }));
}

TEST(UsbUrb, BulkTransfersCarryTheAtDialogue) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        USBD_PIPE_HANDLE out = c.Pipe(Handset::kModemData, Handset::kModemOut);
        USBD_PIPE_HANDLE in = c.Pipe(Handset::kModemData, Handset::kModemIn);
        EXPECT_EQ(WriteBulk(c.pdo, out, "AT\r"), STATUS_SUCCESS);
        // Each answer is read before the next command is written, so that answers do not run
        // together in a later read.
        EXPECT_EQ(ReadBulk(c.pdo, in), "\r\nOK\r\n");
        EXPECT_EQ(WriteBulk(c.pdo, out, "ATI\r"), STATUS_SUCCESS);
        EXPECT_EQ(ReadBulk(c.pdo, in), std::string("\r\n") + Handset::kIdentification + "\r\n\r\nOK\r\n");
        EXPECT_EQ(WriteBulk(c.pdo, out, "ATD*99#\r"), STATUS_SUCCESS);
        // From here on the handset returns the bytes it receives instead of parsing them as
        // commands.
        EXPECT_EQ(ReadBulk(c.pdo, in), "\r\nCONNECT\r\n");
        // Data mode: 100 bytes come back as one 64-byte and one short packet.
        std::string payload(100, 'x');
        EXPECT_EQ(WriteBulk(c.pdo, out, payload), STATUS_SUCCESS);
        // The 100 bytes arrive as 64 + 36. The 36-byte packet is shorter than the endpoint's 64,
        // and that ends the read long before 4096 bytes.
        EXPECT_EQ(ReadBulk(c.pdo, in, 4096), payload);
        // A zero-length OUT transfer is a zero-length packet.
        EXPECT_EQ(WriteBulk(c.pdo, out, ""), STATUS_SUCCESS);
        auto log = RequestLog(c.pdo);
        EXPECT_EQ(log.back().endpoint, Handset::kModemOut);
        EXPECT_TRUE(log.back().data.empty());
        // The log holds the OUT bytes in order.
        std::string sent;
        for (auto& r : log)
            if (r.endpoint == Handset::kModemOut) sent.append(r.data.begin(), r.data.end());
        // The commands add up to 3 + 4 + 8 = 15 bytes and the payload adds 100. The zero-length
        // write is in the log as a record but contributes no bytes here.
        EXPECT_EQ(sent, "AT\rATI\rATD*99#\r" + payload);
        Unplug(c.pdo);
    }));
}

TEST(UsbUrb, PipeFrameAndMalformedRequests) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        USBD_PIPE_HANDLE in = c.Pipe(Handset::kModemData, Handset::kModemIn);
        // A pending read is cancelled by ABORT_PIPE.
        std::vector<uint8_t> buf(64);
        // No command has been sent, so the modem has nothing to return and the read stays pending.
        // The URB and its buffer must remain valid until Wait(r) returns.
        auto read = BulkUrb(in, buf.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        Request r;
        // Send is used because it returns with the request still pending, which leaves this thread
        // free to issue the abort.
        EXPECT_EQ(Send(c.pdo, r, IOCTL_INTERNAL_USB_SUBMIT_URB, &read), STATUS_PENDING);
        EXPECT_EQ(read.Hdr.Status, USBD_STATUS_PENDING);
        auto abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, in);
        EXPECT_EQ(SubmitUrb(c.pdo, &abort), STATUS_SUCCESS);
        EXPECT_EQ(Wait(r), STATUS_CANCELLED);
        EXPECT_EQ(read.Hdr.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(read.TransferBufferLength, 0u);
        // A pipe request without its trailing Reserved field is accepted; one without the handle is not.
        abort.Hdr.Length = offsetof(_URB_PIPE_REQUEST, Reserved);
        EXPECT_EQ(SubmitUrb(c.pdo, &abort), STATUS_SUCCESS);
        abort.Hdr.Length = offsetof(_URB_PIPE_REQUEST, PipeHandle);
        EXPECT_EQ(SubmitUrb(c.pdo, &abort), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(abort.Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
        // Frame number and frame length follow the virtual clock.
        Sleep(5);
        _URB_GET_CURRENT_FRAME_NUMBER fn{};
        fn.Hdr.Length = sizeof fn;
        fn.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        // A frame lasts 1 ms, which is 10000 clock units, so a clock of 57000 falls in frame 5.
        // One extra frame is allowed because the clock may cross a boundary between this reading
        // and the driver's.
        const ULONG before = ULONG(sim::Now() / 10000);
        EXPECT_EQ(SubmitUrb(c.pdo, &fn), STATUS_SUCCESS);
        EXPECT_GE(fn.FrameNumber, before);
        EXPECT_LE(fn.FrameNumber, before + 1);
        _URB_GET_FRAME_LENGTH fl{};
        fl.Hdr.Length = sizeof fl;
        fl.Hdr.Function = URB_FUNCTION_GET_FRAME_LENGTH;
        EXPECT_EQ(SubmitUrb(c.pdo, &fl), STATUS_SUCCESS);
        // A full-speed frame has 12000 bit times: 12 Mbit/s for 1 ms.
        EXPECT_EQ(fl.FrameLength, 12000u);
        _URB_FRAME_LENGTH_CONTROL flc{};
        flc.Hdr.Length = sizeof flc;
        flc.Hdr.Function = URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL;
        // Frame length control has to be taken before it can be released. The same URB then shows
        // the valid order, take and then release.
        EXPECT_EQ(SubmitUrb(c.pdo, &flc), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(flc.Hdr.Status, USBD_STATUS_FRAME_CONTROL_NOT_OWNED);
        flc.Hdr.Function = URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL;
        EXPECT_EQ(SubmitUrb(c.pdo, &flc), STATUS_SUCCESS);
        flc.Hdr.Function = URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL;
        EXPECT_EQ(SubmitUrb(c.pdo, &flc), STATUS_SUCCESS);
        // Unknown and unsupported functions, a short header, no URB at all.
        _URB_CONTROL_DESCRIPTOR_REQUEST odd{};
        // The header length is valid for this record, so the function code is the only reason for
        // the refusals in the loop.
        odd.Hdr.Length = sizeof odd;
        for (USHORT function : {USHORT(0x16), USHORT(0x1D), USHORT(0x2A), USHORT(0x7F)}) {
            odd.Hdr.Function = function;
            EXPECT_EQ(SubmitUrb(c.pdo, &odd), STATUS_INVALID_PARAMETER) << function;
            EXPECT_EQ(odd.Hdr.Status, USBD_STATUS_INVALID_URB_FUNCTION);
        }
        odd.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        // Shorter than this width's record: at 64 bits, the 32-bit layout of the same request.
        odd.Hdr.Length = sizeof(void*) == 8 ? 80 : sizeof odd - sizeof(PVOID);
        // The function code is a valid one again, so this refusal comes from the length alone.
        EXPECT_EQ(SubmitUrb(c.pdo, &odd), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SubmitUrb(c.pdo, nullptr), STATUS_INVALID_PARAMETER);
        // A transfer longer than the pipe's maximum transfer size.
        std::vector<uint8_t> big(8192);
        auto tooBig = BulkUrb(in, big.data(), ULONG(big.size()), USBD_TRANSFER_DIRECTION_IN);
        // The buffer really holds 8192 bytes, so the request is consistent in itself and is
        // refused for its size only.
        EXPECT_EQ(SubmitUrb(c.pdo, &tooBig), STATUS_INVALID_PARAMETER);
        Unplug(c.pdo);
    }));
}

}  // namespace

namespace {

TEST(UsbUrb, RequestLogKeepsPayloadsOnlyWhenTheRunAsks) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        // Starts the simulation directly instead of through RunMachine, so this test alone decides
        // whether payloads are kept.
        ExpectOk(sim::Run({}, [keep] {
            // Comes before the device is plugged in, so the setting covers every request of the
            // run.
            if (keep) KeepRequestPayloads();
            Configured c = PlugAndConfigure();
            EXPECT_EQ(WriteBulk(c.pdo, c.Pipe(Handset::kModemData, Handset::kModemOut), "AT\r"), STATUS_SUCCESS);
            EXPECT_EQ(ReadBulk(c.pdo, c.Pipe(Handset::kModemData, Handset::kModemIn)), "\r\nOK\r\n");
            auto log = RequestLog(c.pdo);
            // Guards the index below: with fewer than two entries, size() - 2 would wrap around to
            // a huge unsigned number.
            ASSERT_GE(log.size(), 2u);
            const RequestRecord& out = log[log.size() - 2];
            const RequestRecord& in = log.back();
            // The lengths are recorded in both runs, 3 bytes for the command and 6 for the answer.
            // Only the bytes themselves depend on the setting.
            EXPECT_EQ(out.length, 3u);
            EXPECT_EQ(in.length, 6u);
            EXPECT_EQ(in.status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(std::string(out.data.begin(), out.data.end()), keep ? "AT\r" : "");
            EXPECT_EQ(std::string(in.data.begin(), in.data.end()), keep ? "\r\nOK\r\n" : "");
            Unplug(c.pdo);
        }));
    }
}

}  // namespace
