// The selection of a CDC function's interfaces, the kept request, the copy of the
// configuration descriptor it is sent with, and the pipes QueryPipes reports.
#include <optional>
#include <string>

#include "classes/tests/cdc_fixture.h"
#include "framework/config/config_select.h"

namespace {

using namespace cdctest;
using sim::usb::Bytes;
using sim::usb::CdcDataSetting;
using sim::usb::EndpointDescriptor;
using sim::usb::InterfaceDescriptor;

// Calls Create directly instead of going through the binding, so the device extension does not
// learn of the object. The caller destroys it, and a test that needs FunctionContext sets it
// itself. On failure the result is NULL, since the context starts that way.
PVESKCDC_FUNCTION CreateFunction(Machine& m, ULONG number = 0) {
    PVOID context = nullptr;
    EXPECT_EQ(VESKCDC_Create(m.device, SettingOf(m, number), &context), STATUS_SUCCESS);
    return static_cast<PVESKCDC_FUNCTION>(context);
}

// Bit 7 of the address gives the direction: 0x83 is IN endpoint 3, 0x03 OUT endpoint 3.
Bytes Bulk(uint8_t address) { return EndpointDescriptor(address, USB_ENDPOINT_TYPE_BULK, 64, 0); }

// Interface 0 vendor-specific, then the function: communication interface 1, data interfaces
// 2 (bulk 0x83/0x03) and 3 (bulk 0x84/0x04); the Union names 3 before 2.
CdcDevice ThreeInterfaceFunction() {
    CdcDevice d;
    d.before = {InterfaceDescriptor(0, 0, 0, 0xFF, 0, 0)};
    d.commInterface = 1;
    d.dataInterface = 2;
    d.data = std::vector<CdcDataSetting>{{0, {Bulk(0x83), Bulk(0x03)}}};
    // The device description has room for one data interface, so the second is put together by
    // hand; the endpoint count 2 must match the two descriptors appended below.
    Bytes third = InterfaceDescriptor(3, 0, 2, USB_DEVICE_CLASS_CDC_DATA, 0, 0);
    Bytes in = Bulk(0x84), out = Bulk(0x04);
    third.insert(third.end(), in.begin(), in.end());
    third.insert(third.end(), out.begin(), out.end());
    d.after = {third};
    // The opposite of the descriptor order, so a test can tell which of the two orders the driver
    // follows.
    d.unionList = std::vector<uint8_t>{3, 2};
    return d;
}

// Any missing link, from the interface to its current setting to the interface information, gives
// 0xFF, a number no interface here has.
uint8_t InterfaceNumberOf(PVESKUSB_INTERFACE i) {
    return i != nullptr && i->CurrentSetting != nullptr && i->CurrentSetting->InterfaceInformation != nullptr
               ? i->CurrentSetting->InterfaceInformation->InterfaceNumber
               : 0xFF;
}

// The first bind selects the configuration and keeps the request; the second finds the device
// configured and must take its entries from that kept request.
TEST(CdcSelection, ANewSelectionAndASecondBindByInterfaceNumber) {
    RunOnModel(sim::usb::MakeCdcDevice(ThreeInterfaceFunction()), [](Machine& m) {
        PDEVICE_OBJECT pdo = m.extension->LowerDeviceObject;
        PVESKCDC_FUNCTION first = CreateFunction(m, 1);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->SubordinateCount, 2u);
        // Interface 3 comes first because the Union names it first, although interface 2 stands
        // before it in the descriptor.
        EXPECT_EQ(first->SubordinateInterfaces[0], InterfaceOf(m, 3));
        auto selection = sim::usb::SelectedConfiguration(pdo);
        ASSERT_TRUE(selection.has_value());
        // Every interface of the configuration, each in its first setting.
        EXPECT_EQ(selection->settings, (std::map<uint8_t, uint8_t>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
        PVESKUSB_CONFIGURATION c1 = VESKUSB_FindConfiguration(m.device, 1);
        // The configuration holds on to this request after the selection; the second bind below
        // depends on it.
        PURB kept = c1->SelectRequest;
        ASSERT_NE(kept, nullptr);
        // The request: the communication interface's entry, then the Union's in its order.
        PUSBD_INTERFACE_INFORMATION entry = &kept->UrbSelectConfiguration.Interface;
        std::vector<ULONG> order;
        // Entries differ in size with their number of pipes, so the walk steps by each entry's own
        // Length and not by the size of the structure.
        for (int i = 0; i < 4; ++i) {
            order.push_back(entry->InterfaceNumber);
            entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(entry) + entry->Length);
        }
        // Communication interface 1, then 3 and 2 from the Union, and last interface 0, which is
        // outside the function but must still be in the request.
        EXPECT_EQ(order, (std::vector<ULONG>{1, 3, 2, 0}));
        EXPECT_EQ(kept->UrbSelectConfiguration.ConfigurationDescriptor, nullptr) << "the copy it was sent with is gone";
        VESKCDC_FUNCTION_PIPES pipes;
        // The pipes come from the first subordinate interface, here number 3, hence 0x84 and 0x04
        // and not the 0x83 and 0x03 of interface 2.
        ASSERT_EQ(VESKCDC_QueryPipesEx(m.device, first, &pipes), STATUS_SUCCESS);
        ASSERT_NE(pipes.InPipe, nullptr);
        EXPECT_EQ(pipes.InPipe->EndpointAddress, 0x84);
        EXPECT_EQ(pipes.OutPipe->EndpointAddress, 0x04);
        EXPECT_EQ(pipes.InterfaceInfo->InterfaceNumber, 3u);

        // A second object on the configured device: nothing sent, the same entries by number.
        sim::usb::ClearRequestLog(pdo);
        PVOID context = nullptr;
        // The value passed here is kept in the object as its CallerValue.
        ASSERT_EQ(VESKCDC_CreateEx(m.device, 0x5A5A, SettingOf(m, 1), &context), STATUS_SUCCESS);
        auto second = static_cast<PVESKCDC_FUNCTION>(context);
        EXPECT_TRUE(sim::usb::RequestLog(pdo).empty());
        EXPECT_EQ(second->CallerValue, 0x5A5Au);
        // The second object shares the kept request; it neither replaces nor rebuilds it.
        EXPECT_EQ(c1->SelectRequest, kept);
        // The kept entries stand in the order 1, 3, 2, 0. Matching by position would give some
        // interfaces another one's entry; these three checks show that the match goes by number.
        EXPECT_EQ(InterfaceNumberOf(InterfaceOf(m, 1)), 1);
        EXPECT_EQ(InterfaceNumberOf(InterfaceOf(m, 2)), 2);
        EXPECT_EQ(InterfaceNumberOf(InterfaceOf(m, 3)), 3);
        (void)VESKCDC_DestroyEx(m.device, second);
        (void)VESKCDC_DestroyEx(m.device, first);
    });
}

// A configuration selected without a kept request (the framework's own selection) is selected
// again; a kept request without an entry for one of the function's interfaces fails the bind
// and sends nothing.
TEST(CdcSelection, KeptRequestOrNot) {
    for (bool keptWithoutData : {false, true}) {
        SCOPED_TRACE(keptWithoutData ? "kept request without the data interface" : "framework selection");
        RunOnCdc(CdcDevice{}, [&](Machine& m) {
            PDEVICE_OBJECT pdo = m.extension->LowerDeviceObject;
            PVESKUSB_CONFIGURATION c1 = VESKUSB_FindConfiguration(m.device, 1);
            // The framework's own selection configures the device but leaves SelectRequest NULL,
            // the starting point of both runs.
            ASSERT_EQ(VESKUSB_SelectConfiguration(m.device, c1->Descriptor), STATUS_SUCCESS);
            if (keptWithoutData) {
                USHORT size = 0;
                PURB urb = VESKUSB_BuildSelectConfigurationUrb(c1, &size);
                ASSERT_NE(urb, nullptr);
                // Only the communication interface's entry is filled in, so the search for data
                // interface 1 finds nothing in this request.
                VESKUSB_FillInterfaceInformation(&urb->UrbSelectConfiguration.Interface, InterfaceOf(m, 0)->Settings);
                // From here the configuration holds the request; the test does not free it.
                c1->SelectRequest = urb;
            }
            // The framework's selection above has already sent requests; without this they would
            // count as the bind's.
            sim::usb::ClearRequestLog(pdo);
            PVOID context = nullptr;
            NTSTATUS status = VESKCDC_Create(m.device, SettingOf(m, 0), &context);
            if (keptWithoutData) {
                EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
                EXPECT_TRUE(sim::usb::RequestLog(pdo).empty());
                // The bind failed, so there is no object to destroy.
                return;
            }
            ASSERT_EQ(status, STATUS_SUCCESS);
            // Exactly one request: the configuration is set again, since without a kept request
            // there are no interface entries to build from.
            ASSERT_EQ(sim::usb::RequestLog(pdo).size(), 1u);
            EXPECT_EQ(sim::usb::RequestLog(pdo)[0].setup.bRequest, USB_REQUEST_SET_CONFIGURATION);
            EXPECT_NE(c1->SelectRequest, nullptr);
            (void)VESKCDC_DestroyEx(m.device, context);
        });
    }
}

// A device that refuses SET_CONFIGURATION.
class RefusingDevice : public sim::usb::DeviceModel {
protected:
    // Only a nonzero configuration value is refused. Value 0, which returns a device to the
    // unconfigured state, and all other standard requests go to the base model.
    sim::usb::ControlReply OnStandard(const sim::usb::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        if (setup.bRequest == USB_REQUEST_SET_CONFIGURATION && setup.wValue != 0) return sim::usb::ControlReply::Stall();
        return DeviceModel::OnStandard(setup, out);
    }
};

// Under OS code 1 the stack is handed only the interface and endpoint descriptors after the
// header, with the reduced wTotalLength; the data interface's idle setting 0 carries the dummy
// endpoint the normaliser gave it.
TEST(CdcSelection, LegacySelectionSendsTheFilteredDescriptor) {
    CdcDevice d;
    // Setting 0 has no endpoints and setting 1 has the bulk pair, the usual idle and active
    // settings of a data interface.
    d.data = std::vector<CdcDataSetting>{{0, {}}, {1, {Bulk(0x82), Bulk(0x02)}}};
    RunOnCdc(
        d,
        [](Machine& m) {
            PVESKCDC_FUNCTION f = CreateFunction(m);
            ASSERT_NE(f, nullptr);
            auto selection = sim::usb::SelectedConfiguration(m.extension->LowerDeviceObject);
            ASSERT_TRUE(selection.has_value());
            // The expected bytes are derived from the framework's normalised descriptor, not from
            // the device's raw one, because the former is what the filter works on.
            const USB_CONFIGURATION_DESCRIPTOR* n = VESKUSB_FindConfiguration(m.device, 1)->Descriptor;
            const Bytes normalized(reinterpret_cast<const UCHAR*>(n), reinterpret_cast<const UCHAR*>(n) + n->wTotalLength);
            // The 9-byte configuration header is kept whole; only its length field is rewritten
            // below.
            Bytes want(normalized.begin(), normalized.begin() + 9);
            // Each step is the descriptor's own bLength. Types 4 (interface) and 5 (endpoint) are
            // copied, all others, such as the CDC functional descriptors, are left out.
            for (size_t at = 9; at < normalized.size(); at += normalized[at])
                if (normalized[at + 1] == 4 || normalized[at + 1] == 5)
                    want.insert(want.end(), normalized.begin() + at, normalized.begin() + at + normalized[at]);
            // wTotalLength is little-endian at offsets 2 and 3 and must cover the shortened
            // descriptor only.
            want[2] = uint8_t(want.size());
            want[3] = uint8_t(want.size() >> 8);
            EXPECT_EQ(selection->descriptor, want);
            // Makes sure something was really filtered out; otherwise the comparison above would
            // also pass for a plain copy.
            EXPECT_LT(want.size(), normalized.size());
            EXPECT_EQ(selection->settings, (std::map<uint8_t, uint8_t>{{0, 0}, {1, 0}}));
            VESKCDC_FUNCTION_PIPES pipes;
            ASSERT_EQ(VESKCDC_QueryPipesEx(m.device, f, &pipes), STATUS_SUCCESS);
            ASSERT_NE(pipes.InPipe, nullptr);
            EXPECT_EQ(pipes.InPipe->EndpointAddress, 0x8F) << "setting 0's dummy endpoint";
            (void)VESKCDC_DestroyEx(m.device, f);
        },
        1);
}

// After a refused selection there must be no object, no configuration handle and no kept request,
// since a later bind would take a kept one as proof of a configured device.
TEST(CdcSelection, FailedSelectionKeepsNothing) {
    auto cdc = sim::usb::MakeCdcDevice(CdcDevice{});
    // The refusing model borrows the descriptors of an ordinary CDC device, so the bind gets as
    // far as the selection and fails there.
    auto model = std::make_shared<RefusingDevice>();
    model->SetDeviceDescriptor(cdc->deviceDescriptor());
    model->AddConfiguration(cdc->configurations()[0]);
    RunOnModel(model, [](Machine& m) {
        PVOID context = nullptr;
        EXPECT_FALSE(NT_SUCCESS(VESKCDC_Create(m.device, SettingOf(m, 0), &context)));
        EXPECT_EQ(context, nullptr);
        // Runs only when the expectation above has already failed, so that the leftover object
        // does not add a leak to the report.
        if (context != nullptr) (void)VESKCDC_DestroyEx(m.device, context);
        EXPECT_EQ(m.extension->UsbConfigurationHandle, nullptr);
        EXPECT_EQ(VESKUSB_FindConfiguration(m.device, 1)->SelectRequest, nullptr);
    });
}

// The same descriptor goes through both forms, a full copy under OS code 6 and the interface and
// endpoint filter under 1; then malformed input shows when a failure still hands back a buffer.
TEST(CdcFilter, CopiesAndLegacyFilter) {
    CdcDevice d;
    const Bytes raw = d.Configuration();
    RunOnCdc(d, [&](Machine& m) {
        const USB_CONFIGURATION_DESCRIPTOR* normalized = VESKUSB_FindConfiguration(m.device, 1)->Descriptor;
        for (ULONG os : {6u, 1u}) {
            SCOPED_TRACE(os);
            // The filter reads the OS code from the machine's context at the time of the call, so
            // changing it here is enough to switch the form.
            m.context.OsVersionCode = os;
            PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
            ASSERT_EQ(VESKCDC_FilterConfigDescriptor(&copy, m.extension, normalized), STATUS_SUCCESS);
            const Bytes out(reinterpret_cast<PUCHAR>(copy), reinterpret_cast<PUCHAR>(copy) + copy->wTotalLength);
            const Bytes in(reinterpret_cast<const UCHAR*>(normalized),
                           reinterpret_cast<const UCHAR*>(normalized) + normalized->wTotalLength);
            if (os == 6) {
                // Under the newer code the copy is byte for byte the same, class-specific
                // descriptors included.
                EXPECT_EQ(out, in);
            } else {
                // The expectation is built independently: the header, then each descriptor of type
                // 4 or 5 in its old order, then the new total length.
                Bytes want(in.begin(), in.begin() + 9);
                for (size_t at = 9; at < in.size(); at += in[at])
                    if (in[at + 1] == 4 || in[at + 1] == 5) want.insert(want.end(), in.begin() + at, in.begin() + at + in[at]);
                want[2] = uint8_t(want.size());
                want[3] = uint8_t(want.size() >> 8);
                EXPECT_EQ(out, want);
                EXPECT_LT(want.size(), in.size());
            }
            // The copy belongs to the caller on success.
            ExFreePool(copy);
        }
    });

    struct Case {
        const char* name;
        Bytes descriptor;
        NTSTATUS status;
        bool copy;
    };
    Bytes overlong = raw;
    // Offset 9 is the bLength right after the 9-byte header.
    overlong[9] = 200;   // the first interface descriptor runs past wTotalLength
    Bytes tiny = raw;
    // Offset 18 is 9 for the header plus 9 for the interface descriptor. One byte cannot hold even
    // the length and type fields.
    tiny[18] = 1;        // the descriptor after it claims one byte
    Bytes badType = raw;
    // Byte 1 is the descriptor type, 2 for a configuration; 4 would be an interface.
    badType[1] = 4;
    Bytes shortTotal = raw;
    // One byte less than the configuration header itself.
    shortTotal[2] = 8;
    shortTotal[3] = 0;
    // The last column tells the two kinds of failure apart. Errors found while walking the
    // descriptors come after the allocation, so the copy is still returned; a bad header is
    // refused before it and the pointer stays NULL.
    const std::vector<Case> cases = {
        {"past wTotalLength", overlong, STATUS_INVALID_PARAMETER, true},
        {"bLength 1", tiny, STATUS_INVALID_PARAMETER, true},
        {"not a configuration", badType, STATUS_INVALID_PARAMETER, false},
        {"wTotalLength 8", shortTotal, STATUS_INVALID_PARAMETER, false},
    };
    // These calls pass no device extension, so they need a pool but no device.
    cfgtest::RunPool([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
            EXPECT_EQ(VESKCDC_FilterConfigDescriptor(
                          &copy, nullptr, reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(c.descriptor.data())),
                      c.status);
            EXPECT_EQ(copy != nullptr, c.copy);
            // The caller frees by the pointer and not by the status: the first two cases fail and
            // still hand over a buffer.
            if (copy != nullptr) ExFreePool(copy);
        }
    });
}

// Looks at no more than the first two pipes and files each by its direction bit; a second pipe of
// the same direction replaces the first.
TEST(CdcQueryPipes, FirstTwoPipesByDirection) {
    const auto interrupt = EndpointDescriptor(0x85, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8);
    struct Case {
        const char* name;
        std::vector<Bytes> endpoints;
        std::optional<uint8_t> in, out;
    };
    // In the last row pipe 0 sets IN to 0x82, pipe 1 replaces it with 0x85, and the OUT pipe in
    // third place is never reached, so OUT stays empty.
    const std::vector<Case> cases = {
        {"IN, OUT", {Bulk(0x82), Bulk(0x02)}, 0x82, 0x02},
        {"OUT, IN", {Bulk(0x02), Bulk(0x82)}, 0x82, 0x02},
        {"one IN pipe", {Bulk(0x82)}, 0x82, std::nullopt},
        {"no pipes", {}, std::nullopt, std::nullopt},
        {"IN, IN, OUT: the second IN, and the OUT is not looked at", {Bulk(0x82), interrupt, Bulk(0x02)}, 0x85,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdcDevice d;
        d.data = std::vector<CdcDataSetting>{{0, c.endpoints}};
        RunOnCdc(d, [&](Machine& m) {
            PVESKCDC_FUNCTION f = CreateFunction(m);
            ASSERT_NE(f, nullptr);
            // QueryPipes and Destroy without the Ex suffix find the object here, and the direct
            // Create did not store it.
            m.extension->FunctionContext = f;
            VESKCDC_FUNCTION_PIPES pipes;
            ASSERT_EQ(VESKCDC_QueryPipes(m.device, &pipes), STATUS_SUCCESS);
            EXPECT_EQ(pipes.FunctionKind, 2u);
            // The same pointer, not a copy: the report refers to the configuration tree's own
            // record.
            EXPECT_EQ(pipes.InterfaceInfo, InterfaceOf(m, 1)->CurrentSetting->InterfaceInformation);
            // Turns a NULL pipe into an empty optional, so a missing pipe can be compared with the
            // table like an address.
            auto address = [](PUSBD_PIPE_INFORMATION p) {
                return p != nullptr ? std::optional<uint8_t>(p->EndpointAddress) : std::nullopt;
            };
            EXPECT_EQ(address(pipes.InPipe), c.in);
            EXPECT_EQ(address(pipes.OutPipe), c.out);
            if (pipes.InPipe != nullptr) {
                EXPECT_NE(pipes.InPipe->PipeHandle, nullptr);
            }
            EXPECT_EQ(VESKCDC_QueryPipes(m.device, nullptr), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(VESKCDC_Destroy(m.device), STATUS_SUCCESS);
            // Destroy by device clears the context as well as ending the object, so no stale
            // pointer remains in the extension.
            EXPECT_EQ(m.extension->FunctionContext, nullptr);
        });
    }
}

// No object, no subordinate interface, no current setting or no interface information: FunctionKind
// 2 and NULL pointers.
TEST(CdcQueryPipes, NothingToReport) {
    // Each case breaks one link on the way from the object to the pipes and restores it before the
    // next, so each result has a single cause.
    CdcDevice d;
    RunOnCdc(d, [&](Machine& m) {
        VESKCDC_FUNCTION_PIPES pipes;
        auto expectNothing = [&](PVOID function) {
            // Having nothing to report is a success. The test never clears the structure between
            // calls, so the NULLs checked below must be written by the call itself.
            ASSERT_EQ(VESKCDC_QueryPipesEx(m.device, function, &pipes), STATUS_SUCCESS);
            EXPECT_EQ(pipes.FunctionKind, 2u);
            EXPECT_EQ(pipes.InterfaceInfo, nullptr);
            EXPECT_EQ(pipes.InPipe, nullptr);
            EXPECT_EQ(pipes.OutPipe, nullptr);
        };
        expectNothing(nullptr);
        PVESKCDC_FUNCTION f = CreateFunction(m);
        ASSERT_NE(f, nullptr);
        PVESKUSB_INTERFACE data = InterfaceOf(m, 1);
        PVESKUSB_SETTING current = data->CurrentSetting;
        PUSBD_INTERFACE_INFORMATION info = current->InterfaceInformation;
        current->InterfaceInformation = nullptr;
        expectNothing(f);
        // Restored before the next link is broken, or the second case would pass because of the
        // first.
        current->InterfaceInformation = info;
        data->CurrentSetting = nullptr;
        expectNothing(f);
        // The tree must be whole again here, since the next case is about the object alone.
        data->CurrentSetting = current;
        // The interface pointers stay in the object; a count of 0 by itself must keep the query
        // from using them.
        f->SubordinateCount = 0;
        expectNothing(f);
        (void)VESKCDC_DestroyEx(m.device, f);
    });
}

}  // namespace
