// Devnodes as the registry sees them: the PnP manager attaches one to each PDO it reports, and
// IoOpenDeviceRegistryKey / IoGetDeviceProperty answer from it.
//   PLUGPLAY_REGKEY_DEVICE: \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instancePath>\Device Parameters
//   PLUGPLAY_REGKEY_DRIVER: \Registry\Machine\SYSTEM\CurrentControlSet\Control\Class\<driverKey>
// Both keys are created (with their parents) when the driver opens them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wdm.h"

namespace sim::devnode {

struct Property {
    ULONG type = REG_NONE;        // REG_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY ...
    std::vector<uint8_t> data;    // as IoGetDeviceProperty returns it
};

struct Devnode {
    std::u16string instancePath;  // USB\VID_1F5A&PID_62B3\123
    std::u16string driverKey;     // {4d36e96d-e325-11ce-bfc1-08002be10318}\0000; empty: not installed
    // Properties IoGetDeviceProperty reports. DevicePropertyDriverKeyName comes from driverKey
    // unless set here.
    std::map<DEVICE_REGISTRY_PROPERTY, Property> properties;
};

void Attach(PDEVICE_OBJECT pdo, Devnode devnode);   // replaces an earlier one
// Forgets the devnode; registry handles still open on its keys are reported as leaks.
void Detach(PDEVICE_OBJECT pdo);
Devnode* Find(PDEVICE_OBJECT pdo);
void Clear();   // forgets all (also done at the end of every run)

// Property helpers.
Property StringProperty(const std::u16string& text);                   // REG_SZ with terminator
Property MultiStringProperty(const std::vector<std::u16string>& texts);
Property DwordProperty(ULONG value);

std::u16string DeviceKeyPath(const Devnode& devnode);
std::u16string DriverKeyPath(const Devnode& devnode);

}  // namespace sim::devnode
