/*
 * Renders devnodes, their device stacks and serial port registrations as indented text. FormatTree
 * visits each devnode once: it lists the stack from the top down to the PDO, collects the device
 * names found there, and uses those names to pick out the symbolic links and SERIALCOMM values
 * that belong to the devnode. Device interfaces are matched by PDO pointer instead.
 * StackPowerState walks the same stack for the power line, and the status codes in a problem get
 * their names from NameStatuses and StatusText.
 */
#include "device_view.h"

#include <algorithm>

#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "outside/outside_sim.h"
#include "serial.h"
#include "pnp/power_sim.h"
#include "report_format.h"
#include "usb/usb_sim.h"

namespace pn48sim {
namespace {

using sim::io::ToUtf8;

// {"A", "B"} gives "A, B"; an empty list, or one of only empty strings, gives "-". The separator
// depends on what out already holds, so leading empty strings add no comma.
std::string Join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
    return out.empty() ? "-" : out;
}

// Devices of the stack above and including the PDO, top first.
std::vector<PDEVICE_OBJECT> StackTopDown(PDEVICE_OBJECT pdo) {
    // A null PDO gives an empty list, which FormatTree prints as "-" and StackPowerState reads as
    // no state. The walk stops at the PDO, so anything beneath it stays out.
    std::vector<PDEVICE_OBJECT> stack;
    if (pdo == nullptr) return stack;
    for (PDEVICE_OBJECT d = sim::io::TopOfStack(pdo); d != nullptr; d = sim::io::LowerDevice(d)) {
        stack.push_back(d);
        if (d == pdo) break;
    }
    return stack;
}

// The user-mode path that opens a kernel link name: \??\X and \DosDevices\X open as \\.\X.
std::string OpenPath(const std::u16string& link, bool deviceInterface) {
    std::string name = ToUtf8(link);
    for (const char* prefix : {"\\??\\", "\\DosDevices\\", "\\GLOBAL??\\"})
        if (name.rfind(prefix, 0) == 0) return (deviceInterface ? "\\\\?\\" : "\\\\.\\") + name.substr(std::string(prefix).size());
    return name;
}

// Null is not a hub PDO. FormatTree asks this before it calls StateOf for the port number.
bool IsHubPdo(PDEVICE_OBJECT pdo) {
    const auto pdos = sim::usb::Pdos();
    return pdo != nullptr && std::find(pdos.begin(), pdos.end(), pdo) != pdos.end();
}

// Folds only ASCII a to z, by subtracting 32, so u'c' (99) equals u'C' (67). Other letters must
// match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? char16_t(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// \Device\Serial0 gives Serial0. A path without a backslash comes back whole, and one that ends in
// a backslash gives an empty string.
std::u16string LastComponent(const std::u16string& path) {
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// String data is UTF-16 with the low byte first: 43 00 gives 0x0043, "C". The loop ends at the
// first NUL or at the end of the data, so an unterminated value is still read within bounds, and
// an odd last byte is dropped. Other types show only their number.
std::string RegText(const sim::reg::RegValue& v) {
    if (v.type != REG_SZ) return "(type " + std::to_string(v.type) + ")";
    std::u16string text;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        char16_t c = char16_t(v.data[i] | v.data[i + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return "\"" + ToUtf8(text) + "\"";
}

// A serial port's registrations: where its COM link leads, its SERIALCOMM values, its COM-port
// interface and its pn48cm handle. Nothing for a devnode that has none of them.
std::string SerialPortLines(const sim::pnp::DevnodeView& d, const std::vector<PDEVICE_OBJECT>& stack,
                            const std::vector<std::u16string>& names, const std::string& pad) {
    std::vector<std::string> lines;
    if (!d.comName.empty()) {
        const std::u16string link = u"\\DosDevices\\" + sim::io::FromUtf8(d.comName);
        sim::io::ResolvedName resolved;
        std::string where;
        // The link counts only when it resolves to a device with no path left over. The stack test
        // then tells this devnode's own port from a COM name that leads to some other device.
        if (!NT_SUCCESS(sim::io::ResolveName(link, &resolved)) || resolved.device == nullptr || !resolved.remainder.empty())
            where = "leads nowhere";
        else if (std::find(stack.begin(), stack.end(), resolved.device) != stack.end())
            where = "leads to this device (" + ToUtf8(sim::io::DeviceName(resolved.device)) + ")";
        else
            where = "leads to another device (" + ToUtf8(sim::io::DeviceName(resolved.device)) + ")";
        lines.push_back(ToUtf8(link) + " " + where);
    }
    const std::u16string serialComm = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    // A value may carry the full device name or just its last part, in either letter case. The
    // break ends the search at the first match, so a value that fits two devices of the stack is
    // listed once.
    for (const std::u16string& value : sim::reg::ValueNames(serialComm))
        for (const std::u16string& name : names)
            if (SameName(value, name) || SameName(value, LastComponent(name))) {
                auto v = sim::reg::GetValue(serialComm, value);
                if (v) lines.push_back("SERIALCOMM " + ToUtf8(value) + " = " + RegText(*v));
                break;
            }
    // Disabled interfaces are wanted here as well, since the line reports which of the two it is.
    for (const sim::io::DeviceInterface& i : sim::io::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, false))
        if (d.pdo != nullptr && i.pdo == d.pdo)
            lines.push_back(std::string("COM-port interface ") + (i.enabled ? "enabled" : "disabled") + ", " +
                            OpenPath(i.symbolicLink, true));
    // The registered port may be any device of the stack, not just the PDO.
    for (const sim::outside::SerialRegistration& r : sim::outside::SerialRegistrations())
        if (std::find(stack.begin(), stack.end(), r.port) != stack.end())
            lines.push_back("pn48cm handle " + std::to_string(r.handle));
    // Without a COM name and without finds there is no section at all. A COM name has already
    // added its link line, so a size of 1 then means that nothing else was found, and the next
    // line says so.
    if (lines.empty() && d.comName.empty()) return "";
    if (lines.size() == (d.comName.empty() ? 0u : 1u)) lines.push_back("no SERIALCOMM value, COM-port interface or pn48cm handle");
    std::string out;
    for (const std::string& l : lines) out += pad + l + "\n";
    return out;
}

}  // namespace

// Relies on the D states being consecutive: PowerDeviceD0 is 1, so PowerDeviceD2 (3) gives 3 - 1,
// "D2".
std::string PowerStateText(DEVICE_POWER_STATE state) {
    if (state < PowerDeviceD0 || state > PowerDeviceD3) return "unspecified";
    return "D" + std::to_string(static_cast<int>(state) - static_cast<int>(PowerDeviceD0));
}

// A state set higher in the stack hides a different one below it, and devices without a state are
// passed over. A null PDO has an empty stack and gives PowerDeviceUnspecified.
DEVICE_POWER_STATE StackPowerState(PDEVICE_OBJECT pdo) {
    for (PDEVICE_OBJECT d : StackTopDown(pdo)) {
        DEVICE_POWER_STATE s = sim::power::ReportedDeviceState(d);
        if (s != PowerDeviceUnspecified) return s;
    }
    return PowerDeviceUnspecified;
}

std::string FormatTree(const std::vector<sim::pnp::DevnodeView>& tree) {
    if (tree.empty()) return "  (no devices)\n";
    // Both lists are fetched once for the whole tree and filtered for each devnode below.
    const std::vector<sim::io::SymbolicLinkInfo> links = sim::io::SymbolicLinks();
    const std::vector<sim::io::DeviceInterface> interfaces = sim::io::DeviceInterfaces(nullptr, true);
    std::string out;
    for (const sim::pnp::DevnodeView& d : tree) {
        std::string pad(2 * d.depth, ' ');
        out += pad + d.instancePath + "\n";
        // Captures out and pad by reference, so each call appends at once and the order of the
        // calls is the layout.
        auto line = [&](const char* label, const std::string& value) {
            out += pad + "    " + label + ": " + value + "\n";
        };
        line("description", d.description.empty() ? "-" : d.description);
        line("hardware IDs", Join(d.hardwareIds));
        line("compatible IDs", Join(d.compatibleIds));
        line("parent", d.depth <= 1 || d.parentPath.empty() ? "USB root hub" : d.parentPath);
        std::string location = d.location.empty() ? "-" : d.location;
        if (IsHubPdo(d.pdo)) location += " (hub port " + std::to_string(sim::usb::StateOf(d.pdo).portNumber) + ")";
        line("location", location);
        line("driver", d.service.empty() ? "none" : d.service);
        if (!d.driverKey.empty()) line("driver key", d.driverKey);
        line("state", sim::pnp::StateName(d.state));
        if (d.problemCode != 0 || !d.problem.empty()) {
            std::string problem = "code " + std::to_string(d.problemCode);
            const char* name = sim::pnp::ProblemName(d.problemCode);
            if (name[0] != '\0') problem += std::string(" ") + name;
            const std::string reason = NameStatuses(d.problem);
            if (!reason.empty()) problem += ": " + reason;
            // The reason has had its hex codes turned into names, in the spelling StatusText uses,
            // so this search finds a status the reason already mentions. Only a failure not yet
            // named is added.
            const std::string status = StatusText(d.problemStatus);
            if (!NT_SUCCESS(d.problemStatus) && reason.find(status) == std::string::npos) problem += " (" + status + ")";
            line("problem", problem);
        }
        DEVICE_POWER_STATE power = StackPowerState(d.pdo);
        line("power", power == PowerDeviceUnspecified ? "- (no driver has set one)" : PowerStateText(power));

        const std::vector<PDEVICE_OBJECT> stack = StackTopDown(d.pdo);
        // Must be filled before the link and serial port lines below, which match against it.
        // Unnamed devices are listed but add nothing here.
        std::vector<std::u16string> names;
        out += pad + "    device stack (top to bottom):" + (stack.empty() ? " -" : "") + "\n";
        for (PDEVICE_OBJECT dev : stack) {
            std::u16string name = sim::io::DeviceName(dev);
            if (!name.empty()) names.push_back(name);
            out += pad + "      " + ToUtf8(sim::io::DriverName(dev->DriverObject)) + "  " +
                   (name.empty() ? std::string("(unnamed)") : ToUtf8(name)) + (dev == d.pdo ? "  (PDO)" : "") + "\n";
        }
        std::vector<std::string> opens;
        for (const sim::io::SymbolicLinkInfo& l : links)
            if (!l.deviceInterface && std::find(names.begin(), names.end(), l.target) != names.end())
                opens.push_back(ToUtf8(l.name) + " -> " + ToUtf8(l.target) + ", opens as " + OpenPath(l.name, false));
        out += pad + "    symbolic links:" + (opens.empty() ? " -" : "") + "\n";
        for (const std::string& o : opens) out += pad + "      " + o + "\n";
        std::vector<std::string> enabled;
        for (const sim::io::DeviceInterface& i : interfaces)
            if (d.pdo != nullptr && i.pdo == d.pdo)
                enabled.push_back(ToUtf8(sim::io::GuidText(i.classGuid)) + ", opens as " + OpenPath(i.symbolicLink, true));
        out += pad + "    device interfaces (enabled):" + (enabled.empty() ? " -" : "") + "\n";
        for (const std::string& e : enabled) out += pad + "      " + e + "\n";
        line("COM name", d.comName.empty() ? "-" : d.comName);
        out += SerialPortLines(d, stack, names, pad + "      ");
    }
    return out;
}

std::string FormatSerialRegistrations(const std::vector<sim::outside::SerialRegistration>& open) {
    if (open.empty()) return "  (none open)\n";
    std::string out;
    for (const sim::outside::SerialRegistration& r : open)
        out += "  handle " + std::to_string(r.handle) + ", port " + (r.portName.empty() ? "(unnamed)" : ToUtf8(r.portName)) + "\n";
    return out;
}

}  // namespace pn48sim
