// A simulated machine as a file describes it: OS code, installed services, the ID bindings the
// set's INF files would have written, a registry fixture, the devices to plug and the settings
// of the outside libraries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pnp/machine_windows.h"
#include "usb/handset_scripts.h"

namespace sim::machine {

struct RegValue {
    enum Type { Sz, ExpandSz, MultiSz, Dword, Binary };
    std::string name;
    Type type = Sz;
    std::string text;                 // Sz, ExpandSz
    std::vector<std::string> strings; // MultiSz
    uint32_t dword = 0;               // Dword
    std::vector<uint8_t> bytes;       // Binary
};

struct Service {
    std::string name;
    std::string imagePath;            // e.g. \SystemRoot\System32\drivers\pn48mdm.sys
    uint32_t type = 1;                // SERVICE_KERNEL_DRIVER
    uint32_t start = 3;               // SERVICE_DEMAND_START
    uint32_t errorControl = 1;
    std::vector<RegValue> values;     // further values of the service key
};

struct Binding {
    std::vector<std::string> ids;     // hardware or compatible IDs the binding matches
    std::string service;
    std::string className;            // setup class name, e.g. "Ports"
    std::string classGuid;            // e.g. {4D36E978-E325-11CE-BFC1-08002BE10318}
    std::string description;          // DriverDesc; also the device description when set
    std::vector<RegValue> driverValues;      // written into a new driver key
    std::vector<RegValue> deviceParameters;  // written into a new Device Parameters key
    bool comPort = false;             // the port class installer gives the device a COM name
};

struct Device {
    std::string name;                 // how scenarios name it
    std::string model;                // virtual device model, e.g. "handset"
    bool plugged = true;              // plugged at boot
    unsigned port = 0;                // root-hub port; 0: the one it had last, else the lowest free
    // Handset models: the scripted vendor requests to the device (usb/handset.h).
    std::optional<sim::usb::ReadinessScript> readiness;
    std::optional<uint8_t> startCommand;
};

struct Machine {
    std::string name;
    uint32_t osCode = 12;
    std::optional<bool> system98Gold;
    std::set<std::string> failing;            // outside-library operations that fail
    std::map<std::string, std::string> images; // ImagePath (case-insensitive) -> built image file
    std::vector<Service> services;
    std::vector<Binding> bindings;
    std::vector<Device> devices;
    std::string registryFixture;              // path of a .reg file, resolved; empty: none
    unsigned firstComPort = 3;
    WindowsRecord windows;
    std::vector<FileEntry> files;
    std::map<std::string, std::string> programs; // file-tree path (any case) -> built program image
    std::string uninstaller;                  // the uninstaller's path in the file tree, one of programs
};

// Both throw std::runtime_error with the file, the field and what is wrong. Relative paths of
// the registry fixture are resolved against the directory of the machine file; relative image
// paths are kept as written (the boot resolves them against its image directory).
Machine ParseMachine(const std::string& jsonText, const std::string& baseDir, const std::string& origin);
Machine LoadMachineFile(const std::string& path);

std::string UpperAscii(std::string s);
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace sim::machine
