// GetVersionExA, GetNativeSystemInfo and IsWow64Process from the machine's Windows record.
#include <cstdlib>
#include <cstring>

#include "codepage/codepage.h"
#include "kernel/io_text.h"
#include "kernel/machine.h"
#include "machine/windows_state.h"
#include "process/process.h"
#include "wdm.h"

using namespace sim::win32::detail;

namespace {

// "Service Pack 1" gives 1; other texts none.
WORD ServicePackMajor(const std::string& csd) {
    const char prefix[] = "Service Pack ";
    // The array size counts the closing NUL, hence the - 1: 13 characters are compared. A shorter
    // or empty text compares unequal and gives 0. atoi stops at the first non-digit, so "Service
    // Pack 2, beta" gives 2.
    if (csd.compare(0, sizeof prefix - 1, prefix) != 0) return 0;
    return static_cast<WORD>(std::atoi(csd.c_str() + sizeof prefix - 1));
}

}  // namespace

// OSVERSIONINFOA (148 bytes) everywhere; OSVERSIONINFOEXA (156) from NT 5.0 on. On the older
// family the build number's high word holds the major and minor version.
extern "C" BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    Current("GetVersionExA");
    const auto& r = S().record;
    bool nt = IsNtPlatform();
    // The size field is read only once info is known to be non-null. The larger size counts as
    // valid only on NT from major version 5; elsewhere it fails like a wrong size.
    bool ex = info != nullptr && info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA) && nt && r.major >= 5;
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) && !ex)) {
        SetError(info == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = r.major;
    info->dwMinorVersion = r.minor;
    // Version 4.10 build 2222 on the older family gives 0x04000000 | 0x000A0000 | 0x08AE =
    // 0x040A08AE, so a caller has to mask the low word to get the build alone.
    info->dwBuildNumber = nt ? r.build : ((r.major & 0xFF) << 24) | ((r.minor & 0xFF) << 16) | (r.build & 0xFFFF);
    info->dwPlatformId = r.platform;
    // One byte is held back for the NUL. Clearing the whole field before the copy supplies that
    // NUL and leaves no old bytes of the caller's behind the text.
    std::string csd = WideToAnsi(sim::io::FromUtf8(r.csdVersion)).substr(0, sizeof info->szCSDVersion - 1);
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    std::memcpy(info->szCSDVersion, csd.data(), csd.size());
    if (ex) {
        auto* x = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
        x->wServicePackMajor = ServicePackMajor(r.csdVersion);
        x->wServicePackMinor = 0;
        x->wSuiteMask = 0;
        x->wProductType = VER_NT_WORKSTATION;
        x->wReserved = 0;
    }
    return TRUE;
}

extern "C" void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) {
    Current("GetNativeSystemInfo");
    const auto& r = S().record;
    // Fields not assigned below, such as the processor revision, stay 0.
    std::memset(info, 0, sizeof *info);
    info->wProcessorArchitecture = r.architecture;
    info->dwPageSize = r.architecture == PROCESSOR_ARCHITECTURE_IA64 ? 8192 : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
    // The caller's own address space.
    info->lpMaximumApplicationAddress =
        reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? static_cast<uintptr_t>(0x7FFFFFFEFFFFull) : static_cast<uintptr_t>(0x7FFEFFFFu));
    // Without a running machine one processor is reported, so the mask and the count are never
    // built from a missing machine.
    DWORD processors = sim::gM != nullptr ? static_cast<DWORD>(sim::gM->cpus.size()) : 1;
    // Four processors give (1 << 4) - 1 = 0xF. Shifting by the full width of the type is
    // undefined, so from 64 processors on (32 in a 32-bit build) the mask is all ones.
    info->dwActiveProcessorMask = processors >= sizeof(DWORD_PTR) * 8 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
    info->dwNumberOfProcessors = processors;
    info->dwProcessorType = r.architecture == PROCESSOR_ARCHITECTURE_AMD64  ? PROCESSOR_AMD_X8664
                            : r.architecture == PROCESSOR_ARCHITECTURE_IA64 ? PROCESSOR_INTEL_IA64
                                                                            : PROCESSOR_INTEL_PENTIUM;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

// A constant pseudo handle that is not in the process's handle table. Code taking process handles
// must compare with it before any table lookup, as IsWow64Process and CloseHandle do.
extern "C" HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// Only the current process can be asked: no call here opens another process.
extern "C" BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    Process& p = Current("IsWow64Process");
    // The handle is tested before the pointer: when both are bad, the caller sees
    // ERROR_INVALID_HANDLE.
    if (hProcess != GetCurrentProcess()) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Wow64Process == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *Wow64Process = p.wow64 ? TRUE : FALSE;
    return TRUE;
}
