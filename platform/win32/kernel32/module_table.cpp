// The system modules and their exports.
#include "files/path_text.h"
#include "kernel/io_text.h"
#include "kernel32/modules.h"
#include "machine/windows_state.h"

namespace sim::win32::detail {

const std::vector<Module>& Modules() {
    static const std::vector<Module> modules = {
        {u"kernel32.dll", true,
         {{"GetNativeSystemInfo", reinterpret_cast<FARPROC>(&GetNativeSystemInfo)},
          {"IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process)}}},
        // Its SetupUninstallOEMInfA joins the table with the setupapi routines.
        {u"setupapi.dll", false, {}},
    };
    return modules;
}

HMODULE HandleOf(const Module& module) { return reinterpret_cast<HMODULE>(const_cast<Module*>(&module)); }

const Module* ModuleByHandle(HMODULE handle) {
    for (const Module& m : Modules())
        if (HandleOf(m) == handle) return &m;
    return nullptr;
}

std::u16string ModulePath(const Module& module) { return SystemDirectory() + u"\\" + module.fileName; }

FARPROC FindExport(const Module& module, const char* name) {
    // The machine file names the module with or without its ".dll".
    const auto& removed = S().record.removedExports;
    std::string file = sim::io::ToUtf8(Upcase(module.fileName));
    for (const std::string& key : {file, file.substr(0, file.size() - 4)}) {
        auto it = removed.find(key);
        if (it != removed.end() && it->second.count(name)) return nullptr;
    }
    for (const Export& e : module.exports)
        if (std::string(e.name) == name) return e.address;
    return nullptr;
}

}  // namespace sim::win32::detail
