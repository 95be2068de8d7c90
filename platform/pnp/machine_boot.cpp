// Bringing a described machine up: outside-library settings, registry fixture, services,
// managers, devices.
#include <map>

#include "kernel/registry_store.h"
#include "outside/outside_sim.h"
#include "pnp/machine_boot.h"
#include "pnp/machine_boot_windows.h"
#include "pnp/pnp_state.h"
#include "usb/handset.h"
#include "usb/usb_sim.h"

namespace sim::machine {
namespace {

// Holds the one booted machine and drives it through boot, restart, plugging and shutdown. Boot
// copies the description into g_booted, prepares the outside settings and the registry, starts the
// managers and then plugs devices through PlugDevice, which looks them up in that copy. Restart
// stops and starts the managers around the same record, so the remembered ports survive it. Each
// PDO in the plugged map carries a reference taken by PlugDevice, and whoever removes the entry
// has to release it.
struct Booted {
    Machine machine;
    std::string imageDir;
    std::map<std::string, PDEVICE_OBJECT> plugged;   // name -> hub PDO (referenced)
    std::map<std::string, unsigned> ports;           // name -> the port it was plugged into last
};
Booted* g_booted = nullptr;

const std::u16string kServices = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

std::u16string W(const std::string& s) { return sim::pnp::detail::Wide(s); }

// The further values are written after the four fixed ones, so an entry with the same name as one
// of those is the last write.
void InstallService(const Service& s) {
    std::u16string key = kServices + W(s.name);
    sim::reg::CreateKey(key);
    sim::reg::SetString(key, u"ImagePath", W(s.imagePath), REG_EXPAND_SZ);
    sim::reg::SetDword(key, u"Type", s.type);
    sim::reg::SetDword(key, u"Start", s.start);
    sim::reg::SetDword(key, u"ErrorControl", s.errorControl);
    for (const RegValue& v : s.values) sim::pnp::detail::WriteRegValue(key, v);
}

// A function-local static exists from its first use, so the check can be set before any machine is
// booted. ManagerConfig reads it each time the managers are started.
std::function<bool(const std::string&)>& ImageFileCheck() {
    static std::function<bool(const std::string&)> check;
    return check;
}

sim::pnp::Config ManagerConfig(const Machine& machine, const std::string& imageDir) {
    sim::pnp::Config config;
    config.bindings = machine.bindings;
    config.images = machine.images;
    config.imageDir = imageDir;
    config.firstComPort = machine.firstComPort;
    config.imageFilePresent = ImageFileCheck();
    return config;
}

// The flag keeps repeated boots from adding the hook again. After a reset g_booted is null, and
// the functions here answer that there is no machine.
void ResetHook() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    sim::AddResetHook([] {
        delete g_booted;
        g_booted = nullptr;
    });
}

}  // namespace

std::vector<BootStep>& BootSteps() {
    static std::vector<BootStep> steps;
    return steps;
}

void AddBootStep(BootStep step) { BootSteps().push_back(std::move(step)); }

std::shared_ptr<sim::usb::DeviceModel> MakeDeviceModel(const Device& device) {
    std::optional<sim::usb::HandsetOptions> o;
    if (device.model == "handset") {
        o.emplace();
    } else if (device.model == "handset-no-serial") {
        o.emplace();
        o->serialNumber.clear();
    } else {
        o = sim::usb::HandsetViewOptions(device.model);
    }
    if (!o) return nullptr;
    // Assigned even when unset, so the device's description decides and not whatever the options
    // held before.
    o->readiness = device.readiness;
    o->startCommand = device.startCommand;
    return sim::usb::MakeHandset(*o);
}

bool Boot(const Machine& machine, const std::string& imageDir, std::string* error) {
    ResetHook();
    delete g_booted;
    // Set before anything else because PlugDevice, called at the end of the boot, finds its
    // devices in this record.
    g_booted = new Booted{machine, imageDir, {}, {}};

    sim::outside::Settings outside;
    outside.osCode = machine.osCode;
    outside.system98Gold = machine.system98Gold;
    outside.failing = machine.failing;
    sim::outside::Configure(outside);

    if (!machine.registryFixture.empty()) {
        std::string why;
        if (!sim::reg::LoadRegFile(machine.registryFixture, sim::reg::DefaultRoots(), &why)) {
            *error = machine.registryFixture + ": " + why;
            return false;
        }
    }
    // Comes after the fixture so that the machine's Windows record overrides version values the
    // fixture brought in.
    WriteWindowsVersion(machine.windows);
    for (const Service& s : machine.services) InstallService(s);
    for (const BootStep& step : BootSteps())
        if (!step(machine, imageDir, error)) return false;

    sim::pnp::Start(ManagerConfig(machine, imageDir));

    for (const Device& d : machine.devices)
        if (d.plugged && !PlugDevice(d.name, error)) return false;
    return true;
}

// The registry and the boot steps are not run again; only the managers and the devices start over.
bool Restart(const std::function<void()>& atRestart, std::string* error) {
    if (g_booted == nullptr || !sim::pnp::Started()) {
        *error = "no machine is running";
        return false;
    }
    std::vector<std::string> wasPlugged;
    std::vector<PDEVICE_OBJECT> pdos;
    for (auto& [name, pdo] : g_booted->plugged) {
        wasPlugged.push_back(name);
        pdos.push_back(pdo);
    }
    // PlugDevice refuses a name that is still in this map, so it has to be empty before the
    // devices are plugged again.
    g_booted->plugged.clear();
    sim::pnp::Stop();
    // Without power the devices leave the bus; nobody is told, the managers are gone.
    for (PDEVICE_OBJECT pdo : pdos) {
        sim::usb::Unplug(pdo);
        // The reference from PlugDevice is given up only after Unplug has used the PDO.
        ObDereferenceObject(pdo);
    }
    if (atRestart) atRestart();
    sim::pnp::Start(ManagerConfig(g_booted->machine, g_booted->imageDir));
    for (const std::string& name : wasPlugged)
        if (!PlugDevice(name, error)) return false;
    return true;
}

void SetImageFileCheck(std::function<bool(const std::string& imagePath)> check) { ImageFileCheck() = std::move(check); }

void Shutdown() {
    if (g_booted != nullptr) {
        for (auto& [name, pdo] : g_booted->plugged) ObDereferenceObject(pdo);
        g_booted->plugged.clear();
    }
    sim::pnp::Stop();
}

bool PlugDevice(const std::string& name, std::string* error, unsigned port) {
    if (g_booted == nullptr) {
        *error = "no machine";
        return false;
    }
    const Device* dev = nullptr;
    for (const Device& d : g_booted->machine.devices)
        if (d.name == name) dev = &d;
    if (dev == nullptr) {
        *error = "the machine has no device \"" + name + "\"";
        return false;
    }
    if (g_booted->plugged.count(name)) {
        *error = name + " is plugged already";
        return false;
    }
    auto model = MakeDeviceModel(*dev);
    if (!model) {
        *error = "unknown device model \"" + dev->model + "\"";
        return false;
    }
    // An explicit port wins, then the port used last, then the one in the description. A device
    // described with port 2 but last plugged into 4 goes back to 4.
    if (port == 0) port = g_booted->ports.count(name) ? g_booted->ports[name] : dev->port;
    PDEVICE_OBJECT pdo = nullptr;
    try {
        pdo = sim::usb::Plug(model, port);
    } catch (const std::invalid_argument& e) {
        *error = name + ": " + e.what();
        return false;
    }
    if (pdo == nullptr) {
        *error = "the USB stack refused " + name;
        return false;
    }
    // The port is read back from the stack because the request may have been 0, which leaves the
    // choice to Plug.
    g_booted->ports[name] = sim::usb::StateOf(pdo).portNumber;
    // Keeps the PDO valid for as long as the map names it; UnplugDevice, Restart and Shutdown
    // release it.
    ObReferenceObject(pdo);
    g_booted->plugged[name] = pdo;
    sim::pnp::WaitIdle();
    return true;
}

bool UnplugDevice(const std::string& name, std::string* error) {
    if (g_booted == nullptr || !g_booted->plugged.count(name)) {
        *error = name + " is not plugged";
        return false;
    }
    PDEVICE_OBJECT pdo = g_booted->plugged[name];
    g_booted->plugged.erase(name);
    sim::usb::Unplug(pdo);
    sim::pnp::WaitIdle();
    // Released only once the manager is idle, so the PDO outlives the removal work. The entry in
    // ports stays for the next plug.
    ObDereferenceObject(pdo);
    return true;
}

// The pointer comes without a reference of its own, so a caller that keeps it past an unplug must
// take one.
PDEVICE_OBJECT DevicePdo(const std::string& name) {
    if (g_booted == nullptr) return nullptr;
    auto it = g_booted->plugged.find(name);
    return it != g_booted->plugged.end() ? it->second : nullptr;
}

}  // namespace sim::machine
