// Interface binding: acceptance, the walk over interfaces and settings, the bind and its undo,
// and what binding does at start and stop, with recording class drivers over a virtual device.
#include <map>
#include <string>

#include "framework/binding/binding.h"
#include "framework/config/config_choice.h"
#include "framework/config/config_select.h"
#include "framework/binding/tests/binding_machine.h"

namespace {

using namespace bindtest;

// Runs binding, start and stop on a simulated device and compares the calls that reach the class
// drivers and hooks with an expected list. Each test fills a Script, points g at it and runs its
// body through RunOnDevice. The recording callbacks log an event, then answer success or the
// status scripted for that event. The objects that Create allocates carry this pool tag, so
// counting the tag's blocks shows whether an undone bind, a failed start or a stop freed what it
// should.
constexpr ULONG kTag = MAKE_POOL_TAG("Tfun");

// What the recording class drivers and hooks did, and how they answer: an event named in
// `fail` answers with that status. Create selects what it is offered unless told otherwise.
struct Script {
    // Holds the events in call order, including those that answered with a failure, since Answer
    // logs before it looks up the status.
    std::vector<std::string> log;
    // Keys must equal the whole logged text, position included: "A.Create 0/0" fails only setting
    // 0 of interface 0, and "A.Create 0/1" still succeeds.
    std::map<std::string, NTSTATUS> fail;
    bool createSelects = true;
    bool startCleansUp = false;   // a failing class Start destroys its own object
    // Zero means no replacement, which works because configuration indexes start at 1.
    ULONG selectInstead = 0;      // Create selects this configuration index instead
};
// The callbacks receive no test context, so they reach the script through this global. It points
// at a local of the running test: set it before RunOnDevice and clear it before that local is
// gone.
Script* g = nullptr;

NTSTATUS Answer(const std::string& event) {
    g->log.push_back(event);
    auto it = g->fail.find(event);
    return it != g->fail.end() ? it->second : STATUS_SUCCESS;
}

// Gives "interface/setting", so setting 1 of interface 0 reads "0/1". The expected logs and the
// keys of fail depend on this form.
std::string At(PVESKUSB_SETTING s) {
    return std::to_string(s->Interface->InterfaceNumber) + "/" + std::to_string(s->AlternateSetting);
}

// Indexed by the Id template argument of the callbacks, so the order must agree with the Record
// numbers below: Record<4> logs as "C".
const char* const kNames[] = {"A", "B", "N", "Z", "C", "D"};

template <int Id>
NTSTATUS Create(PDEVICE_OBJECT device, PVESKUSB_SETTING setting, PVOID* context) {
    // The scripted answer comes before any device or pool work, so a scripted failure leaves no
    // selection and no object to undo.
    NTSTATUS status = Answer(std::string(kNames[Id]) + ".Create " + At(setting));
    if (!NT_SUCCESS(status)) return status;
    if (g->createSelects) {
        PVESKUSB_CONFIGURATION c = setting->Interface->Configuration;
        if (g->selectInstead != 0) c = VESKUSB_FindConfiguration(device, g->selectInstead);
        // The configuration has to be selected first, because an alternate setting belongs to an
        // interface of the active configuration. A failure of either request returns before the
        // allocation.
        status = VESKUSB_SelectConfiguration(device, c->Descriptor);
        if (NT_SUCCESS(status))
            status = VESKUSB_SelectAlternateSetting(device, setting->Interface->InterfaceNumber, setting->AlternateSetting);
        if (!NT_SUCCESS(status)) return status;
    }
    *context = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    // The 16 bytes are never read; the block exists so that FunctionContext is non-null and a leak
    // shows up under kTag.
    return *context != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

template <int Id>
NTSTATUS Destroy(PDEVICE_OBJECT device) {
    // The scripted status is only reported. The object is freed even when Destroy answers with a
    // failure, so a test can script one without leaking.
    NTSTATUS status = Answer(std::string(kNames[Id]) + ".Destroy");
    PVESKUSB_DEVICE_EXTENSION e = VESKUSB_GetExtension(device);
    if (e->FunctionContext != nullptr) ExFreePool(e->FunctionContext);
    // Clearing the pointer makes a repeated call harmless and shows the framework that no object
    // is left.
    e->FunctionContext = nullptr;
    return status;
}

template <int Id>
NTSTATUS Start(PDEVICE_OBJECT device) {
    NTSTATUS status = Answer(std::string(kNames[Id]) + ".Start");
    // Calling Destroy here logs "A.Destroy" from inside Start. The framework must then not destroy
    // again, or the log would hold that event twice.
    if (!NT_SUCCESS(status) && g->startCleansUp) (void)Destroy<Id>(device);
    return status;
}

// Fills the record by position, so the order must follow the slots of VESKUSB_CLASS_DRIVER. Only
// Create, Start and, unless turned off, Destroy are set; both reserved slots, QueryPipes and the
// four Ex operations stay null.
template <int Id>
constexpr VESKUSB_CLASS_DRIVER Record(ULONG cls, SHORT sub = -1, SHORT proto = -1, bool destroy = true) {
    return {VESKUSB_CLASS_DRIVER_SIGNATURE, cls, sub, proto, nullptr, Create<Id>, Start<Id>,
            destroy ? Destroy<Id> : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            VESKUSB_CLASS_DRIVER_END_SIGNATURE};
}

// kA and kB accept the same class, so only their order in a table decides which one is offered a
// setting.
const VESKUSB_CLASS_DRIVER kA = Record<0>(0xFF);
const VESKUSB_CLASS_DRIVER kB = Record<1>(0xFF);
const VESKUSB_CLASS_DRIVER kN = Record<2>(0xFF, -1, -1, false);   // no Destroy
// No interface built by TwoInterfaces has class 0, so this record can bind there only through a
// Match hook.
const VESKUSB_CLASS_DRIVER kZ = Record<3>(0);
const VESKUSB_CLASS_DRIVER kC = Record<4>(0x0A);
// Interface 1 of TwoInterfaces has protocol 0, so this record is refused there while kC, which
// takes any protocol, is accepted.
const VESKUSB_CLASS_DRIVER kD = Record<5>(0x0A, 0, 1);   // protocol 1 only

NTSTATUS MatchAll(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING s) { return Answer("Match " + At(s)); }
// The answer of the script is dropped, so an entry in fail cannot change the outcome; only the
// alternate setting number counts.
NTSTATUS MatchSetting1(PVESKUSB_DEVICE_EXTENSION, PCVESKUSB_BINDING, PVESKUSB_SETTING s) {
    (void)Answer("Match " + At(s));
    return s->AlternateSetting == 1 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}
NTSTATUS Init(PVESKUSB_DEVICE_EXTENSION e, PCVESKUSB_BINDING, PVESKUSB_SETTING s) {
    // An Init failure makes the framework undo the bind with the object not yet published, so Init
    // must not rely on FunctionContext.
    EXPECT_EQ(e->FunctionContext, nullptr);   // recorded only after Init
    return Answer("Init " + At(s));
}
void Free(PVESKUSB_DEVICE_EXTENSION) { (void)Answer("Free"); }

NTSTATUS StartHook(PDEVICE_OBJECT) { return Answer("StartDevice"); }
NTSTATUS StopHook(PDEVICE_OBJECT) { return Answer("StopDevice"); }

// Interface 0 (vendor-specific) with settings 0 and 1, interface 1 (class 0x0A, protocol 0).
Bytes TwoInterfaces(uint8_t value = 1, uint8_t attributes = 0x80) {
    // Setting 0 of interface 0 uses endpoints 0x81 and 0x01, setting 1 uses 0x82 and 0x02, and
    // interface 1 uses 0x83 and 0x03. A full walk therefore offers 0/0, 0/1 and 1/0 in that order.
    // In attributes, bit 0x20 is remote wakeup: 0x80 lacks it and 0xA0 has it.
    return Config(2,
                  {Iface(0, 0, 2), Ep(0x81, 2), Ep(0x01, 2), Iface(0, 1, 2), Ep(0x82, 2), Ep(0x02, 2),
                   Iface(1, 0, 2, 0x0A), Ep(0x83, 2), Ep(0x03, 2)},
                  value, attributes);
}

VESKUSB_DRIVER_DESCRIPTOR Descriptor(const VESKUSB_BINDING* bindings) {
    VESKUSB_DRIVER_DESCRIPTOR d = {};
    // Only the pointer is kept, so the table must outlive the descriptor and every use the device
    // makes of it.
    d.Bindings = bindings;
    d.StartDevice = StartHook;
    d.StopDevice = StopHook;
    return d;
}

using Log = std::vector<std::string>;

// One row describes a walk over TwoInterfaces: the table and scripted failures going in, then the
// exact log, the returned status and the bound entry coming out.
struct WalkCase {
    const char* name;
    std::vector<VESKUSB_BINDING> table;   // without the end entry
    std::map<std::string, NTSTATUS> fail;
    Log log;
    NTSTATUS result;
    int boundEntry;                       // -1: nothing bound
    const char* boundAt;                  // interface/setting selected on the device
};

// The rows fix the walk order: settings are visited one after another, and a failed Create or Init
// moves on to the next setting. With {kA}, {kC} and all Creates failing, the log runs 0/0, 0/1,
// 1/0 and the result is the status of 1/0, the last one. A walk in which no entry accepts a
// setting logs nothing and gives STATUS_UNSUCCESSFUL.
TEST(Binding, WalkOfOneConfiguration) {
    const NTSTATUS kFail = STATUS_DEVICE_DATA_ERROR, kLast = STATUS_NOT_SUPPORTED;
    const std::vector<WalkCase> cases = {
        {"the first matching entry wins", {{&kA}, {&kB}}, {}, {"A.Create 0/0"}, STATUS_SUCCESS, 0, "0/0"},
        {"a Create failure moves to the next setting, not to the next entry",
         {{&kA}, {&kB}},
         {{"A.Create 0/0", kFail}},
         {"A.Create 0/0", "A.Create 0/1"},
         STATUS_SUCCESS,
         0,
         "0/1"},
        {"a Match hook binds a class the record does not name",
         {{&kZ, nullptr, MatchAll}},
         {},
         {"Match 0/0", "Z.Create 0/0"},
         STATUS_SUCCESS,
         0,
         "0/0"},
        {"without Match the record's class decides", {{&kZ}}, {}, {}, STATUS_UNSUCCESSFUL, -1, nullptr},
        {"only setting 1 accepted binds setting 1",
         {{&kZ, nullptr, MatchSetting1}},
         {},
         {"Match 0/0", "Match 0/1", "Z.Create 0/1"},
         STATUS_SUCCESS,
         0,
         "0/1"},
        {"subclass and protocol must match unless any",
         {{&kD}, {&kC}},
         {},
         {"C.Create 1/0"},
         STATUS_SUCCESS,
         1,
         "1/0"},
        {"an Init failure undoes the bind and the walk goes on",
         {{&kA, nullptr, nullptr, Init, Free}},
         {{"Init 0/0", kFail}},
         {"A.Create 0/0", "Init 0/0", "A.Destroy", "A.Create 0/1", "Init 0/1"},
         STATUS_SUCCESS,
         0,
         "0/1"},
        {"an Init failure of a class without Destroy frees its object",
         {{&kN, nullptr, nullptr, Init, Free}},
         {{"Init 0/0", kFail}},
         {"N.Create 0/0", "Init 0/0", "N.Create 0/1", "Init 0/1"},
         STATUS_SUCCESS,
         0,
         "0/1"},
        {"nothing binds: the last failure",
         {{&kA}, {&kC}},
         {{"A.Create 0/0", kFail}, {"A.Create 0/1", kFail}, {"C.Create 1/0", kLast}},
         {"A.Create 0/0", "A.Create 0/1", "C.Create 1/0"},
         kLast,
         -1,
         nullptr},
        {"nothing binds after Init failures: Init's status",
         {{&kN, nullptr, nullptr, Init}, {&kC, nullptr, nullptr, Init}},
         {{"Init 0/0", kFail}, {"Init 0/1", kFail}, {"Init 1/0", kLast}},
         {"N.Create 0/0", "Init 0/0", "N.Create 0/1", "Init 0/1", "C.Create 1/0", "Init 1/0", "C.Destroy"},
         kLast,
         -1,
         nullptr},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VESKUSB_BINDING> table = c.table;
        // The empty entry, with its null ClassDriver, ends the table. It is added before data() is
        // taken, since growing the vector later could move the entries and leave the descriptor's
        // pointer dangling.
        table.push_back({});
        VESKUSB_DRIVER_DESCRIPTOR descriptor = Descriptor(table.data());
        auto model = Model({TwoInterfaces()});
        Script script;
        script.fail = c.fail;
        g = &script;
        RunOnDevice(
            model, &descriptor,
            [&](Machine& m) {
                EXPECT_EQ(VESKUSB_TryConfiguration(m.device, 1), c.result);
                EXPECT_EQ(script.log, c.log);
                PVESKUSB_DEVICE_EXTENSION e = m.extension;
                if (c.boundEntry < 0) {
                    EXPECT_EQ(e->BoundBinding, nullptr);
                    EXPECT_EQ(e->BoundClassDriver, nullptr);
                    EXPECT_EQ(e->FunctionContext, nullptr);
                    EXPECT_EQ(e->UsbConfigurationDescriptor, nullptr);
                    // Counted inside the body, so the failed walk itself must have freed each
                    // object, not the teardown that follows.
                    EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 0u);
                    return;
                }
                // Compares addresses: the extension must point at the very entry of the table that
                // bound, which tells apart entries with equal contents.
                EXPECT_EQ(e->BoundBinding, &table[c.boundEntry]);
                EXPECT_EQ(e->BoundClassDriver, table[c.boundEntry].ClassDriver);
                EXPECT_NE(e->FunctionContext, nullptr);
                EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 1u);   // undone binds left nothing behind
                EXPECT_EQ(e->UsbConfigurationDescriptor, VESKUSB_FindConfiguration(m.device, 1)->Descriptor);
                std::string at = std::string(c.boundAt);
                // Reads single digits from fixed places: "0/1" gives interface 0 from at[0] and
                // setting 1 from at[2]. Numbers of two digits would not fit this form.
                uint8_t number = (uint8_t)(at[0] - '0'), alternate = (uint8_t)(at[2] - '0');
                EXPECT_EQ(model->alternateSetting(number), alternate);
                // The model above shows what the device was told; this shows that the tree
                // recorded the same interface as bound.
                EXPECT_EQ(e->ConfigurationTree->SelectedConfiguration->BoundInterface,
                          VESKUSB_FindInterface(m.device, nullptr, number));
                // The walk was run without a start, so the test has to release the object itself.
                // kN has no Destroy and needs the explicit free; for the others Destroy has
                // already cleared FunctionContext, so nothing is freed twice.
                if (e->BoundClassDriver->Destroy != nullptr) (void)e->BoundClassDriver->Destroy(m.device);
                if (e->FunctionContext != nullptr) ExFreePool(e->FunctionContext);
                e->FunctionContext = nullptr;
            },
            {kTag});
    }
    g = nullptr;
}

// Each refusal has to come before a class driver is called, which the empty log at the end proves.
// The device has configurations 1 and 2, so indexes 0 and 3 lie just outside the range, and
// configuration 2 has no interface to offer.
TEST(Binding, MissingConfigurationOrNoBindingTable) {
    auto model = Model({TwoInterfaces(), Config(0, {}, 2)});
    Script script;
    g = &script;
    const VESKUSB_BINDING table[] = {{&kA}, {}};
    VESKUSB_DRIVER_DESCRIPTOR descriptor = Descriptor(table);
    RunOnDevice(model, &descriptor, [&](Machine& m) {
        EXPECT_EQ(VESKUSB_TryConfiguration(m.device, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(VESKUSB_TryConfiguration(m.device, 3), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(VESKUSB_TryConfiguration(m.device, 2), STATUS_UNSUCCESSFUL);   // no interfaces
        EXPECT_EQ(m.extension->UsbConfigurationDescriptor, nullptr);
        // Without a driver descriptor there is no binding table, so configuration 1, which kA
        // would otherwise bind, is refused too.
        m.extension->DriverDescriptor = nullptr;
        EXPECT_EQ(VESKUSB_TryConfiguration(m.device, 1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(VESKUSB_FindBinding(m.device, nullptr), nullptr);
        EXPECT_EQ(VESKUSB_BindFunction(nullptr, m.device, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(script.log.empty());
    });
    g = nullptr;
}

// allow, attributes and enabledBefore are the inputs of the wakeup rule, createSelects and
// selectInstead steer Create, and enabled and capable are the values expected after the walk.
struct WakeCase {
    const char* name;
    ULONG allow;
    uint8_t attributes;
    bool createSelects;
    ULONG selectInstead;
    ULONG enabledBefore;
    ULONG enabled;
    BOOLEAN capable;
};

// The rule must look at the configuration that Create really selected. In the last row
// configuration 2 is walked and can wake, but Create selects configuration 1 with attributes 0x80,
// so wakeup ends up off. When nothing is selected, both fields keep their values. In the other
// rows enabledBefore is the opposite of the expected value, so a rule that was not applied would
// be noticed.
TEST(Binding, RemoteWakeupRuleIsAppliedAgainForTheSelectedConfiguration) {
    const std::vector<WakeCase> cases = {
        {"allowed and the configuration can wake", 1, 0xA0, true, 0, 0, 1, TRUE},
        {"not allowed", 0, 0xA0, true, 0, 1, 0, FALSE},
        {"the configuration cannot wake", 1, 0x80, true, 0, 1, 0, FALSE},
        {"nothing selected: both stay", 0, 0xA0, false, 0, 1, 1, FALSE},
        {"another configuration selected", 1, 0xA0, true, 1, 1, 0, FALSE},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VESKUSB_BINDING table[] = {{&kA}, {}};
        VESKUSB_DRIVER_DESCRIPTOR descriptor = Descriptor(table);
        // Configuration 1 cannot wake; configuration 2 is the one walked.
        auto model = Model({TwoInterfaces(1, 0x80), TwoInterfaces(2, c.attributes)});
        Script script;
        script.createSelects = c.createSelects;
        script.selectInstead = c.selectInstead;
        g = &script;
        RunOnDevice(
            model, &descriptor,
            [&](Machine& m) {
                PVESKUSB_DEVICE_EXTENSION e = m.extension;
                e->AllowRemoteWakeup = c.allow;
                e->RemoteWakeupEnabled = c.enabledBefore;
                e->RemoteWakeupCapable = FALSE;
                ASSERT_EQ(VESKUSB_TryConfiguration(m.device, 2), STATUS_SUCCESS);
                EXPECT_EQ(e->RemoteWakeupEnabled, c.enabled);
                EXPECT_EQ(e->RemoteWakeupCapable, c.capable);
                PVESKUSB_CONFIGURATION walked = VESKUSB_FindConfiguration(m.device, 2);
                // With selectInstead set, the selected configuration is not the walked one, so the
                // walked one's BoundInterface is left out of the check.
                if (c.createSelects && c.selectInstead == 0) {
                    // kA accepts interface 0 at once, and that interface is the head of the
                    // configuration's list.
                    EXPECT_EQ(walked->BoundInterface, walked->Interfaces);
                }
                if (!c.createSelects) {
                    // Create succeeded without selecting, so there was no selected configuration
                    // in which to record the interface.
                    EXPECT_EQ(walked->BoundInterface, nullptr);
                }
                (void)VESKUSB_StopBoundFunction(m.device);
            },
            {kTag});
    }
    g = nullptr;
}

// A start binds, runs Init, then the class Start, then the StartDevice hook. A stop runs the
// StopDevice hook while the function object still exists, then Destroy, then Free. The second
// round proves that a stop leaves nothing that blocks a new bind or makes Free run twice.
TEST(Binding, StopThenStartBindsAgainAndFreesOncePerStop) {
    const VESKUSB_BINDING table[] = {{&kA, nullptr, nullptr, Init, Free}, {}};
    VESKUSB_DRIVER_DESCRIPTOR descriptor = Descriptor(table);
    auto model = Model({TwoInterfaces()});
    Script script;
    g = &script;
    RunOnDevice(
        model, &descriptor,
        [&](Machine& m) {
            const Log start = {"A.Create 0/0", "Init 0/0", "A.Start", "StartDevice"};
            const Log stop = {"StopDevice", "A.Destroy", "Free"};
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                script.log.clear();
                ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
                EXPECT_EQ(script.log, start);
                EXPECT_EQ(model->configurationValue(), 1);
                script.log.clear();
                EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_SUCCESS);
                EXPECT_EQ(script.log, stop);
                EXPECT_EQ(m.extension->FunctionContext, nullptr);
                // Between a stop and the next start the last bound entry stays recorded.
                EXPECT_EQ(m.extension->BoundBinding, &table[0]);
                EXPECT_EQ(m.extension->BoundClassDriver, &kA);
                // The stop alone is not expected to reset the configuration. Unconfiguring brings
                // the device back to value 0, so the value of 1 in the next round must come from a
                // new selection.
                ASSERT_EQ(VESKUSB_UnconfigureDevice(m.device), STATUS_SUCCESS);
                EXPECT_EQ(model->configurationValue(), 0);
            }
            // The class driver's Destroy decides the stop's status, not the StopDevice hook.
            ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
            script.fail = {{"StopDevice", STATUS_UNSUCCESSFUL}};
            EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_SUCCESS);
            (void)VESKUSB_UnconfigureDevice(m.device);
            // Assigning replaces the whole map, so StopDevice succeeds again and the busy status
            // can only come from Destroy. The recording Destroy still frees its object, which
            // keeps the pool check after the body at zero.
            script.fail = {{"A.Destroy", STATUS_DEVICE_BUSY}};
            ASSERT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
            EXPECT_EQ(VESKUSB_StopBoundFunction(m.device), STATUS_DEVICE_BUSY);
        },
        {kTag});
    g = nullptr;
}

struct StartFailureCase {
    const char* name;
    std::map<std::string, NTSTATUS> fail;
    bool startCleansUp;
    Log log;
};

// Whatever step fails, the start must return that step's status and leave no object behind. The
// first two rows expect the same log although Destroy is called by the framework in one and by the
// class Start in the other: it must run exactly once, and Free must follow in both. A start that
// never bound calls neither.
TEST(Binding, AStartThatFailsAfterTheBindDestroysAndFrees) {
    const NTSTATUS kFail = STATUS_DEVICE_DATA_ERROR;
    const std::vector<StartFailureCase> cases = {
        {"class Start fails", {{"A.Start", kFail}}, false,
         {"A.Create 0/0", "Init 0/0", "A.Start", "A.Destroy", "Free"}},
        {"class Start fails and cleans up its own object", {{"A.Start", kFail}}, true,
         {"A.Create 0/0", "Init 0/0", "A.Start", "A.Destroy", "Free"}},
        {"the StartDevice hook fails", {{"StartDevice", kFail}}, false,
         {"A.Create 0/0", "Init 0/0", "A.Start", "StartDevice", "A.Destroy", "Free"}},
        {"nothing binds: no Destroy and no Free", {{"A.Create 0/0", kFail}, {"A.Create 0/1", kFail}}, false,
         {"A.Create 0/0", "A.Create 0/1"}},
    };
    for (const StartFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VESKUSB_BINDING table[] = {{&kA, nullptr, nullptr, Init, Free}, {}};
        VESKUSB_DRIVER_DESCRIPTOR descriptor = Descriptor(table);
        // With interface 0 alone the walk has just two offers, so failing Create at 0/0 and 0/1 is
        // enough to leave nothing bound.
        auto model = Model({Config(1, {Iface(0, 0, 2), Ep(0x81, 2), Ep(0x01, 2), Iface(0, 1, 2), Ep(0x82, 2),
                                       Ep(0x02, 2)})});
        Script script;
        script.fail = c.fail;
        script.startCleansUp = c.startCleansUp;
        g = &script;
        RunOnDevice(
            model, &descriptor,
            [&](Machine& m) {
                EXPECT_EQ(VESKUSB_StartBoundFunction(m.device), kFail);
                EXPECT_EQ(script.log, c.log);
                EXPECT_EQ(m.extension->FunctionContext, nullptr);
                EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 0u);
            },
            {kTag});
    }
    g = nullptr;
}

NTSTATUS ConfigureHook(PDEVICE_OBJECT) { return Answer("ConfigureDevice"); }

// A ConfigureDevice hook takes over the whole choice, so kA is never offered a setting even though
// it would match. The StartDevice hook still runs with no function bound. When the configure hook
// fails, its status is returned, StartDevice is skipped and the device stays at configuration
// value 0.
TEST(Binding, TheDescriptorsConfigureHookReplacesTheFrameworksConfiguration) {
    const VESKUSB_BINDING table[] = {{&kA}, {}};
    VESKUSB_DRIVER_DESCRIPTOR descriptor = Descriptor(table);
    descriptor.ConfigureDevice = ConfigureHook;
    auto model = Model({TwoInterfaces()});
    Script script;
    g = &script;
    RunOnDevice(model, &descriptor, [&](Machine& m) {
        EXPECT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_SUCCESS);
        EXPECT_EQ(script.log, (Log{"ConfigureDevice", "StartDevice"}));
        script.log.clear();
        script.fail = {{"ConfigureDevice", STATUS_NOT_SUPPORTED}};
        EXPECT_EQ(VESKUSB_StartBoundFunction(m.device), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(script.log, (Log{"ConfigureDevice"}));
        EXPECT_EQ(model->configurationValue(), 0);
    });
    g = nullptr;
}

}  // namespace
