// IoOpenDeviceRegistryKey and IoGetDeviceProperty over hand-made devnodes.
#include "kernel/devnode_keys.h"
#include "kernel/tests/registry_test_support.h"

using namespace regtest;

namespace {

// Checks that a device object with a devnode attached leads to the right registry keys and
// property values. The device objects are plain zeroed locals that serve as identities: Attach
// ties a devnode to one inside the run, the calls under test look it up, and Detach unties it.
// Handles have to be closed before Detach, which reports those still open, as the last test shows.
const std::u16string kInstance = u"USB\\VID_1F5A&PID_62B3\\123";
// Lower case here, while the path test looks the key up in upper case, so the match must not
// depend on case.
const std::u16string kDriverKey = u"{4d36e96d-e325-11ce-bfc1-08002be10318}\\0003";

// A devnode with a driver key counts as installed. It has no friendly name, which the property
// test uses as its case of a missing property.
sim::devnode::Devnode Installed() {
    sim::devnode::Devnode node;
    node.instancePath = kInstance;
    node.driverKey = kDriverKey;
    node.properties[DevicePropertyHardwareID] =
        sim::devnode::MultiStringProperty({u"USB\\VID_1F5A&PID_62B3&REV_0100", u"USB\\VID_1F5A&PID_62B3"});
    node.properties[DevicePropertyAddress] = sim::devnode::DwordProperty(2);
    return node;
}

TEST(DevnodeKeys, DeviceAndDriverKeyPaths) {
    DEVICE_OBJECT pdo = {};
    ExpectClean(RunKernel([&] {
        sim::devnode::Attach(&pdo, Installed());
        HANDLE device, driver;
        ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &device), STATUS_SUCCESS);
        ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driver), STATUS_SUCCESS);
        // Each key gets a value with its own name, so finding it by full path below proves which
        // key the handle opened.
        ULONG one = 1, two = 2;
        ASSERT_EQ(Set(device, u"PortName", REG_DWORD, &one, 4), STATUS_SUCCESS);
        ASSERT_EQ(Set(driver, u"SuccesfulStop", REG_DWORD, &two, 4), STATUS_SUCCESS);
        // The device key lives under Enum, by instance path, and the driver key under
        // Control\Class, by driver key name.
        EXPECT_TRUE(sim::reg::GetValue(
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1F5A&PID_62B3\\123\\Device Parameters",
            u"PortName"));
        EXPECT_TRUE(sim::reg::GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                       u"{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0003",
                                       u"SuccesfulStop"));
        ZwClose(device);
        ZwClose(driver);

        // The handle has the access asked for.
        HANDLE readOnly;
        // The same key took a write through the earlier KEY_ALL_ACCESS handle, so the refusal
        // comes from this handle's access alone.
        ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &readOnly), STATUS_SUCCESS);
        EXPECT_EQ(Set(readOnly, u"X", REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
        ZwClose(readOnly);
        sim::devnode::Detach(&pdo);
    }));
}

TEST(DevnodeKeys, OpenFailures) {
    DEVICE_OBJECT pdo = {}, fdo = {}, bare = {};
    ExpectClean(RunKernel([&] {
        sim::devnode::Attach(&pdo, Installed());
        // Has an instance path but no driver key, so only its device key can be opened.
        sim::devnode::Devnode notInstalled;
        notInstalled.instancePath = u"USB\\VID_1F5A&PID_0001\\9";
        sim::devnode::Attach(&bare, notInstalled);
        struct Case {
            PDEVICE_OBJECT device;
            ULONG type;
            NTSTATUS status;
        };
        // fdo never gets a devnode, so both key types fail the same way. In the last row the
        // device is good and 3 is neither of the two key types.
        const Case cases[] = {
            {&fdo, PLUGPLAY_REGKEY_DEVICE, STATUS_INVALID_DEVICE_REQUEST},   // not a PDO with a devnode
            {&fdo, PLUGPLAY_REGKEY_DRIVER, STATUS_INVALID_DEVICE_REQUEST},
            {&bare, PLUGPLAY_REGKEY_DRIVER, STATUS_OBJECT_NAME_NOT_FOUND},   // no driver installed
            {&pdo, 3, STATUS_INVALID_PARAMETER},
        };
        for (const Case& c : cases) {
            // Labels a failure with the row number; the subtraction works only because c is a
            // reference into the array.
            SCOPED_TRACE(&c - cases);
            // Set to null so the check after the call shows that a failed open hands back no
            // handle.
            HANDLE h = nullptr;
            EXPECT_EQ(IoOpenDeviceRegistryKey(c.device, c.type, KEY_READ, &h), c.status);
            EXPECT_EQ(h, nullptr);
        }
        HANDLE h;
        EXPECT_EQ(IoOpenDeviceRegistryKey(&bare, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &h), STATUS_SUCCESS);
        ZwClose(h);
        sim::devnode::Detach(&pdo);
        sim::devnode::Detach(&bare);
    }));
}

TEST(DevnodeKeys, DevicePropertiesAndShortBuffers) {
    DEVICE_OBJECT pdo = {}, fdo = {};
    ExpectClean(RunKernel([&] {
        sim::devnode::Attach(&pdo, Installed());
        // The driver key name: a zero-length query gives its size, then the name itself.
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyDriverKeyName, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
        // The size is in bytes and includes the terminator: 43 characters plus one, times 2, is
        // 88.
        EXPECT_EQ(length, (kDriverKey.size() + 1) * 2);
        std::vector<WCHAR> name(length / 2);
        ULONG result = 0;
        // One byte short, 87 of 88, is refused outright, and the full size is still reported so
        // the caller can retry.
        EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyDriverKeyName, length - 1, name.data(), &result),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result, length);
        ASSERT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyDriverKeyName, length, name.data(), &result), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name.data()), kDriverKey);

        ULONG address = 0;
        EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyAddress, 4, &address, &result), STATUS_SUCCESS);
        EXPECT_EQ(address, 2u);
        // Room for 160 bytes. The two IDs need 31 and 22 characters with their terminators, plus
        // the final one: 54 characters, or 108 bytes.
        WCHAR ids[80];
        EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyHardwareID, sizeof ids, ids, &result), STATUS_SUCCESS);
        // Building the string stops at the first terminator, so only the first ID of the list is
        // compared.
        EXPECT_EQ(std::u16string(ids), u"USB\\VID_1F5A&PID_62B3&REV_0100");

        // A property missing from a known devnode and a device without any devnode give different
        // errors, checked in turn here.
        EXPECT_EQ(IoGetDeviceProperty(&pdo, DevicePropertyFriendlyName, sizeof ids, ids, &result),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(IoGetDeviceProperty(&fdo, DevicePropertyDriverKeyName, sizeof ids, ids, &result),
                  STATUS_INVALID_DEVICE_REQUEST);
        sim::devnode::Detach(&pdo);
    }));
}

TEST(DevnodeKeys, HandleOpenAtRemovalIsReportedOnce) {
    DEVICE_OBJECT pdo = {};
    auto result = RunKernel([&] {
        sim::devnode::Attach(&pdo, Installed());
        HANDLE h;
        ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &h), STATUS_SUCCESS);
        // The handle is left open on purpose, so the removal has something to report.
        sim::devnode::Detach(&pdo);
    });
    // Exactly one finding: the end-of-run checks must not list again a handle already reported at
    // removal.
    ASSERT_EQ(result.leaks.size(), 1u);
    EXPECT_NE(result.leaks[0].find("at removal of USB\\VID_1F5A&PID_62B3\\123"), std::string::npos) << result.leaks[0];
    EXPECT_NE(result.leaks[0].find("IoOpenDeviceRegistryKey"), std::string::npos) << result.leaks[0];
    // The device object outlives the run, so it can still be used to show that no devnode is
    // attached to it.
    EXPECT_EQ(sim::devnode::Find(&pdo), nullptr);
}

}  // namespace
