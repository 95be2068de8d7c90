// The outside libraries loaded as images, over the matrix of OS codes and their failure settings.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "outside/outside_sim.h"
#include "pn48cm.h"
#include "pn48wh.h"

namespace {

// Each library is opened with dlopen and its exports are called through dlsym, while the test
// changes the answers through sim::outside::Configure. That works because the settings live
// outside the images and are shared with the test. The parameterized tests run the support
// operations once per image; the last test follows serial handles through the pn48cm image and
// then checks the recorded calls.
struct Image {
    explicit Image(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Image() {
        if (handle != nullptr) dlclose(handle);
    }
    template <typename Fn>
    Fn Get(const char* name) const {
        // A missing export gives null, which the tests use both to require an export and to prove
        // that one is absent.
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
    void* handle;
};

const char* const kImages[] = {PN48CM_IMAGE, PN48WH_IMAGE};
const ULONG kOsCodes[] = {1, 2, 3, 4, 5, 6, 11, 12, 13};

class OutsideLibrary : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_NE(image.handle, nullptr) << dlerror(); }
    // Clears the configured failures, so that they do not leak into the next test.
    void TearDown() override { sim::outside::Configure({}); }
    Image image{GetParam()};
};

TEST_P(OutsideLibrary, ReportsTheMachinesOsCodeAndFirstRelease) {
    auto query = image.Get<decltype(&VESKWH_QuerySystemVersion)>("VESKWH_QuerySystemVersion");
    auto gold = image.Get<decltype(&VESKWH_QuerySystem98Gold)>("VESKWH_QuerySystem98Gold");
    ASSERT_NE(query, nullptr);
    ASSERT_NE(gold, nullptr);
    for (ULONG code : kOsCodes) {
        sim::outside::Settings s;
        s.osCode = code;
        sim::outside::Configure(s);
        // A value outside the tested codes, so a query that succeeds without writing is caught.
        ULONG got = 0xFFFF;
        EXPECT_EQ(query(&got), STATUS_SUCCESS);
        EXPECT_EQ(got, code);
        EXPECT_EQ(NT_SUCCESS(gold()), code == 1) << "code " << code;
    }
    EXPECT_EQ(query(nullptr), STATUS_INVALID_PARAMETER);

    // An explicit system98Gold overrides the rule tied to the OS code: code 5 alone would report
    // failure, but here the query succeeds.
    sim::outside::Settings forced;
    forced.osCode = 5;
    forced.system98Gold = true;
    sim::outside::Configure(forced);
    EXPECT_EQ(gold(), STATUS_SUCCESS);
}

struct Lookup {
    const char* name;
    void* expected;
};

TEST_P(OutsideLibrary, LookupsFindTheKernelRoutinesAndFailOneByOne) {
    const Lookup lookups[] = {
        {"VESKWH_FindIoOpenDeviceRegistryKey", (void*)&IoOpenDeviceRegistryKey},
        {"VESKWH_FindIoRegisterDeviceInterface", (void*)&IoRegisterDeviceInterface},
        {"VESKWH_FindIoSetDeviceInterfaceState", (void*)&IoSetDeviceInterfaceState},
        {"VESKWH_FindPoCallDriver", (void*)&PoCallDriver},
        {"VESKWH_FindPoStartNextPowerIrp", (void*)&PoStartNextPowerIrp},
        {"VESKWH_FindPoRequestPowerIrp", (void*)&PoRequestPowerIrp},
        {"VESKWH_FindPoSetPowerState", (void*)&PoSetPowerState},
        {"VESKWH_FindIoGetAttachedDeviceReference", (void*)&IoGetAttachedDeviceReference},
    };
    // Compared as text, because equal string literals need not share one address.
    bool isWh = std::string(GetParam()) == PN48WH_IMAGE;
    for (const Lookup& l : lookups) {
        // The lookups differ in the routine type they return, but each writes a single pointer, so
        // one void** signature serves for the whole table.
        auto find = image.Get<NTSTATUS (*)(void**)>(l.name);
        bool whOnly = std::string(l.name) == "VESKWH_FindIoGetAttachedDeviceReference";
        // This lookup belongs to pn48wh alone; in the pn48cm image its absence is what is tested.
        if (whOnly && !isWh) {
            EXPECT_EQ(find, nullptr) << "pn48cm exports " << l.name;
            continue;
        }
        ASSERT_NE(find, nullptr) << l.name;
        for (ULONG code : kOsCodes) {
            sim::outside::Settings s;
            s.osCode = code;
            sim::outside::Configure(s);
            void* out = nullptr;
            EXPECT_EQ(find(&out), STATUS_SUCCESS) << l.name;
            EXPECT_EQ(out, l.expected) << l.name;
        }
        sim::outside::Settings failing;
        // One name fails at a time, the one looked up in this pass.
        failing.failing = {l.name};
        sim::outside::Configure(failing);
        // The variable's start value is an address no lookup returns, so an unchanged pointer
        // proves that the failing call wrote nothing.
        void* out = &failing;
        EXPECT_FALSE(NT_SUCCESS(find(&out))) << l.name;
        EXPECT_EQ(out, &failing) << l.name << " wrote its output on failure";
        // The failure is still configured here, so this also fixes the order of checks: a null
        // output is reported before the configured failure.
        EXPECT_EQ(find(nullptr), STATUS_INVALID_PARAMETER) << l.name;
    }
    sim::outside::Settings failing;
    failing.failing = {"VESKWH_QuerySystemVersion", "VESKWH_QuerySystem98Gold"};
    // With OS code 1 the gold query would succeed by default, so its failure can come from the
    // configured name alone.
    failing.osCode = 1;
    sim::outside::Configure(failing);
    ULONG code = 77;
    EXPECT_FALSE(NT_SUCCESS(image.Get<decltype(&VESKWH_QuerySystemVersion)>("VESKWH_QuerySystemVersion")(&code)));
    EXPECT_EQ(code, 77u);
    EXPECT_FALSE(NT_SUCCESS(image.Get<decltype(&VESKWH_QuerySystem98Gold)>("VESKWH_QuerySystem98Gold")()));
}

// Comparing pointers is enough here, since the parameters are copies of the pointers in kImages.
INSTANTIATE_TEST_SUITE_P(Images, OutsideLibrary, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param == kImages[0] ? "pn48cm" : "pn48wh"); });

TEST(SerialRegistration, HandlesLiveFromAddToRemoveAndEveryCallIsRecorded) {
    Image cm(PN48CM_IMAGE);
    ASSERT_NE(cm.handle, nullptr) << dlerror();
    auto add = cm.Get<decltype(&VESKCM_AddSerialDevice)>("VESKCM_AddSerialDevice");
    auto remove = cm.Get<decltype(&VESKCM_RemoveSerialDevice)>("VESKCM_RemoveSerialDevice");
    auto reestablish = cm.Get<decltype(&VESKCM_ReestablishSerialConnection)>("VESKCM_ReestablishSerialConnection");
    ASSERT_TRUE(add && remove && reestablish);
    sim::outside::Configure({});
    // The counts are taken as a baseline, because Configure does not clear earlier calls or
    // registrations.
    size_t before = sim::outside::SerialCalls().size();
    size_t open = sim::outside::OpenSerialRegistrations();

    DEVICE_OBJECT port{}, pdo{}, port2{};
    ULONG_PTR h1 = add(&port, &pdo);
    ULONG_PTR h2 = add(&port2, &pdo);
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h2, 0u);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(sim::outside::OpenSerialRegistrations(), open + 2);
    EXPECT_EQ(reestablish(h1), STATUS_SUCCESS);
    remove(h1);
    EXPECT_EQ(reestablish(h1), STATUS_INVALID_HANDLE);
    remove(h1);   // a second removal is recorded, not honoured

    // h2 is still registered, so its reestablish reaches the configured failure instead of the
    // unknown-handle result. Removal is not in the failing set and brings the open count back to
    // the baseline.
    sim::outside::Settings failing;
    failing.failing = {"VESKCM_AddSerialDevice", "VESKCM_ReestablishSerialConnection"};
    sim::outside::Configure(failing);
    EXPECT_EQ(add(&port, &pdo), 0u);
    EXPECT_EQ(reestablish(h2), STATUS_UNSUCCESSFUL);
    remove(h2);
    EXPECT_EQ(sim::outside::OpenSerialRegistrations(), open);

    auto calls = sim::outside::SerialCalls();
    // Nine calls in order: two adds, reestablish and remove of h1, the same two again on the dead
    // handle, then the failed add, the failed reestablish and the removal of h2. Indexes 3 to 5
    // below are thus the first removal and the two calls with an unknown handle.
    ASSERT_EQ(calls.size(), before + 9);
    const sim::outside::SerialCall* c = &calls[before];
    EXPECT_EQ(c[0].kind, sim::outside::SerialCall::Add);
    EXPECT_EQ(c[0].port, &port);
    EXPECT_EQ(c[0].pdo, &pdo);
    EXPECT_EQ(c[0].handle, h1);
    EXPECT_EQ(c[3].kind, sim::outside::SerialCall::Remove);
    EXPECT_TRUE(c[3].knownHandle);
    EXPECT_FALSE(c[4].knownHandle);
    EXPECT_FALSE(c[5].knownHandle);
    EXPECT_EQ(c[6].handle, 0u);
    EXPECT_EQ(c[6].status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::outside::FormatSerialCall(c[0]), "VESKCM_AddSerialDevice -> " + std::to_string(h1));
}

}  // namespace
