// Bringing a described machine up inside a run and driving its devices.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pnp/machine.h"
#include "pnp/pnp_sim.h"

namespace sim::usb {
class DeviceModel;
}

namespace sim::machine {

// Inside a run, at PASSIVE_LEVEL: configures the outside libraries, loads the registry fixture,
// installs the services, starts the PnP and power managers, plugs the devices marked plugged
// and waits until they are enumerated. `imageDir` resolves relative image files. Returns false
// with a message when the machine cannot come up.
bool Boot(const Machine& machine, const std::string& imageDir, std::string* error);
// Further steps of every boot (the Win32 substitute's drives), run after the registry and the
// services are in place and before the managers start; registered once, in registration order.
using BootStep = std::function<bool(const Machine& machine, const std::string& imageDir, std::string* error)>;
void AddBootStep(BootStep step);
// Unplugs nothing: removes every devnode, unloads the drivers, stops the managers.
void Shutdown();
// Inside a run, at PASSIVE_LEVEL, on a thread other than the managers': shuts the booted machine
// down (every devnode removed, the drivers unloaded, the devices without power), runs
// `atRestart` and boots it again with its registry and drives as they are: the managers start
// anew and the devices that were plugged are plugged again into their ports. False with a
// message when no machine is booted or a device cannot be plugged again.
bool Restart(const std::function<void()>& atRestart, std::string* error);
// Whether a driver image's file is on the machine's drives, by its ImagePath: set by the Win32
// substitute, which holds the drives; consulted whenever a driver loads.
void SetImageFileCheck(std::function<bool(const std::string& imagePath)> check);

// The virtual device models a machine can name: "handset", "handset-no-serial" and the
// handset's single-function views (sim::usb::HandsetViewOptions), with the device's scripted
// vendor requests; null for any other model.
std::shared_ptr<sim::usb::DeviceModel> MakeDeviceModel(const Device& device);

// Devices of the booted machine by name. Plug and unplug wait until the PnP manager is done.
// A device comes back on the port it had (or its machine's port) unless `port` names another.
bool PlugDevice(const std::string& name, std::string* error, unsigned port = 0);
bool UnplugDevice(const std::string& name, std::string* error);
PDEVICE_OBJECT DevicePdo(const std::string& name);   // null when not plugged

}  // namespace sim::machine
