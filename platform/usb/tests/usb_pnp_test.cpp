// PnP IRPs of the hub PDO (identities, capabilities, texts, bus information, relations, removal)
// and the port operations that make devices come and go: unplug and cycle.
#include "usb_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/io_sim.h"
#include "usb/descriptor_bytes.h"

namespace {

using namespace usbtest;

// Sends a PnP IRP as the PnP manager does (status preset to STATUS_NOT_SUPPORTED).
NTSTATUS Pnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr,
             ULONG_PTR* information = nullptr) {
    Request r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    r.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (fill) fill(next);
    r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    r.irp->IoStatus.Information = 0;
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
    if (!NT_SUCCESS(s) || !info) return out;
    auto* p = reinterpret_cast<PWCHAR>(info);
    while (*p) {
        out.emplace_back(p);
        p += out.back().size() + 1;
        if (type == BusQueryDeviceID || type == BusQueryInstanceID) break;
    }
    ExFreePool(reinterpret_cast<PVOID>(info));
    return out;
}

std::u16string QueryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type, LCID locale, NTSTATUS* status = nullptr) {
    ULONG_PTR info = 0;
    NTSTATUS s = Pnp(pdo, IRP_MN_QUERY_DEVICE_TEXT, [&](PIO_STACK_LOCATION sl) {
        sl->Parameters.QueryDeviceText.DeviceTextType = type;
        sl->Parameters.QueryDeviceText.LocaleId = locale;
    }, &info);
    if (status) *status = s;
    if (!NT_SUCCESS(s)) return {};
    std::u16string text(reinterpret_cast<PWCHAR>(info));
    ExFreePool(reinterpret_cast<PVOID>(info));
    return text;
}

TEST(UsbPnp, IdentitiesAreThoseTheHubForms) {
    ExpectOk(RunMachine([] {
        PDEVICE_OBJECT pdo = Plug(MakeHandset());
        EXPECT_EQ(QueryId(pdo, BusQueryDeviceID), std::vector<std::u16string>{u"USB\\VID_1F5A&PID_62B3"});
        EXPECT_EQ(QueryId(pdo, BusQueryHardwareIDs),
                  (std::vector<std::u16string>{u"USB\\VID_1F5A&PID_62B3&REV_0100", u"USB\\VID_1F5A&PID_62B3"}));
        EXPECT_EQ(QueryId(pdo, BusQueryCompatibleIDs),
                  (std::vector<std::u16string>{u"USB\\DevClass_00&SubClass_00&Prot_00", u"USB\\DevClass_00&SubClass_00",
                                               u"USB\\DevClass_00", u"USB\\COMPOSITE"}));
        EXPECT_EQ(QueryId(pdo, BusQueryInstanceID), std::vector<std::u16string>{u"354812040123456"});
        EXPECT_TRUE(QueryId(pdo, BusQueryContainerID).empty()) << "left as it came";

        // Without a serial number the instance id is made up from the port.
        HandsetOptions noSerial;
        noSerial.serialNumber.clear();
        PDEVICE_OBJECT second = Plug(MakeHandset(noSerial));
        const auto inst = QueryId(second, BusQueryInstanceID);
        ASSERT_EQ(inst.size(), 1u);
        EXPECT_EQ(inst[0], u"5&2a3b4c5d&0&" + std::u16string(1, char16_t('0' + StateOf(second).portNumber)));

        // A single-interface device takes its compatible ids from the interface descriptor.
        auto single = std::make_shared<DeviceModel>();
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
        h->power.deviceState[PowerSystemSleeping3] = PowerDeviceD3;
        PDEVICE_OBJECT pdo = Plug(h);
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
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
        EXPECT_TRUE(caps.WakeFromD2);
        EXPECT_FALSE(caps.WakeFromD3);

        EXPECT_EQ(QueryText(pdo, DeviceTextDescription, 0x0409), u"ZOLK PN48 Handset");
        EXPECT_EQ(QueryText(pdo, DeviceTextDescription, 0x0411), u"ZOLK PN48 \u643A\u5E2F\u96FB\u8A71");
        EXPECT_EQ(QueryText(pdo, DeviceTextDescription, 0x0407), u"ZOLK PN48 Handset") << "first language instead";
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
        ObDereferenceObject(rel->Objects[0]);
        ExFreePool(rel);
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
        for (const Case& c : {Case{32, 1, STATUS_SUCCESS}, Case{sizeof(DEVICE_CAPABILITIES), 1, STATUS_SUCCESS},
                              Case{32, 2, STATUS_UNSUCCESSFUL}, Case{4, 1, STATUS_UNSUCCESSFUL}}) {
            SCOPED_TRACE(std::to_string(c.size) + " bytes, version " + std::to_string(c.version));
            unsigned char block[sizeof(DEVICE_CAPABILITIES) + 16];
            std::memset(block, 0xA5, sizeof block);
            DEVICE_CAPABILITIES head{};
            head.Size = c.size;
            head.Version = c.version;
            std::memcpy(block, &head, 4);
            EXPECT_EQ(Pnp(pdo, IRP_MN_QUERY_CAPABILITIES,
                          [&](PIO_STACK_LOCATION sl) {
                              sl->Parameters.DeviceCapabilities.Capabilities = reinterpret_cast<PDEVICE_CAPABILITIES>(block);
                          }),
                      c.status);
            DEVICE_CAPABILITIES got{};
            std::memcpy(&got, block, sizeof got);
            EXPECT_EQ(got.Size, c.size) << "the sender's words stay";
            EXPECT_EQ(got.Version, c.version);
            if (c.status == STATUS_SUCCESS) {
                EXPECT_EQ(got.Address, StateOf(pdo).portNumber);
                EXPECT_EQ(got.DeviceState[PowerSystemWorking], PowerDeviceD0);
            }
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
    const Case cases[] = {
        {"handset-modem", "USB\\VID_1F5A&PID_62B4&REV_0100", {{0, 0x02}, {1, 0x0A}}},
        {"handset-obex", "USB\\VID_1F5A&PID_62B5&REV_0100", {{0, 0x02}, {1, 0x0A}}},
        {"handset-diagnostic", "USB\\VID_1F5A&PID_62B6&REV_0100", {{0, 0x02}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        auto options = HandsetViewOptions(c.model);
        ASSERT_TRUE(options.has_value());
        auto handset = MakeHandset(*options);
        const auto& config = handset->configurations().at(0);
        std::vector<std::pair<uint8_t, uint8_t>> seen;
        for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at])
            if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[at + 3] == 0)
                seen.emplace_back(config[at + 2], config[at + 5]);
        EXPECT_EQ(seen, c.interfaces);
        ExpectOk(RunMachine([&] {
            PDEVICE_OBJECT pdo = Plug(handset);
            std::vector<std::u16string> ids = QueryId(pdo, BusQueryHardwareIDs);
            ASSERT_FALSE(ids.empty());
            EXPECT_EQ(ids[0], std::u16string(c.hardwareId, c.hardwareId + std::string(c.hardwareId).size()));
            Unplug(pdo);
        }));
    }
    auto mcpc = HandsetViewOptions("handset-modem-mcpc-high-speed");
    ASSERT_TRUE(mcpc.has_value());
    EXPECT_EQ(mcpc->modemSubClass, 0x88);
    EXPECT_EQ(mcpc->speed, Speed::High);
    EXPECT_FALSE(HandsetViewOptions("handset-obex-mcpc").has_value());
    EXPECT_FALSE(HandsetViewOptions("handset-modems").has_value());
}

TEST(UsbPnp, RemovalDeletesThePdoOnlyOnceTheDeviceHasLeft) {
    ExpectOk(RunMachine([] {
        Configured c = PlugAndConfigure();
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // Disabled while present: the PDO stays and can start again.
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        auto devices = sim::io::Devices();
        EXPECT_NE(std::find(devices.begin(), devices.end(), c.pdo), devices.end());
        // Unplugged: surprise removal, then removal deletes it.
        Unplug(c.pdo);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        devices = sim::io::Devices();
        EXPECT_EQ(std::find(devices.begin(), devices.end(), c.pdo), devices.end());
        EXPECT_FALSE(IsConnected(c.pdo));
    }));
}

TEST(UsbPnp, CyclePortIsASurpriseRemovalThenReEnumeration) {
    ExpectOk(RunMachine([] {
        std::vector<PDEVICE_OBJECT> arrived, departed;
        SetBusHooks({[&](PDEVICE_OBJECT p) { arrived.push_back(p); }, [&](PDEVICE_OBJECT p) { departed.push_back(p); }});
        Configured c = PlugAndConfigure();
        ASSERT_EQ(arrived.size(), 1u);
        ULONG bits = 0;
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
        EXPECT_EQ(Call(c.pdo, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(departed.size(), 1u);
        EXPECT_EQ(departed[0], c.pdo);
        EXPECT_EQ(StateOf(c.pdo).cycles, 1u);
        EXPECT_EQ(c.handset->configurationValue(), 1) << "the device keeps its state until re-enumerated";
        auto u = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, 0, 0x22, 1, 0, nullptr, 0);
        EXPECT_EQ(SubmitUrb(c.pdo, &u), STATUS_DEVICE_NOT_CONNECTED);
        Sleep(150);
        ASSERT_EQ(arrived.size(), 2u);
        PDEVICE_OBJECT fresh = arrived[1];
        EXPECT_NE(fresh, c.pdo);
        EXPECT_EQ(ModelOf(fresh), c.handset);
        EXPECT_EQ(PdoOf(*c.handset), fresh);
        EXPECT_EQ(c.handset->configurationValue(), 0) << "reset by the re-enumeration";
        EXPECT_EQ(QueryId(fresh, BusQueryInstanceID), std::vector<std::u16string>{u"354812040123456"});
        Selection s = BuildSelection(*c.handset);
        EXPECT_EQ(SubmitUrb(fresh, s.urb()), STATUS_SUCCESS);
        // The old PDO goes with its removal; the new one is independent.
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        EXPECT_EQ(Pnp(c.pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_TRUE(IsConnected(fresh));
        Unplug(fresh);
        SetBusHooks({});
    }));
}

}  // namespace
