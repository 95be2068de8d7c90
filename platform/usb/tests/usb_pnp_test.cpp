// PnP IRPs of the hub PDO (identities, capabilities, texts, bus information, relations, removal)
// and the port operations that make devices come and go: unplug and cycle.
#include "usb_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/io_sim.h"
#include "usb/descriptor_bytes.h"

namespace {

using namespace usbtest;

// Sends a PnP IRP as the PnP manager does (status preset to STATUS_NOT_SUPPORTED).
NTSTATUS Pnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr,
             ULONG_PTR* information = nullptr) {
    // Does the work of Send and Wait itself, because Wait frees the IRP and the answer in
    // IoStatus.Information has to be read before that.
    Request r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    // Runs once the major and minor codes are set and before the IRP is sent, so the caller adds
    // only the parameters of its minor function.
    if (fill) fill(next);
    // A request the PDO leaves alone completes with this value, and several tests below recognise
    // an unhandled request by it.
    r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    r.irp->IoStatus.Information = 0;
    // RequestDone returns STATUS_MORE_PROCESSING_REQUIRED, which stops the I/O manager from
    // finishing with the IRP. It therefore stays readable after the wait, and the IoFreeIrp below
    // is its only release.
    IoSetCompletionRoutine(r.irp, RequestDone, &r, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, r.irp);
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = r.irp->IoStatus.Information;
    IoFreeIrp(r.irp);
    return r.status;
}

// The strings of a QUERY_ID answer (one, or all of a MULTI_SZ); the pool block is freed.
std::vector<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    ULONG_PTR info = 0;
    NTSTATUS s = Pnp(pdo, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION sl) { sl->Parameters.QueryId.IdType = type; }, &info);
    std::vector<std::u16string> out;
    // A refused query, or one with no block, yields an empty vector, and there is nothing to free.
    if (!NT_SUCCESS(s) || !info) return out;
    auto* p = reinterpret_cast<PWCHAR>(info);
    // A MULTI_SZ ends with an empty string. Each step passes the string and its terminator: for
    // "AB", "C" the pointer moves by 3, then by 2, and stops.
    while (*p) {
        out.emplace_back(p);
        p += out.back().size() + 1;
        // Device and instance ids are single strings with one terminator, so looking for a
        // following string would read past the end of the block.
        if (type == BusQueryDeviceID || type == BusQueryInstanceID) break;
    }
    ExFreePool(reinterpret_cast<PVOID>(info));
    return out;
}

// `status` is optional. An empty result can mean failure or empty text, and only the status tells
// them apart.
std::u16string QueryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type, LCID locale, NTSTATUS* status = nullptr) {
    ULONG_PTR info = 0;
    NTSTATUS s = Pnp(pdo, IRP_MN_QUERY_DEVICE_TEXT, [&](PIO_STACK_LOCATION sl) {
        sl->Parameters.QueryDeviceText.DeviceTextType = type;
        sl->Parameters.QueryDeviceText.LocaleId = locale;
    }, &info);
    if (status) *status = s;
    if (!NT_SUCCESS(s)) return {};
    // Copies the text out before the pool block, which now belongs to the caller, is freed.
    std::u16string text(reinterpret_cast<PWCHAR>(info));
    ExFreePool(reinterpret_cast<PVOID>(info));
    return text;
}

TEST(UsbPnp, IdentitiesAreThoseTheHubForms) {
    ExpectOk(RunMachine([] {
        PDEVICE_OBJECT pdo = Plug(MakeHandset());
        EXPECT_EQ(QueryId(pdo, BusQueryDeviceID), std::vector<std::u16string>{u"USB\\VID_1F5A&PID_62B3"});
        // The list runs from specific to general: the id with the revision comes first, then the
        // one without it.
        EXPECT_EQ(QueryId(pdo, BusQueryHardwareIDs),
                  (std::vector<std::u16string>{u"USB\\VID_1F5A&PID_62B3&REV_0100", u"USB\\VID_1F5A&PID_62B3"}));
        // The device descriptor has class 0 and the handset has several interfaces, so the ids
        // take the DevClass form and end with COMPOSITE. The single-interface device further down
        // gets the Class form and no such entry.
        EXPECT_EQ(QueryId(pdo, BusQueryCompatibleIDs),
                  (std::vector<std::u16string>{u"USB\\DevClass_00&SubClass_00&Prot_00", u"USB\\DevClass_00&SubClass_00",
                                               u"USB\\DevClass_00", u"USB\\COMPOSITE"}));
        EXPECT_EQ(QueryId(pdo, BusQueryInstanceID), std::vector<std::u16string>{u"354812040123456"});
        EXPECT_TRUE(QueryId(pdo, BusQueryContainerID).empty()) << "left as it came";

        // Without a serial number the instance id is the port number alone (the PnP manager adds
        // the parent's prefix).
        HandsetOptions noSerial;
        noSerial.serialNumber.clear();
        PDEVICE_OBJECT second = Plug(MakeHandset(noSerial));
        const auto inst = QueryId(second, BusQueryInstanceID);
        ASSERT_EQ(inst.size(), 1u);
        // Builds a one-character string, '2' for port 2, so the comparison holds only while the
        // port number is a single digit.
        EXPECT_EQ(inst[0], std::u16string(1, char16_t('0' + StateOf(second).portNumber)));

        // A single-interface device takes its compatible ids from the interface descriptor.
        auto single = std::make_shared<DeviceModel>();
        // Vendor, product and revision have leading zeros on purpose: the ids must pad each to
        // four hex digits, so 0x00EF appears as 00EF.
        single->SetDeviceDescriptor(DeviceDescriptor(0x0110, 0, 0, 0, 8, 0x0ABC, 0x00EF, 0x0203, 0, 0, 0, 1));
        single->AddConfiguration(ConfigurationBuilder(1, 0x80, 50)
                                     .Add(InterfaceDescriptor(0, 0, 0, 0xFF, 0x5A, 0x01))
                                     .Build());
        PDEVICE_OBJECT third = Plug(single);
        EXPECT_EQ(QueryId(third, BusQueryHardwareIDs),
                  (std::vector<std::u16string>{u"USB\\VID_0ABC&PID_00EF&REV_0203", u"USB\\VID_0ABC&PID_00EF"}));
        EXPECT_EQ(QueryId(third, BusQueryCompatibleIDs),
                  (std::vector<std::u16string>{u"USB\\Class_FF&SubClass_5A&Prot_01", u"USB\\Class_FF&SubClass_5A",
                                               u"USB\\Class_FF"}));
        for (PDEVICE_OBJECT p : {pdo, second, third}) Unplug(p);
    }));
}

TEST(UsbPnp, CapabilitiesTextsBusInformationAndTargetRelation) {
    ExpectOk(RunMachine([] {
        auto h = MakeHandset();
        // Gives system state S3 a chosen device state that has to come back in the capabilities
        // below.
        h->power.deviceState[PowerSystemSleeping3] = PowerDeviceD3;
        PDEVICE_OBJECT pdo = Plug(h);
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        // All ones is how a sender marks these two fields as unknown, so the port number found in
        // Address afterwards must have been written by the hub.
        caps.Address = caps.UINumber = 0xFFFFFFFF;
        EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_CAPABILITIES,
                      [&](PIO_STACK_LOCATION sl) { sl->Parameters.DeviceCapabilities.Capabilities = &caps; }),
                  STATUS_SUCCESS);
        EXPECT_TRUE(caps.Removable);
        EXPECT_TRUE(caps.UniqueID);
        EXPECT_TRUE(caps.DeviceD2);
        EXPECT_FALSE(caps.DeviceD1);
        EXPECT_EQ(caps.Address, StateOf(pdo).portNumber);
        EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
        EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
        EXPECT_EQ(caps.SystemWake, PowerSystemSleeping3) << "the configuration has remote wakeup";
        EXPECT_EQ(caps.DeviceWake, PowerDeviceD2);
        // Wake works from D2 but not from D3, in line with D2 being reported as the deepest wake
        // state.
        EXPECT_TRUE(caps.WakeFromD2);
        EXPECT_FALSE(caps.WakeFromD3);

        EXPECT_EQ(QueryText(pdo, DeviceTextDescription, 0x0409), u"ZOLK PN48 Handset");
        EXPECT_EQ(QueryText(pdo, DeviceTextDescription, 0x0411), u"ZOLK PN48 \u643A\u5E2F\u96FB\u8A71");
        // The handset has no strings for locale 0x0407, so the text of its first language is given
        // instead of an error.
        EXPECT_EQ(QueryText(pdo, DeviceTextDescription, 0x0407), u"ZOLK PN48 Handset") << "first language instead";
        // The port is padded to four digits. The literal supplies three zeros, so this too expects
        // a single-digit port.
        EXPECT_EQ(QueryText(pdo, DeviceTextLocationInformation, 0x0409),
                  u"Port_#000" + std::u16string(1, char16_t('0' + StateOf(pdo).portNumber)) + u".Hub_#0001");

        ULONG_PTR info = 0;
        EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_BUS_INFORMATION, nullptr, &info), STATUS_SUCCESS);
        auto* bus = reinterpret_cast<PPNP_BUS_INFORMATION>(info);
        const GUID usb = {0x9d7debbc, 0xc85d, 0x11d1, {0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a}};
        EXPECT_TRUE(IsEqualGUID(bus->BusTypeGuid, usb));
        EXPECT_EQ(bus->LegacyBusType, PNPBus);
        ExFreePool(bus);

        EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION sl) { sl->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                      &info),
                  STATUS_SUCCESS);
        auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(info);
        ASSERT_EQ(rel->Count, 1u);
        EXPECT_EQ(rel->Objects[0], pdo);
        // The relation list arrives with a reference held on each object. It is dropped before the
        // block is freed, since the pointer is stored in that block.
        ObDereferenceObject(rel->Objects[0]);
        ExFreePool(rel);
        // The child PDO answers for itself as a target but has no children to list, so the preset
        // status comes back unchanged.
        EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION sl) { sl->Parameters.QueryDeviceRelations.Type = BusRelations; }),
                  STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_INTERFACE), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Pnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_TRUE(StateOf(pdo).started);
        Unplug(pdo);
    }));
}

// The sender's Size bounds what the hub writes: a shorter record of version 1 gets the fields
// that lie within it and nothing beyond; a version the hub does not know is refused.
TEST(UsbPnp, CapabilitiesFillOnlyTheRecordTheSenderGave) {
    ExpectOk(RunMachine([] {
        PDEVICE_OBJECT pdo = Plug(MakeHandset());
        struct Case {
            USHORT size, version;
            NTSTATUS status;
        };
        // The 32-byte record ends in the middle of the DeviceState array. The last two cases must
        // be refused: an unknown version, and a record holding nothing but Size and Version.
        for (const Case& c : {Case{32, 1, STATUS_SUCCESS}, Case{sizeof(DEVICE_CAPABILITIES), 1, STATUS_SUCCESS},
                              Case{32, 2, STATUS_UNSUCCESSFUL}, Case{4, 1, STATUS_UNSUCCESSFUL}}) {
            SCOPED_TRACE(std::to_string(c.size) + " bytes, version " + std::to_string(c.version));
            // The 16 extra bytes lie beyond even a full-sized record, so an overrun is caught in
            // that case as well.
            unsigned char block[sizeof(DEVICE_CAPABILITIES) + 16];
            std::memset(block, 0xA5, sizeof block);
            DEVICE_CAPABILITIES head{};
            head.Size = c.size;
            head.Version = c.version;
            // Copies just Size and Version, two 16-bit words, so the rest of the block keeps its
            // 0xA5 pattern for the check below.
            std::memcpy(block, &head, 4);
            EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_CAPABILITIES,
                          [&](PIO_STACK_LOCATION sl) {
                              sl->Parameters.DeviceCapabilities.Capabilities = reinterpret_cast<PDEVICE_CAPABILITIES>(block);
                          }),
                      c.status);
            // The byte array need not be aligned for the structure, so the answer is copied into a
            // real one before its fields are read.
            DEVICE_CAPABILITIES got{};
            std::memcpy(&got, block, sizeof got);
            EXPECT_EQ(got.Size, c.size) << "the sender's words stay";
            EXPECT_EQ(got.Version, c.version);
            if (c.status == STATUS_SUCCESS) {
                // Both fields lie within the first 32 bytes, so the shortened record must contain
                // them too.
                EXPECT_EQ(got.Address, StateOf(pdo).portNumber);
                EXPECT_EQ(got.DeviceState[PowerSystemWorking], PowerDeviceD0);
            }
            // The scan begins where writing had to stop: at byte 32 for the short record, at the
            // guard bytes for the full one, and at byte 4 after a refusal, when nothing beyond the
            // sender's two words may have changed.
            for (size_t i = std::max<size_t>(c.status == STATUS_SUCCESS ? c.size : 4, 4); i < sizeof block; ++i)
                ASSERT_EQ(block[i], 0xA5) << "byte " << i << " lies beyond the record";
        }
        Unplug(pdo);
    }));
}

// Each single-function view is a device of its own: its product ID and its function's
// interfaces, numbered from 0.
TEST(UsbPnp, HandsetViewsPresentOneFunctionEach) {
    struct Case {
        const char* model;
        const char* hardwareId;
        std::vector<std::pair<uint8_t, uint8_t>> interfaces;   // number, class of setting 0
    };
    // The OBEX view's data interface has number 1 here, although the full handset numbers it 3:
    // each view counts its own interfaces from 0.
    const Case cases[] = {
        {"handset-modem", "USB\\VID_1F5A&PID_62B4&REV_0100", {{0, 0x02}, {1, 0x0A}}},
        {"handset-obex", "USB\\VID_1F5A&PID_62B5&REV_0100", {{0, 0x02}, {1, 0x0A}}},
        {"handset-diagnostic", "USB\\VID_1F5A&PID_62B6&REV_0100", {{0, 0x02}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // The result is optional: a name that is no known view gives no options, as the last
        // checks of this test show.
        auto options = HandsetViewOptions(c.model);
        ASSERT_TRUE(options.has_value());
        auto handset = MakeHandset(*options);
        const auto& config = handset->configurations().at(0);
        std::vector<std::pair<uint8_t, uint8_t>> seen;
        // Steps from descriptor to descriptor by the length byte and stops at a length of 0, which
        // would otherwise loop forever. Only setting 0 is collected, so an interface with
        // alternate settings is listed once.
        for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at])
            if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[at + 3] == 0)
                seen.emplace_back(config[at + 2], config[at + 5]);
        EXPECT_EQ(seen, c.interfaces);
        ExpectOk(RunMachine([&] {
            PDEVICE_OBJECT pdo = Plug(handset);
            std::vector<std::u16string> ids = QueryId(pdo, BusQueryHardwareIDs);
            ASSERT_FALSE(ids.empty());
            // The expected id is plain ASCII, so widening it character by character gives the
            // UTF-16 text.
            EXPECT_EQ(ids[0], std::u16string(c.hardwareId, c.hardwareId + std::string(c.hardwareId).size()));
            Unplug(pdo);
        }));
    }
    // From here the name suffixes are tested on their own, without a machine.
    auto mcpc = HandsetViewOptions("handset-modem-mcpc-high-speed");
    ASSERT_TRUE(mcpc.has_value());
    EXPECT_EQ(mcpc->modemSubClass, 0x88);
    EXPECT_EQ(mcpc->speed, Speed::High);
    EXPECT_FALSE(mcpc->serialNumber.empty());
    auto unnamed = HandsetViewOptions("handset-modem-high-speed-no-serial");
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_TRUE(unnamed->serialNumber.empty());
    // Suffix order matters: mcpc comes before the others, so the same words in another order are
    // refused. The next two checks show that mcpc does not apply to the OBEX view and that a mere
    // prefix match is not enough.
    EXPECT_FALSE(HandsetViewOptions("handset-modem-no-serial-mcpc").has_value());
    EXPECT_FALSE(HandsetViewOptions("handset-obex-mcpc").has_value());
    EXPECT_FALSE(HandsetViewOptions("handset-modems").has_value());
}

TEST(UsbPnp, RemovalDeletesThePdoOnlyOnceTheDeviceHasLeft) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // Disabled while present: the PDO stays and can start again.
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        // The device is still on its port, so this removal must not delete the PDO, unlike the
        // same IRP after the unplug.
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        auto devices = sim::io::Devices();
        EXPECT_NE(std::find(devices.begin(), devices.end(), c.pdo), devices.end());
        // Unplugged: surprise removal, then removal deletes it.
        Unplug(c.pdo);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        // The list is fetched again because the earlier one shows the state before the removal.
        devices = sim::io::Devices();
        EXPECT_EQ(std::find(devices.begin(), devices.end(), c.pdo), devices.end());
        // The PDO has been deleted by now; the pointer serves only to ask about it, and the answer
        // must be false.
        EXPECT_FALSE(IsConnected(c.pdo));
    }));
}

TEST(UsbPnp, CyclePortIsASurpriseRemovalThenReEnumeration) {
    ExpectOk(RunMachine([] {
        std::vector<PDEVICE_OBJECT> arrived, departed;
        // Both hooks hold references to local vectors, so they are cleared at the end of the body,
        // before the vectors go.
        SetBusHooks({[&](PDEVICE_OBJECT p) { arrived.push_back(p); }, [&](PDEVICE_OBJECT p) { departed.push_back(p); }});
        Configured c = PlugAndConfigure();
        ASSERT_EQ(arrived.size(), 1u);
        ULONG bits = 0;
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
        // The departure has been reported by the time the cycle request returns, while the new
        // arrival comes later. That gap is what the next checks look at.
        ASSERT_EQ(departed.size(), 1u);
        EXPECT_EQ(departed[0], c.pdo);
        EXPECT_EQ(StateOf(c.pdo).cycles, 1u);
        EXPECT_EQ(c.handset->configurationValue(), 1) << "the device keeps its state until re-enumerated";
        auto u = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 1, 0, nullptr, 0);
        // The device is still attached, but its old PDO takes no more transfers once the port has
        // been cycled.
        EXPECT_EQ(SubmitUrb(c.pdo, &u), STATUS_DEVICE_NOT_CONNECTED);
        // Gives the hub virtual time to enumerate the device again; the second arrival is expected
        // within it.
        Sleep(150);
        ASSERT_EQ(arrived.size(), 2u);
        PDEVICE_OBJECT fresh = arrived[1];
        EXPECT_NE(fresh, c.pdo);
        EXPECT_EQ(ModelOf(fresh), c.handset);
        EXPECT_EQ(PdoOf(*c.handset), fresh);
        EXPECT_EQ(c.handset->configurationValue(), 0) << "reset by the re-enumeration";
        EXPECT_EQ(QueryId(fresh, BusQueryInstanceID), std::vector<std::u16string>{u"354812040123456"});
        EXPECT_EQ(StateOf(fresh).portNumber, StateOf(c.pdo).portNumber) << "the cycled port";
        // A new selection is needed because the re-enumeration left the device unconfigured and
        // the earlier URB was answered for the old PDO.
        Selection s = BuildSelection(*c.handset);
        EXPECT_EQ(SubmitUrb(fresh, s.urb()), STATUS_SUCCESS);
        // The old PDO goes with its removal; the new one is independent.
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        // Removing the old PDO must not touch the new one, although both stand for the same
        // handset on the same port.
        EXPECT_TRUE(IsConnected(fresh));
        Unplug(fresh);
        SetBusHooks({});
    }));
}

// An internal IOCTL with the arguments a forwarding driver passes on.
struct Internal {
    // There is no argument3: in the stack location its place is taken by IoControlCode, which
    // SendInternal always sets.
    PVOID argument1 = nullptr, argument2 = nullptr, argument4 = nullptr;
    // Set only for buffered requests. When it is null, outputLength is ignored.
    PVOID systemBuffer = nullptr;
    ULONG outputLength = 0;
    // Filled in by SendInternal from the completed IRP; it is a result, not an input.
    ULONG_PTR information = 0;
};

NTSTATUS SendInternal(PDEVICE_OBJECT pdo, ULONG code, Internal& in) {
    Request r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    r.irp->AssociatedIrp.SystemBuffer = in.systemBuffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Argument1 shares its place with OutputBufferLength: a buffered request sets the length.
    next->Parameters.Others.Argument1 = in.argument1;
    next->Parameters.Others.Argument2 = in.argument2;
    next->Parameters.Others.Argument4 = in.argument4;
    // Must come after Argument1 has been stored. The two overlap, so in the opposite order the
    // null argument of a buffered request would wipe out the length.
    if (in.systemBuffer != nullptr) next->Parameters.DeviceIoControl.OutputBufferLength = in.outputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(r.irp, RequestDone, &r, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, r.irp);
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    // Taken before the IRP is freed, since the caller has no other way to reach it.
    in.information = r.irp->IoStatus.Information;
    IoFreeIrp(r.irp);
    return r.status;
}

TEST(UsbPnp, HubAnswersTheIoctlsDriversForward) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        const unsigned port = StateOf(c.pdo).portNumber;

        ULONG count = 0;
        // Aggregate initialisation fills argument1 first, so a lone pointer in braces is the place
        // where the hub writes its answer.
        Internal hubCount{&count};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_HUB_COUNT, hubCount), STATUS_SUCCESS);
        EXPECT_EQ(count, 1u) << "the root hub counts itself";

        PDEVICE_OBJECT root = nullptr, top = nullptr;
        Internal roothub{&root, &top};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, roothub), STATUS_SUCCESS);
        ASSERT_NE(root, nullptr);
        EXPECT_NE(root, c.pdo);
        // With nothing attached above the root hub's PDO, the top of its stack is the PDO itself.
        EXPECT_EQ(top, root);

        PDEVICE_OBJECT parent = nullptr;
        ULONG portNumber = 0;
        Internal parentInfo{&parent, &portNumber};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, parentInfo), STATUS_SUCCESS);
        EXPECT_EQ(parent, root);
        EXPECT_EQ(portNumber, port);

        USB_BUS_NOTIFICATION bus{};
        Internal busInfo{&bus};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_BUS_INFO, busInfo), STATUS_SUCCESS);
        EXPECT_EQ(bus.NotificationType, AcquireBusInfo);
        EXPECT_EQ(bus.TotalBandwidth, 12000000u) << "a full-speed bus";
        // 16 bytes of 8 bits, 1000 frames a second, polled every 16th frame: 8000 bits per second.
        EXPECT_EQ(bus.ConsumedBandwidth, 16u * 8 * 1000 / 16) << "the 16-byte notification pipe every 16 frames";

        // The controller's name: the length first, then the name in a buffer that holds it.
        USB_HUB_NAME small{};
        // For this request the second argument is a byte count carried in a pointer-sized value,
        // not an address.
        Internal sizing{&small, reinterpret_cast<PVOID>(ULONG_PTR(sizeof small))};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, sizing), STATUS_SUCCESS);
        // The needed size is the 4-byte length field, the name and its terminating character. A
        // buffer too small for the name still gets this number, and the request succeeds.
        EXPECT_EQ(small.ActualLength, sizeof(ULONG) + bus.ControllerNameLength + sizeof(WCHAR));
        // A vector of ULONGs keeps the structure aligned, and the extra element covers the
        // remainder: 46 bytes would need 12 elements, or 48 bytes.
        std::vector<ULONG> room(small.ActualLength / sizeof(ULONG) + 1);
        auto* name = reinterpret_cast<PUSB_HUB_NAME>(room.data());
        Internal full{name, reinterpret_cast<PVOID>(ULONG_PTR(small.ActualLength))};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, full), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name->HubName).size() * sizeof(WCHAR), bus.ControllerNameLength);
        Internal none{nullptr, reinterpret_cast<PVOID>(ULONG_PTR(0))};
        // With no buffer at all there is nowhere to put the size, so the request fails instead of
        // reporting it.
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, none), STATUS_BUFFER_TOO_SMALL);

        // A device that is not a hub has an empty hub name.
        std::vector<ULONG> hubRoom(8, 0xFFFFFFFF);
        Internal hubName;
        hubName.systemBuffer = hubRoom.data();
        hubName.outputLength = ULONG(hubRoom.size() * sizeof(ULONG));
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_HUB_NAME, hubName), STATUS_SUCCESS);
        auto* hub = reinterpret_cast<PUSB_HUB_NAME>(hubRoom.data());
        EXPECT_EQ(hub->ActualLength, sizeof(USB_HUB_NAME));
        EXPECT_EQ(hub->HubName[0], 0);
        EXPECT_EQ(hubName.information, sizeof(USB_HUB_NAME));

        GUID guid{}, again{};
        // Asks twice to show that the GUID is nonzero and stays the same from one query to the
        // next.
        Internal busGuid{&guid}, busGuidAgain{&again};
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, busGuid), STATUS_SUCCESS);
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, busGuidAgain), STATUS_SUCCESS);
        EXPECT_FALSE(IsEqualGUID(guid, GUID{}));
        EXPECT_TRUE(IsEqualGUID(guid, again));

        Internal enable;
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_ENABLE_PORT, enable), STATUS_SUCCESS);
        Internal noArgument;
        // These requests answer through argument1, so a null there has to be refused and not
        // written through.
        for (ULONG code : {IOCTL_INTERNAL_USB_GET_HUB_COUNT, IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO,
                           IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, IOCTL_INTERNAL_USB_GET_BUS_INFO,
                           IOCTL_INTERNAL_USB_GET_BUSGUID_INFO})
            EXPECT_EQ(SendInternal(c.pdo, code, noArgument), STATUS_INVALID_PARAMETER) << std::hex << code;
        Unplug(c.pdo);
        EXPECT_EQ(SendInternal(c.pdo, IOCTL_INTERNAL_USB_ENABLE_PORT, enable), STATUS_NO_SUCH_DEVICE);
    }));
}

// A device plugged again takes the port it had; a named port must be free; ports are reused.
TEST(UsbPnp, PortsAreKeptByTheirDeviceAndReused) {
    ExpectOk(RunMachine([] {
        auto first = MakeHandset();
        PDEVICE_OBJECT a = Plug(first);
        PDEVICE_OBJECT b = Plug(MakeHandset());
        // The numbers are kept because the PDO `a` is unplugged before they are compared.
        const unsigned portA = StateOf(a).portNumber, portB = StateOf(b).portNumber;
        EXPECT_NE(portA, portB);
        Unplug(a);
        PDEVICE_OBJECT again = Plug(first);
        EXPECT_EQ(StateOf(again).portNumber, portA);
        // The other handset still occupies portB. Asking for a taken port by number throws instead
        // of falling back to a free one.
        EXPECT_THROW(Plug(MakeHandset(), portB), std::invalid_argument);
        Unplug(again);
        // A port named by the caller overrides the one the device had before, and this frees portA
        // for the next arrival.
        PDEVICE_OBJECT elsewhere = Plug(first, 7);
        EXPECT_EQ(StateOf(elsewhere).portNumber, 7u);
        PDEVICE_OBJECT fresh = Plug(MakeHandset());
        EXPECT_EQ(StateOf(fresh).portNumber, portA) << "the lowest free port";
        // `a` and `again` were unplugged above, so just the three PDOs still connected are left.
        for (PDEVICE_OBJECT p : {b, elsewhere, fresh}) Unplug(p);
    }));
}

}  // namespace
