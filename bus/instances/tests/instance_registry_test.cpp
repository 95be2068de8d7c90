// The instance registry's lock: taken only at PASSIVE_LEVEL.
#include <gtest/gtest.h>

#include "bus/instances/instance_registry.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

// Only FdoExtension and DriverObject are filled in, as the lock reads nothing else from the
// context. The raised-IRQL call must come before the first successful lock, which creates the
// registry and would make the null lookup after it fail.
TEST(BusInstanceRegistry, NoLockAbovePassiveLevel) {
    auto result = RunMachine(12, [&] {
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\businst", nullptr, &driver), STATUS_SUCCESS);
        VESKUSB_DEVICE_EXTENSION extension{};
        extension.DriverObject = driver;
        CDCBUS_BUS_CONTEXT context{};
        context.FdoExtension = &extension;

        KIRQL old;
        // At DISPATCH_LEVEL the lock returns before it looks up or allocates the extension. The
        // IRQL must be lowered again before the calls below, which need PASSIVE_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(CDCBUS_LockInstanceRegistry(&context), nullptr);
        KeLowerIrql(old);
        EXPECT_EQ(IoGetDriverObjectExtension(driver, const_cast<char*>(CDCBUS_InstanceRegistryTag)), nullptr)
            << "not made above PASSIVE_LEVEL";

        PCDCBUS_INSTANCE_REGISTRY registry = CDCBUS_LockInstanceRegistry(&context);
        ASSERT_NE(registry, nullptr);
        EXPECT_EQ(registry->DriverObject, driver);
        EXPECT_EQ(registry->First, nullptr);
        CDCBUS_UnlockInstanceRegistry(registry);
        EXPECT_EQ(CDCBUS_LockInstanceRegistry(&context), registry) << "one registry per driver object, free again";
        CDCBUS_UnlockInstanceRegistry(registry);

        // A context outside the registry counts as alone, and leaving it does nothing.
        EXPECT_TRUE(CDCBUS_IsAloneInInstanceNode(&context));
        // InstanceNext is null from the value initialisation, so this returns before taking the
        // lock.
        CDCBUS_LeaveInstanceRegistry(&context);
        sim::io::DeleteDriverObject(driver, false);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
