// The generic class driver in both variants, bound through the framework's binding walk to a
// virtual device: pipe choice, the variants' differences, clean-up and QueryPipes.
#include <optional>

#include "classes/class_ops.h"
#include "classes/generic_bus_class_driver.h"
#include "classes/generic_class_driver.h"
#include "framework/config/config_choice.h"
#include "framework/config/config_select.h"
#include "framework/binding/tests/binding_machine.h"

namespace {

using namespace bindtest;

// Counts calls of the binding's free callback across runs, so a test that checks it must reset it
// first.
int g_frees = 0;
// Only alternate setting 0 may bind. An interface with several settings therefore starts on
// setting 0, and a later selection is a real change.
NTSTATUS AcceptSettingZero(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING s) {
    return s->AlternateSetting == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}
void CountFree(PVESKUSB_DEVICE_EXTENSION) { ++g_frees; }

// The two tables differ only in the class driver record, so any difference between the variants
// comes from the driver and not from the binding. An empty entry ends each table.
const VESKUSB_BINDING kPortTable[] = {{&VESKCDC_GenericClassDriver, nullptr, AcceptSettingZero, nullptr, CountFree},
                                      {}};
const VESKUSB_BINDING kBusTable[] = {{&VESKCDC_GenericBusClassDriver, nullptr, AcceptSettingZero, nullptr, CountFree},
                                     {}};

enum class Variant { Port, Bus };

VESKUSB_DRIVER_DESCRIPTOR DescriptorFor(Variant v) {
    VESKUSB_DRIVER_DESCRIPTOR d = {};
    // The tables have static lifetime, so the descriptor can be returned by value and keep its
    // pointer.
    d.Bindings = v == Variant::Port ? kPortTable : kBusTable;
    return d;
}

// Configuration 1: interface 0 with the endpoints given, of the class given.
Bytes OneInterface(const std::vector<Bytes>& endpoints, uint8_t cls = 0xFF) {
    // The interface descriptor has to come first and state the number of endpoints that follow it.
    std::vector<Bytes> parts = {Iface(0, 0, (uint8_t)endpoints.size(), cls)};
    parts.insert(parts.end(), endpoints.begin(), endpoints.end());
    return Config(1, parts);
}

// Turns a missing pipe into an empty value, so that one comparison covers both the address and the
// absence of a pipe.
std::optional<uint8_t> Address(PUSBD_PIPE_INFORMATION pipe) {
    return pipe != nullptr ? std::optional<uint8_t>(pipe->EndpointAddress) : std::nullopt;
}

// The addresses are compared only when the start is expected to succeed.
struct Outcome {
    NTSTATUS start;
    std::optional<uint8_t> in, out;
};

struct PipeCase {
    const char* name;
    std::vector<Bytes> endpoints;
    Outcome port, bus;
};

// The walk takes pipes in descriptor order and ends once it has both directions. Until then a
// later IN pipe replaces an earlier one, while the first OUT pipe is kept. With 0x81, 0x82, 0x03
// the IN pipe moves to 0x82 before 0x03 ends the walk; with 0x81, 0x03, 0x82 it ends at 0x03 and
// keeps 0x81. With 0x01, 0x02, 0x83 the OUT pipe stays 0x01.
TEST(GenericClassDriver, PipeChoice) {
    const std::optional<uint8_t> none;
    const std::vector<PipeCase> cases = {
        {"interrupt IN, bulk IN, bulk OUT: the bulk IN replaces the interrupt IN",
         {Ep(0x81, 3, 1), Ep(0x82, 2), Ep(0x03, 2)},
         {STATUS_SUCCESS, 0x82, 0x03},
         {STATUS_SUCCESS, 0x82, 0x03}},
        {"interrupt IN, bulk OUT, bulk IN: the walk ends before the bulk IN",
         {Ep(0x81, 3, 1), Ep(0x03, 2), Ep(0x82, 2)},
         {STATUS_SUCCESS, 0x81, 0x03},
         {STATUS_SUCCESS, 0x81, 0x03}},
        {"two OUT pipes: the first", {Ep(0x01, 2), Ep(0x02, 2), Ep(0x83, 2)}, {STATUS_SUCCESS, 0x83, 0x01},
         {STATUS_SUCCESS, 0x83, 0x01}},
        {"one endpoint: the port variant refuses it", {Ep(0x81, 2)}, {STATUS_UNSUCCESSFUL, none, none},
         {STATUS_SUCCESS, 0x81, none}},
        {"no OUT pipe: the port variant's Start fails", {Ep(0x81, 3, 1), Ep(0x82, 2)},
         {STATUS_NO_SUCH_DEVICE, none, none}, {STATUS_SUCCESS, 0x82, none}},
    };
    for (const PipeCase& c : cases) {
        for (Variant v : {Variant::Port, Variant::Bus}) {
            SCOPED_TRACE(std::string(c.name) + (v == Variant::Port ? " (port)" : " (bus)"));
            const Outcome& want = v == Variant::Port ? c.port : c.bus;
            VESKUSB_DRIVER_DESCRIPTOR descriptor = DescriptorFor(v);
            auto model = Model({OneInterface(c.endpoints)});
            // Every case and variant runs on a fresh device but shares this counter.
            g_frees = 0;
            RunOnDevice(model, &descriptor, [&](Machine& m) {
                PVESKUSB_DEVICE_EXTENSION e = m.extension;
                // One call both binds and starts, so the status tells which step failed:
                // STATUS_UNSUCCESSFUL here means that the bind was refused, STATUS_NO_SUCH_DEVICE
                // that Start failed after a bind.
                ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), want.start);
                VESKCDC_FUNCTION_PIPES pipes;
                if (!NT_SUCCESS(want.start)) {
                    // Nothing of the function is left; a bind that was made is freed too.
                    EXPECT_EQ(e->FunctionContext, nullptr);
                    EXPECT_EQ(e->BoundClassDriver, nullptr);
                    // The single-endpoint case never binds, so the callback is not called. The
                    // case without an OUT pipe binds first and fails in Start, so its clean-up
                    // calls it once.
                    EXPECT_EQ(g_frees, want.start == STATUS_NO_SUCH_DEVICE ? 1 : 0);
                    // Asking for pipes without a function object is no error: the call succeeds
                    // and returns an empty answer, so callers must check the pointers and not just
                    // the status.
                    EXPECT_EQ(VESKCDC_GenericQueryPipes(m.device, &pipes), STATUS_SUCCESS);
                    EXPECT_EQ(pipes.InPipe, nullptr);
                    EXPECT_EQ(pipes.InterfaceInfo, nullptr);
                    return;
                }
                ASSERT_EQ(e->BoundClassDriver->QueryPipes(m.device, &pipes), STATUS_SUCCESS);
                // Both variants agree here because the interface itself has class 0xFF; the next
                // test separates them.
                EXPECT_EQ(pipes.FunctionKind, 0xFFu);
                EXPECT_EQ(Address(pipes.InPipe), want.in);
                EXPECT_EQ(Address(pipes.OutPipe), want.out);
                PVESKUSB_INTERFACE i0 = VESKUSB_FindInterface(m.device, nullptr, 0);
                ASSERT_NE(i0, nullptr);
                // The answer points at the current setting's own information, not at a copy, and
                // so is valid only as long as that setting's information is.
                EXPECT_EQ(pipes.InterfaceInfo, i0->CurrentSetting->InterfaceInformation);
                auto function = static_cast<PVESKCDC_GENERIC_FUNCTION>(e->FunctionContext);
                EXPECT_EQ(function->DeviceObject, m.device);
                EXPECT_EQ(function->Interface, i0);
                EXPECT_EQ(function->InterfaceDescriptor, i0->CurrentSetting->InterfaceDescriptor);
                // A handle is there only once the configuration has been selected on the device.
                // The IN pipe can be used unchecked, since each successful case has one; the bus
                // variant may lack an OUT pipe.
                EXPECT_NE(pipes.InPipe->PipeHandle, nullptr);
                EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_SUCCESS);
                EXPECT_EQ(g_frees, 1);
            });
        }
    }
}

// Class 0xFF cannot tell the variants apart, so 0x02 is tried as well: the bus variant then
// reports 0x02, while the port variant still reports 0xFF.
TEST(GenericClassDriver, TheBusVariantReportsTheInterfaceClass) {
    for (uint8_t cls : {0xFF, 0x02}) {
        for (Variant v : {Variant::Port, Variant::Bus}) {
            SCOPED_TRACE(cls);
            VESKUSB_DRIVER_DESCRIPTOR descriptor = DescriptorFor(v);
            auto model = Model({OneInterface({Ep(0x81, 2), Ep(0x01, 2)}, cls)});
            RunOnDevice(model, &descriptor, [&](Machine& m) {
                ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
                VESKCDC_FUNCTION_PIPES pipes;
                ASSERT_EQ(m.extension->BoundClassDriver->QueryPipes(m.device, &pipes), STATUS_SUCCESS);
                EXPECT_EQ(pipes.FunctionKind, v == Variant::Bus ? cls : 0xFFu);
                // A missing output structure is refused even while a function is bound and
                // started.
                EXPECT_EQ(m.extension->BoundClassDriver->QueryPipes(m.device, nullptr), STATUS_INVALID_PARAMETER);
                (void)VESKUSB_StopBoundFunction(m.device);
            });
        }
    }
}

// Interface 0 with settings 0 and 1, each with a bulk IN and a bulk OUT pipe of its own.
Bytes TwoSettings() {
    // The endpoint addresses differ between the settings, 0x81 and 0x01 against 0x82 and 0x02, so
    // an address alone shows which setting a pipe came from.
    return Config(1, {Iface(0, 0, 2), Ep(0x81, 2), Ep(0x01, 2), Iface(0, 1, 2), Ep(0x82, 2), Ep(0x02, 2)});
}

TEST(GenericClassDriver, QueryPipesFollowsTheCurrentSettingAfterASelection) {
    for (Variant v : {Variant::Port, Variant::Bus}) {
        SCOPED_TRACE(v == Variant::Port ? "port" : "bus");
        VESKUSB_DRIVER_DESCRIPTOR descriptor = DescriptorFor(v);
        RunOnDevice(Model({TwoSettings()}), &descriptor, [&](Machine& m) {
            // Binds the function without starting it, which gives the test the state between
            // Create and Start.
            ASSERT_EQ(VESKUSB_TryConfiguration(m.device, 1), STATUS_SUCCESS);
            PCVESKUSB_CLASS_DRIVER cls = m.extension->BoundClassDriver;
            VESKCDC_FUNCTION_PIPES pipes;
            // Before Start nothing is chosen.
            ASSERT_EQ(cls->QueryPipes(m.device, &pipes), STATUS_SUCCESS);
            EXPECT_EQ(pipes.InterfaceInfo, nullptr);
            EXPECT_EQ(pipes.InPipe, nullptr);
            EXPECT_EQ(pipes.OutPipe, nullptr);

            ASSERT_EQ(cls->Start(m.device), STATUS_SUCCESS);
            ASSERT_EQ(cls->QueryPipes(m.device, &pipes), STATUS_SUCCESS);
            EXPECT_EQ(Address(pipes.InPipe), 0x81);
            EXPECT_EQ(Address(pipes.OutPipe), 0x01);

            // The selection frees the interface information the pipes pointed into.
            ASSERT_EQ(VESKUSB_SelectAlternateSetting(m.device, 0, 1), STATUS_SUCCESS);
            // The pipes from the earlier query must not be used after the selection; callers have
            // to ask again, as here.
            ASSERT_EQ(cls->QueryPipes(m.device, &pipes), STATUS_SUCCESS);
            ASSERT_NE(pipes.InterfaceInfo, nullptr);
            EXPECT_EQ(pipes.InterfaceInfo->AlternateSetting, 1);
            EXPECT_EQ(Address(pipes.InPipe), 0x82);
            EXPECT_EQ(Address(pipes.OutPipe), 0x02);
            auto function = static_cast<PVESKCDC_GENERIC_FUNCTION>(m.extension->FunctionContext);
            // The function object must hold the same new pointers as the answer, or its later use
            // would follow the freed information of setting 0.
            EXPECT_EQ(function->InPipe, pipes.InPipe);
            EXPECT_EQ(function->InterfaceInformation, pipes.InterfaceInfo);

            EXPECT_EQ(cls->Destroy(m.device), STATUS_SUCCESS);
            EXPECT_EQ(m.extension->FunctionContext, nullptr);
            EXPECT_EQ(m.extension->BoundClassDriver, nullptr);
            // The class driver record is static and outlives the function, so it can still be
            // queried after Destroy and answers with no pipes.
            ASSERT_EQ(cls->QueryPipes(m.device, &pipes), STATUS_SUCCESS);
            EXPECT_EQ(pipes.InPipe, nullptr);
            EXPECT_EQ(cls->Destroy(m.device), STATUS_SUCCESS);   // nothing left to free
        });
    }
}

// Start is called directly on states that the binding walk would not produce. In each it must
// fail, and where a function object exists it must also detach it from the extension.
TEST(GenericClassDriver, StartWithoutAFunctionOrACurrentSettingFailsAndCleansUp) {
    for (PCVESKUSB_CLASS_DRIVER cls : {&VESKCDC_GenericClassDriver, &VESKCDC_GenericBusClassDriver}) {
        // Without a driver descriptor nothing is bound, so the extension holds no function object
        // until the test puts one there.
        RunOnDevice(Model({TwoSettings()}), nullptr, [&](Machine& m) {
            EXPECT_EQ(cls->Start(m.device), STATUS_UNSUCCESSFUL);   // no function object
            EXPECT_EQ(cls->Start(nullptr), STATUS_UNSUCCESSFUL);    // no extension
            // A function object whose interface was never selected (a failed retry).
            auto function = static_cast<PVESKCDC_GENERIC_FUNCTION>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKCDC_GENERIC_FUNCTION), VESKCDC_TAG_FUNCTION));
            ASSERT_NE(function, nullptr);
            // Zeroing leaves the pipe and interface information pointers null, as nothing has been
            // chosen yet.
            RtlZeroMemory(function, sizeof(*function));
            function->DeviceObject = m.device;
            // The interface is taken from the configuration tree without selecting the
            // configuration, so it has no current setting for Start to work on.
            function->Interface = VESKUSB_FindConfiguration(m.device, 1)->Interfaces;
            // From here on the object belongs to the extension. Start's failure path clears it
            // away, which is why the test does not free it.
            m.extension->FunctionContext = function;
            // Set by hand so that the check after Start can see it being cleared.
            m.extension->BoundClassDriver = cls;
            EXPECT_EQ(cls->Start(m.device), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(m.extension->FunctionContext, nullptr);
            EXPECT_EQ(m.extension->BoundClassDriver, nullptr);
        });
    }
}

// Pins the fields of the static records that the three drivers have in common, then those that set
// them apart.
TEST(GenericClassDriver, Records) {
    for (PCVESKUSB_CLASS_DRIVER cls :
         {&VESKCDC_GenericClassDriver, &VESKCDC_VendorClassDriver, &VESKCDC_GenericBusClassDriver}) {
        EXPECT_EQ(cls->Signature, 0x598464C0u);
        EXPECT_EQ(cls->EndSignature, 0xB91811D0u);
        EXPECT_EQ(cls->InterfaceSubClass, -1);
        EXPECT_EQ(cls->InterfaceProtocol, -1);
        // This slot holds a callable function that just fails, unlike the optional entries checked
        // below, which are null and must be tested before a call.
        EXPECT_EQ(cls->Reserved0(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(cls->Reserved5 == nullptr && cls->CreateEx == nullptr && cls->StartEx == nullptr &&
                    cls->DestroyEx == nullptr && cls->QueryPipesEx == nullptr);
    }
    EXPECT_EQ(VESKCDC_GenericClassDriver.InterfaceClass, 0u);
    EXPECT_EQ(VESKCDC_GenericBusClassDriver.InterfaceClass, 0u);
    EXPECT_EQ(VESKCDC_VendorClassDriver.InterfaceClass, 0xFFu);
    // The vendor record shares the port variant's Create and differs from it in the interface
    // class, 0xFF instead of 0.
    EXPECT_EQ(VESKCDC_VendorClassDriver.Create, VESKCDC_GenericClassDriver.Create);
}

}  // namespace
