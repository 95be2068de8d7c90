// Selection of configurations and alternate settings, unconfigure, and the start-time choice.
#include "framework/binding/binding.h"
#include "framework/config/config_choice.h"
#include "framework/config/config_select.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace cfgtest;

// A test binding table stands in for the drivers' tables: its class driver's Create records
// the configuration it was offered, selects it when asked (as a real class driver does) and
// answers from a table.
std::vector<ULONG> g_tried;
// Answers by configuration index; an index without an entry gets STATUS_UNSUCCESSFUL.
std::map<ULONG, NTSTATUS> g_bindResult;
// When set, RecordingCreate really selects the configuration before answering. The test that sets
// it clears it again, since the flag outlives the test.
bool g_walkSelects = false;

NTSTATUS RecordingCreate(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    PVESKUSB_CONFIGURATION configuration = Setting->Interface->Configuration;
    // Recorded before anything can fail, so refused configurations appear in g_tried too.
    g_tried.push_back(configuration->Index);
    if (g_walkSelects) {
        NTSTATUS status = VESKUSB_SelectConfiguration(DeviceObject, configuration->Descriptor);
        if (!NT_SUCCESS(status)) return status;
    }
    *Context = nullptr;
    auto it = g_bindResult.find(configuration->Index);
    return it != g_bindResult.end() ? it->second : STATUS_UNSUCCESSFUL;
}

// With every setting accepted, the choice of configuration depends on Create's answers alone.
NTSTATUS AcceptEverySetting(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING) { return STATUS_SUCCESS; }

const VESKUSB_CLASS_DRIVER kRecordingClass = {VESKUSB_CLASS_DRIVER_SIGNATURE, 0, -1, -1, nullptr, RecordingCreate};
// The empty second entry closes the table; the descriptor passes just the pointer, without a
// count.
const VESKUSB_BINDING kBindings[] = {{&kRecordingClass, nullptr, AcceptEverySetting}, {}};

// SelectConfiguration stays null, so VESKUSB_ConfigureDevice makes its own choice over the binding
// table rather than calling a hook. The caller must keep the returned object alive while the
// extension points at it.
VESKUSB_DRIVER_DESCRIPTOR BindingDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR descriptor = {};
    descriptor.Bindings = kBindings;
    return descriptor;
}

// Select requests have variable length: a header, then for each interface an entry header and its
// pipes. The offsets stop before the trailing Interface and Pipes members, which sizeof would
// count once, so the sizes add up exactly. Two interfaces with one pipe between them take
// kSelectHeader + 2 * kEntryHeader + kPipe.
constexpr ULONG kSelectHeader = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
constexpr ULONG kEntryHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG kPipe = sizeof(USBD_PIPE_INFORMATION);

// Interface 0 has an interrupt endpoint. Interface 1 offers three alternates: 0 without endpoints,
// 1 with bulk 0x82 and 0x02, 2 with isochronous 0x83. Selecting the configuration therefore opens
// no pipe on interface 1 until another alternate is chosen.
Bytes CdcLike(uint8_t value = 1) {
    return Config(2, {Iface(0, 0, 1, 2, 2, 1), {5, 0x24, 0x00, 0x10, 0x01}, Ep(0x81, 3, 8), Iface(1, 0, 0, 10),
                      Iface(1, 1, 2, 10), Ep(0x82, 2), Ep(0x02, 2), Iface(1, 2, 1, 10), Ep(0x83, 1)},
                  value);
}

// Leaves the tree in the extension, where RunMachine finds and frees it. The ASSERT ends just this
// helper, not the calling test.
void BuildTree(Machine& m) {
    NTSTATUS status = 0;
    m.extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m.device, m.extension, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
}

const USBD_INTERFACE_INFORMATION* Entry(const Bytes& urb, ULONG offset) {
    return reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(urb.data() + offset);
}

TEST(ConfigSelect, SelectConfigurationSendsEverySettingZeroAndKeepsTheAnswer) {
    FakeUsb usb;
    usb.device = DeviceDescriptor(2);
    usb.configurations = {CdcLike(1), Config(1, {Iface(0, 0, 1), Ep(0x81, 2)}, 2)};
    RunMachine(usb, [](Machine& m) {
        BuildTree(m);
        PVESKUSB_CONFIGURATION c1 = VESKUSB_FindConfiguration(m.device, 1);
        ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, c1->Descriptor), STATUS_SUCCESS);
        ASSERT_EQ(m.usb->selectConfigurations.size(), 1u);
        const Bytes& urb = m.usb->selectConfigurations[0];
        ASSERT_EQ(urb.size(), kSelectHeader + 2 * kEntryHeader + kPipe);
        const auto* e0 = Entry(urb, kSelectHeader);
        EXPECT_EQ(e0->Length, kEntryHeader + kPipe);
        EXPECT_EQ(e0->InterfaceNumber, 0);
        EXPECT_EQ(e0->AlternateSetting, 0);
        EXPECT_EQ(e0->NumberOfPipes, 1u);
        EXPECT_EQ(e0->Pipes[0].MaximumTransferSize, 4096u);
        EXPECT_EQ(e0->Pipes[0].PipeFlags, 0u);
        // Entries lie back to back, so the Length of one locates the next.
        const auto* e1 = Entry(urb, kSelectHeader + e0->Length);
        EXPECT_EQ(e1->Length, kEntryHeader);
        EXPECT_EQ(e1->InterfaceNumber, 1);
        EXPECT_EQ(e1->NumberOfPipes, 0u);

        EXPECT_EQ(m.extension->UsbConfigurationHandle, static_cast<PVOID>(m.usb->confRecord));
        EXPECT_EQ(m.extension->ConfigurationTree->SelectedConfiguration, c1);
        // A null configuration means the selected one, so this lookup depends on the selection
        // above.
        PVESKUSB_INTERFACE i0 = VESKUSB_FindInterface(m.device, nullptr, 0);
        ASSERT_NE(i0, nullptr);
        ASSERT_EQ(i0->CurrentSetting, i0->Settings);
        ASSERT_NE(i0->CurrentSetting->InterfaceInformation, nullptr);
        EXPECT_EQ(i0->CurrentSetting->InterfaceInformation->Class, 2);
        // The fake's handles are 0x1000 plus the endpoint address: 0x81 gives 0x1081. Seeing it
        // here shows that the stack's answer reached the pipe record.
        EXPECT_EQ(i0->Settings->Pipes->PipeInformation->PipeHandle, (PVOID)(uintptr_t)0x1081);
        EXPECT_EQ(i0->Settings->Pipes->PipeInformation->PipeType, UsbdPipeTypeInterrupt);

        // Again the same configuration: nothing is sent.
        ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, c1->Descriptor), STATUS_SUCCESS);
        EXPECT_EQ(m.usb->selectConfigurations.size(), 1u);
        // Another configuration while configured: it is selected.
        PVESKUSB_CONFIGURATION c2 = VESKUSB_FindConfiguration(m.device, 2);
        ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, c2->Descriptor), STATUS_SUCCESS);
        EXPECT_EQ(m.usb->selectedValues, (std::vector<uint8_t>{1, 2}));
        EXPECT_EQ(m.extension->ConfigurationTree->SelectedConfiguration, c2);
        // Unknown configuration value.
        Bytes other = Config(0, {}, 9);
        EXPECT_EQ(VESKUSB_SelectConfiguration(m.device, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(other.data())),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.usb->selectConfigurations.size(), 2u);
    });
}

TEST(ConfigSelect, FailedSelectionsLeaveTheDeviceUnconfigured) {
    struct Case {
        NTSTATUS irp;
        USBD_STATUS usbd;
        NTSTATUS expected;
    };
    // A successful IRP with a failing USBD status becomes STATUS_UNSUCCESSFUL, while a failing IRP
    // status is passed on and takes precedence over the USBD status.
    for (const Case& c : std::vector<Case>{{STATUS_SUCCESS, USBD_STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL},
                                           {STATUS_DEVICE_DATA_ERROR, USBD_STATUS_STALL_PID, STATUS_DEVICE_DATA_ERROR}}) {
        FakeUsb usb;
        usb.configurations = {CdcLike()};
        usb.selectStatus = c.irp;
        usb.selectUsbd = c.usbd;
        RunMachine(usb, [&](Machine& m) {
            BuildTree(m);
            EXPECT_EQ(VESKUSB_SelectConfiguration(m.device, VESKUSB_FindConfiguration(m.device, 1)->Descriptor),
                      c.expected);
            // Both the handle and the tree's selected configuration must be clear; either one left
            // behind would describe a configuration the device is not in.
            EXPECT_EQ(m.extension->UsbConfigurationHandle, nullptr);
            EXPECT_EQ(m.extension->ConfigurationTree->SelectedConfiguration, nullptr);
        });
    }
}

TEST(ConfigSelect, EnableCR3329AsksBulkAndIsochronousPipesForEverything) {
    FakeUsb usb;
    usb.configurations = {CdcLike()};
    RunMachine(usb, [](Machine& m) {
        m.extension->EnableCR3329 = 1;
        BuildTree(m);
        PVESKUSB_INTERFACE i1 = VESKUSB_FindInterface(m.device, VESKUSB_FindConfiguration(m.device, 1), 1);
        std::vector<Bytes> entries(3);
        struct Want {
            ULONG alternate;
            std::vector<ULONG> sizes;
        };
        for (const Want& w : std::vector<Want>{{1, {0xFFFFFFFF, 0xFFFFFFFF}}, {2, {0xFFFFFFFF}}}) {
            PVESKUSB_SETTING s = VESKUSB_FindSetting(m.device, i1, w.alternate);
            // The 0xEE fill makes unwritten fields visible: PipeFlags reads 0 only if the fill
            // routine writes it.
            Bytes entry(VESKUSB_InterfaceInformationSize(s), 0xEE);
            auto e = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry.data());
            VESKUSB_FillInterfaceInformation(e, s);
            EXPECT_EQ(e->Length, entry.size());
            EXPECT_EQ(e->AlternateSetting, w.alternate);
            for (ULONG i = 0; i < w.sizes.size(); ++i) {
                EXPECT_EQ(e->Pipes[i].MaximumTransferSize, w.sizes[i]);
                EXPECT_EQ(e->Pipes[i].PipeFlags, 0u);
            }
            EXPECT_EQ(s->Pipes->MaximumTransferSize, 0xFFFFFFFFu);   // the record keeps it
        }
        // Interface 0's interrupt pipe is the counterexample: with the same switch set it keeps
        // 4096.
        PVESKUSB_SETTING interrupt = VESKUSB_FindConfiguration(m.device, 1)->Interfaces->Settings;
        Bytes entry(VESKUSB_InterfaceInformationSize(interrupt), 0);
        VESKUSB_FillInterfaceInformation(reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry.data()), interrupt);
        EXPECT_EQ(interrupt->Pipes->MaximumTransferSize, 4096u);

        // A setting that is not linked to a device is left alone.
        VESKUSB_SETTING loose = {};
        // A write into the buffer would disturb the 0xEE pattern compared below.
        Bytes untouched(kEntryHeader, 0xEE);
        VESKUSB_FillInterfaceInformation(reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(untouched.data()), &loose);
        EXPECT_EQ(untouched, Bytes(kEntryHeader, 0xEE));
    });
}

TEST(ConfigSelect, SelectAlternateSetting) {
    FakeUsb usb;
    usb.configurations = {CdcLike()};
    RunMachine(usb, [](Machine& m) {
        BuildTree(m);
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 1), STATUS_UNSUCCESSFUL);   // nothing selected
        ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, VESKUSB_FindConfiguration(m.device, 1)->Descriptor),
                  STATUS_SUCCESS);
        PVESKUSB_INTERFACE i1 = VESKUSB_FindInterface(m.device, nullptr, 1);
        PVESKUSB_SETTING s0 = VESKUSB_FindSetting(m.device, i1, 0), s1 = VESKUSB_FindSetting(m.device, i1, 1);

        // The next three calls send nothing: alternate 0 is already current, alternate 5 does not
        // exist, and neither does interface 4.
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 0), STATUS_SUCCESS);   // already current
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 5), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 4, 0), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(m.usb->selectInterfaces.empty());

        ASSERT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 1), STATUS_SUCCESS);
        ASSERT_EQ(m.usb->selectInterfaces.size(), 1u);
        const Bytes& urb = m.usb->selectInterfaces[0];
        EXPECT_EQ(urb.size(), offsetof(struct _URB_SELECT_INTERFACE, Interface) + kEntryHeader + 2 * kPipe);
        auto sent = reinterpret_cast<const struct _URB_SELECT_INTERFACE*>(urb.data());
        EXPECT_EQ(sent->ConfigurationHandle, static_cast<PVOID>(m.usb->confRecord));
        EXPECT_EQ(sent->Interface.InterfaceNumber, 1);
        EXPECT_EQ(sent->Interface.AlternateSetting, 1);
        EXPECT_EQ(i1->CurrentSetting, s1);
        // The interface information moves with the current setting: the old setting gives up its
        // record and the new one holds the answer.
        EXPECT_EQ(s0->InterfaceInformation, nullptr);
        ASSERT_NE(s1->InterfaceInformation, nullptr);
        EXPECT_EQ(s1->InterfaceInformation->NumberOfPipes, 2u);
        EXPECT_EQ(s1->Pipes->PipeInformation->PipeHandle, (PVOID)(uintptr_t)0x1082);
        EXPECT_EQ(VESKUSB_ListNext(s1->Pipes, s1->Pipes)->PipeInformation->PipeHandle, (PVOID)(uintptr_t)0x1002);

        // A busy pipe of the current setting refuses the change without a request.
        s1->Pipes->Busy = 1;
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 2), STATUS_DEVICE_BUSY);
        EXPECT_EQ(m.usb->selectInterfaces.size(), 1u);
        // Cleared so that the failures below come from the stack's answer and not from the busy
        // check.
        s1->Pipes->Busy = 0;

        m.usb->selectUsbd = USBD_STATUS_NO_BANDWIDTH;
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 2), STATUS_UNSUCCESSFUL);
        // Restored so that the next failure is due to the IRP status alone.
        m.usb->selectUsbd = USBD_STATUS_SUCCESS;
        m.usb->selectStatus = STATUS_DEVICE_NOT_CONNECTED;
        EXPECT_EQ(VESKUSB_SelectAlternateSetting(m.device, 1, 2), STATUS_DEVICE_NOT_CONNECTED);
        // After both failed requests the old setting is still current and keeps its interface
        // information.
        EXPECT_EQ(i1->CurrentSetting, s1);
        EXPECT_NE(s1->InterfaceInformation, nullptr);
    });
}

TEST(ConfigSelect, UnconfigureDropsTheHandleWhateverTheAnswer) {
    // The device may already be gone, so the cleanup must happen on failure as well as on success.
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED}) {
        FakeUsb usb;
        usb.configurations = {CdcLike()};
        RunMachine(usb, [&](Machine& m) {
            BuildTree(m);
            PVESKUSB_CONFIGURATION c = VESKUSB_FindConfiguration(m.device, 1);
            ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, c->Descriptor), STATUS_SUCCESS);
            // Gives the configuration a pool block to own. Unconfiguring has to free it, not just
            // clear the pointer, because RunMachine expects no VESKUSB_TAG_COPY block at the end.
            c->SelectRequest = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), VESKUSB_TAG_COPY));
            m.usb->selectStatus = answer;
            EXPECT_EQ(VESKUSB_UnconfigureDevice(m.device), answer);
            EXPECT_EQ(m.usb->unconfigures, 1);
            EXPECT_EQ(m.extension->UsbConfigurationHandle, nullptr);
            EXPECT_EQ(c->SelectRequest, nullptr);
            // Configured again afterwards: the selection is sent anew.
            m.usb->selectStatus = STATUS_SUCCESS;
            ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, c->Descriptor), STATUS_SUCCESS);
            // A second request proves that the old selection was forgotten; otherwise the call
            // would count as a repeat and send nothing.
            EXPECT_EQ(m.usb->selectConfigurations.size(), 2u);
        });
    }
}

TEST(ConfigSelect, EveryAllocationFailureOfASelectionIsReported) {
    FakeUsb usb;
    usb.configurations = {CdcLike()};
    RunMachine(usb, [](Machine& m) {
        BuildTree(m);
        PVESKUSB_CONFIGURATION c = VESKUSB_FindConfiguration(m.device, 1);
        bool done = false;
        // Fails allocation 1, then 2, and so on until a selection gets through. The same machine
        // is used throughout, so each attempt also starts from whatever the failed one before it
        // left.
        for (uint64_t n = 1; n < 20 && !done; ++n) {
            sim::FailAllocationNumber(n);
            NTSTATUS status = VESKUSB_SelectConfiguration(m.device, c->Descriptor);
            // Cleared at once so the failure cannot strike a later allocation outside the call
            // under test.
            sim::ClearAllocationFailures();
            done = NT_SUCCESS(status);
            if (!done) {
                EXPECT_TRUE(status == STATUS_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES) << n;
                EXPECT_EQ(m.extension->UsbConfigurationHandle, nullptr) << n;
            }
        }
        // Reaching 19 rounds without a success fails the test, so the limit cannot hide an
        // unfinished sweep.
        EXPECT_TRUE(done);
    });
}

struct ChoiceCase {
    const char* name;
    // Empty means the parameter is absent, which differs from a present value of 0.
    std::optional<ULONG> parameter;
    uint8_t configurations;
    std::map<ULONG, NTSTATUS> bind;
    std::vector<ULONG> tried;
    NTSTATUS result;
};

TEST(ConfigSelect, DefaultConfigurationChoice) {
    // A preferred configuration is tried first; if it fails, all are tried in order from 1, the
    // preferred one included, giving 2, 1, 2. The status returned is that of the last try, here
    // STATUS_DEVICE_BUSY and not the STATUS_NOT_SUPPORTED of configuration 1. A preferred 0
    // matches no configuration, so Create sees just 1.
    const std::vector<ChoiceCase> cases = {
        {"preferred 2 keeps failing: 2, 1, 2", 2, 2, {{1, STATUS_NOT_SUPPORTED}, {2, STATUS_DEVICE_BUSY}}, {2, 1, 2},
         STATUS_DEVICE_BUSY},
        {"preferred 2 binds", 2, 2, {{2, STATUS_SUCCESS}}, {2}, STATUS_SUCCESS},
        {"no preference: 1 then 2", std::nullopt, 2, {{2, STATUS_SUCCESS}}, {1, 2}, STATUS_SUCCESS},
        {"preferred 0 counts as a failed try", 0, 1, {{1, STATUS_SUCCESS}}, {1}, STATUS_SUCCESS},
        {"no configurations", std::nullopt, 0, {}, {}, STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        usb.device = DeviceDescriptor(c.configurations);
        for (uint8_t i = 1; i <= c.configurations; ++i) usb.configurations.push_back(Config(1, {Iface(0, 0, 0)}, i));
        RunMachine(usb, [&](Machine& m) {
            VESKUSB_DRIVER_DESCRIPTOR descriptor = BindingDescriptor();
            m.extension->DriverDescriptor = &descriptor;
            if (c.parameter) {
                m.parameters[VESKUSB_PARAMETER_CONFIGURATION].Present = TRUE;
                m.parameters[VESKUSB_PARAMETER_CONFIGURATION].Value = *c.parameter;
            }
            g_tried.clear();
            g_bindResult = c.bind;
            g_walkSelects = false;
            EXPECT_EQ(VESKUSB_ConfigureDevice(m.device), c.result);
            EXPECT_EQ(g_tried, c.tried);
            // The tree stays in place even when no configuration binds or none exists; RunMachine
            // frees it.
            EXPECT_NE(m.extension->ConfigurationTree, nullptr);
            // descriptor dies with the lambda while RunMachine still has to tear the machine down,
            // so the pointer must not stay behind.
            m.extension->DriverDescriptor = nullptr;
        });
    }
}

TEST(ConfigSelect, ARetriedConfigurationIsReallySelected) {
    FakeUsb usb;
    usb.device = DeviceDescriptor(2);
    usb.configurations = {Config(1, {Iface(0, 0, 0)}, 1), Config(1, {Iface(0, 0, 0)}, 2)};
    RunMachine(usb, [](Machine& m) {
        VESKUSB_DRIVER_DESCRIPTOR descriptor = BindingDescriptor();
        m.extension->DriverDescriptor = &descriptor;
        g_tried.clear();
        // Configuration 1 is selected, then fails to bind; 2 must be selected over it.
        g_bindResult = {{1, STATUS_UNSUCCESSFUL}, {2, STATUS_SUCCESS}};
        g_walkSelects = true;
        EXPECT_EQ(VESKUSB_ConfigureDevice(m.device), STATUS_SUCCESS);
        g_walkSelects = false;
        EXPECT_EQ(m.usb->selectedValues, (std::vector<uint8_t>{1, 2}));
        EXPECT_EQ(m.extension->ConfigurationTree->SelectedConfiguration, VESKUSB_FindConfiguration(m.device, 2));
        EXPECT_EQ(g_tried, (std::vector<ULONG>{1, 2}));
        m.extension->DriverDescriptor = nullptr;
    });
}

NTSTATUS g_hookResult = STATUS_SUCCESS;
PVESKUSB_DEVICE_EXTENSION g_hookExtension = nullptr;
NTSTATUS SelectHook(PVESKUSB_DEVICE_EXTENSION extension) {
    g_hookExtension = extension;
    return g_hookResult;
}

TEST(ConfigSelect, ConfigureDeviceUsesTheDriversHookAndFailsWithoutATree) {
    FakeUsb usb;
    usb.configurations = {Config(1, {Iface(0, 0, 0)})};
    RunMachine(usb, [](Machine& m) {
        VESKUSB_DRIVER_DESCRIPTOR descriptor = {};
        // Bindings stays null and the hook decides alone; its status comes back from
        // VESKUSB_ConfigureDevice unchanged.
        descriptor.SelectConfiguration = SelectHook;
        m.extension->DriverDescriptor = &descriptor;
        g_tried.clear();
        g_hookResult = STATUS_NOT_SUPPORTED;
        EXPECT_EQ(VESKUSB_ConfigureDevice(m.device), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(g_hookExtension, m.extension);
        EXPECT_TRUE(g_tried.empty());
        m.extension->DriverDescriptor = nullptr;
    });
    FakeUsb broken;
    // The header announces two interfaces but one is there, so building the tree fails and none is
    // left in the extension.
    broken.configurations = {Config(2, {Iface(0, 0, 0)})};
    RunMachine(broken, [](Machine& m) {
        EXPECT_EQ(VESKUSB_ConfigureDevice(m.device), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m.extension->ConfigurationTree, nullptr);
    });
}

// The stack's records of OS code 1 that the patch writes into.
struct PatchRecords {
    // Signature at 0, and at offset 8 a pointer to xfac, filled in by the constructor.
    alignas(8) uint8_t conf[32] = {'C', 'O', 'N', 'F'};
    // Signature at 0 and a nonzero byte 8, both of which the patch requires.
    alignas(8) uint8_t xfac[16] = {'X', 'F', 'A', 'C', 0, 0, 0, 0, 1};
    // The pointer refers to this object's own xfac; a copied PatchRecords would still point into
    // the original.
    PatchRecords() {
        uint8_t* p = xfac;
        std::memcpy(conf + 8, &p, sizeof(p));
    }
};

TEST(ConfigSelect, PatchConfigurationHandleConditions) {
    const Bytes first = Iface(0, 0, 0, 0x46, 0x41, 0x4B);
    const Bytes good = Config(2, {first, Iface(1, 0, 1), Ep(0x81, 2)});
    struct Case {
        const char* name;
        ULONG osCode;
        Bytes descriptor;
        // Spoils one condition in the records; null leaves them intact.
        std::function<void(PatchRecords&)> change;
        bool nullHandle;
        bool patched;
    };
    // The first row meets all conditions; each other row is named after the one it breaks.
    const std::vector<Case> cases = {
        {"all conditions hold", 1, good, nullptr, false, true},
        {"OS code 2", 2, good, nullptr, false, false},
        {"no handle", 1, good, nullptr, true, false},
        {"first interface has an endpoint", 1, Config(2, {Iface(0, 0, 1), Ep(0x81, 2), Iface(1, 0, 0)}), nullptr, false,
         false},
        {"one interface", 1, Config(1, {first}), nullptr, false, false},
        {"no CONF signature", 1, good, [](PatchRecords& r) { r.conf[3] = 'X'; }, false, false},
        {"no interface record", 1, good, [](PatchRecords& r) { std::memset(r.conf + 8, 0, 8); }, false, false},
        {"no XFAC signature", 1, good, [](PatchRecords& r) { r.xfac[0] = 'Y'; }, false, false},
        {"XFAC byte 8 zero", 1, good, [](PatchRecords& r) { r.xfac[8] = 0; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        RunMachine(
            usb,
            [&](Machine& m) {
                PatchRecords records;
                if (c.change) c.change(records);
                // Taken after change, so a deliberately spoiled byte does not count as a write by
                // the patch.
                Bytes before = Of(records.xfac, sizeof(records.xfac));
                Bytes d = c.descriptor;
                VESKUSB_PatchConfigurationHandle(m.device, c.nullHandle ? nullptr : records.conf,
                                                 reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data()));
                Bytes expected = before;
                // The nine bytes land at offsets 4 to 12. They cover byte 8 as well: its 1 becomes
                // the descriptor's endpoint count, 0.
                if (c.patched) std::copy(first.begin(), first.end(), expected.begin() + 4);
                EXPECT_EQ(Of(records.xfac, sizeof(records.xfac)), expected);
            },
            c.osCode);
    }
}

TEST(ConfigSelect, SelectionOnOsCode1PatchesTheFillerIntoTheStacksRecord) {
    FakeUsb usb;
    usb.configurations = {Config(1, {Iface(1, 0, 1), Ep(0x81, 2)})};
    PatchRecords records;
    // The fake hands out confRecord as the configuration handle. The copied bytes include the
    // pointer to records.xfac, so records must outlive the run and receives the patch itself.
    std::memcpy(usb.confRecord, records.conf, sizeof(records.conf));
    RunMachine(
        usb,
        [&](Machine& m) {
            // Set before the tree is built, because the selected descriptor comes from it. The
            // device has interface 1 alone; filler 0 goes in front, giving the endpoint-free first
            // interface and the second interface that the patch needs.
            m.extension->FillMissingInterfaces = TRUE;
            BuildTree(m);
            ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, VESKUSB_FindConfiguration(m.device, 1)->Descriptor),
                      STATUS_SUCCESS);
            Bytes filler = {9, 4, 0, 0, 0, 0x46, 0x41, 0x4B, 0};
            EXPECT_EQ(Bytes(records.xfac + 4, records.xfac + 13), filler);
        },
        1);
}

}  // namespace
