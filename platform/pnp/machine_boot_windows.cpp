// The registry's version keys follow the machine's Windows record.
#include <cstdio>

#include "kernel/registry_store.h"
#include "pnp/machine_boot_windows.h"
#include "pnp/pnp_state.h"

namespace sim::machine {

// Writes a Windows record into the registry, choosing the key and number format by platform: 2
// takes the NT branch, any other value the older one. Both branches then set the SystemRoot
// expansion variable. Boot calls it after loading the fixture, so these writes replace fixture
// values.
void WriteWindowsVersion(const WindowsRecord& r) {
    using sim::pnp::detail::Wide;
    char text[64];
    if (r.platform == 2) {
        const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        std::snprintf(text, sizeof text, "%u.%u", r.major, r.minor);
        sim::reg::SetString(key, u"CurrentVersion", Wide(text));
        std::snprintf(text, sizeof text, "%u", r.build);
        sim::reg::SetString(key, u"CurrentBuildNumber", Wide(text));
        sim::reg::SetString(key, u"CurrentBuild", Wide(text));
        // Deleting the value keeps a service pack text from the fixture from staying behind.
        if (r.csdVersion.empty()) sim::reg::DeleteValue(key, u"CSDVersion");
        else sim::reg::SetString(key, u"CSDVersion", Wide(r.csdVersion));
        sim::reg::SetString(key, u"SystemRoot", Wide(r.windowsDirectory));
    } else {
        const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
        // Only the low 16 bits of the build are printed: 4, 0 and 0x040003B6 give "4.00.0950".
        std::snprintf(text, sizeof text, "%u.%02u.%04u", r.major, r.minor, r.build & 0xFFFF);
        sim::reg::SetString(key, u"VersionNumber", Wide(text));
        sim::reg::SetString(key, u"SubVersionNumber", Wide(r.csdVersion));
    }
    sim::reg::SetExpansionVariable(u"SystemRoot", Wide(r.windowsDirectory));
}

}  // namespace sim::machine
