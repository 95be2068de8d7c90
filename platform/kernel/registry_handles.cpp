/*
 * Maps handle values to open registry keys and turns misuse of a handle into a bug check. A
 * routine first calls EnterRegistryRoutine, which installs the run hooks and checks the IRQL, and
 * then trades its handle for a key through ReferenceHandle. The table is shared by the whole
 * program and guarded by TreeLock(), which the functions here that use the table take themselves,
 * so their callers must not hold it. At the end of a run the handles still open are reported as
 * leaks, and the reset hook empties the table.
 */
#include "kernel/registry_handles.h"

#include <cstdio>
#include <map>

#include "kernel/registry_store.h"
#include "kernel/sim.h"

namespace sim::reg::detail {

namespace {

// INVALID_KERNEL_HANDLE: what Windows raises for a bad handle passed by kernel code.
constexpr ULONG kInvalidKernelHandle = 0x00000093;

// Kernel handles carry the sign bit, as on Windows; process handles are small multiples of 4.
constexpr uintptr_t kKernelHandleBits = ~uintptr_t(0) << 31;

struct HandleEntry {
    KeyPtr key;
    ACCESS_MASK access = 0;
    bool kernel = false;
    bool application = false;   // opened in the application process (non-kernel handles only)
    std::string openedBy;
    std::u16string path;         // at open time, for reports
    const void* owner = nullptr;
    bool claimed = false;      // already reported as a leak
};

struct HandleTable {
    std::map<uintptr_t, HandleEntry> entries;
    uintptr_t next = 1;   // never reused within a run, so a stale handle is always caught
};

// Takes no lock itself: the caller holds TreeLock() for as long as it uses the reference.
HandleTable& Table() {
    static HandleTable table;
    return table;
}

std::string HandleText(HANDLE handle) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)(uintptr_t)handle);
    return text;
}

}  // namespace

// The leak check must be in place for every run that can open a handle: registered outside a
// run it applies to all later runs, registered inside one only to that run.
void EnsureRunHooks() {
    static bool resetRegistered = false;
    static bool checkForAllRuns = false;
    static bool checkForThisRun = false;
    if (!resetRegistered) {
        resetRegistered = true;
        sim::AddResetHook([] {
            checkForThisRun = false;
            DropAllHandles();
            EndOfRunReset();
        });
    }
    // One registered check is enough. The reset hook clears only checkForThisRun, so a check
    // registered inside a run is registered again in the next one, while checkForAllRuns stays set
    // for good.
    if (checkForAllRuns || checkForThisRun) return;
    (sim::Running() ? checkForThisRun : checkForAllRuns) = true;
    sim::AddEndOfRunCheck([] {
        // Claiming leaves out handles that an earlier claiming report has already listed.
        for (const std::string& line : OpenHandleReport(nullptr, true)) sim::ReportLeak("registry handle left open: " + line);
    });
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600, written below as F0 9F 98 80. The extra ++i skips the low half.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // A surrogate without its partner becomes U+FFFD, so the output stays valid UTF-8.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void EnterRegistryRoutine(const char* routine) {
    EnsureRunHooks();
    // Outside a run, or without a current simulated thread, the IRQL is not checked, but the hooks
    // are already in place by then.
    if (!sim::Running() || sim::CurrentThread() == nullptr) return;
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "registry-above-passive",
                      std::string(routine) + " called at IRQL " + std::to_string(irql) + "; registry routines need PASSIVE_LEVEL");
}

// Replaces generic rights with the specific key rights that ReferenceHandle tests, and keeps
// specific rights already asked for. GENERIC_READ | KEY_SET_VALUE becomes KEY_READ |
// KEY_SET_VALUE, and MAXIMUM_ALLOWED counts as full access.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
    ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) access |= KEY_READ;
    if (desired & GENERIC_WRITE) access |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
    return access;
}

HANDLE InsertHandle(const KeyPtr& key, ACCESS_MASK access, bool kernelHandle, const char* openedBy, const void* owner) {
    bool application = !kernelHandle && sim::Running() && sim::IsApplicationThread();
    std::lock_guard<std::mutex> guard(TreeLock());
    HandleTable& table = Table();
    // Both kinds of handle draw on one counter: the first value is 4 and the next 8. In a 64-bit
    // build a kernel handle with counter 1 is 0xFFFFFFFF80000004.
    uintptr_t value = (table.next++) * 4;
    if (kernelHandle) value |= kKernelHandleBits;
    table.entries[value] = HandleEntry{key, access, kernelHandle, application, openedBy, FullPath(*key), owner};
    return reinterpret_cast<HANDLE>(value);
}

NTSTATUS ReferenceHandle(HANDLE handle, ACCESS_MASK need, const char* routine, KeyPtr* key) {
    std::string problem;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        HandleTable& table = Table();
        auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.entries.end()) {
            // A kernel handle passes from any thread; a process handle passes only on the side,
            // application or system, that opened it.
            problem = "is not an open registry key handle (closed, or never opened)";
        } else if (!it->second.kernel && it->second.application != (sim::Running() && sim::IsApplicationThread())) {
            problem = std::string("belongs to the ") + (it->second.application ? "application" : "system") +
                      " process and is not valid in this thread's process (open it with OBJ_KERNEL_HANDLE)";
        } else {
            const HandleEntry& entry = it->second;
            *key = entry.key;
            // Access is tested before deletion, so a handle lacking both conditions gives
            // STATUS_ACCESS_DENIED. *key is already set when either error is returned.
            if ((entry.access & need) != need) return STATUS_ACCESS_DENIED;
            if (need != 0 && entry.key->deleted) return STATUS_KEY_DELETED;
            return STATUS_SUCCESS;
        }
    }
    // Reached only after the guard's scope has ended, so the bug check is raised without
    // TreeLock() held.
    sim::BugCheck(kInvalidKernelHandle, "invalid-registry-handle",
                  std::string(routine) + ": handle " + HandleText(handle) + " " + problem);
}

void CloseHandle(HANDLE handle, const char* routine) {
    KeyPtr key;
    // With need 0 a handle can be closed whatever its access and even after its key was deleted.
    // The call takes TreeLock() and releases it, so the lock below must come after it.
    ReferenceHandle(handle, 0, routine, &key);
    std::lock_guard<std::mutex> guard(TreeLock());
    Table().entries.erase(reinterpret_cast<uintptr_t>(handle));
}

// Lines come in ascending handle value, which puts process handles before kernel handles because
// the latter have the high bits set.
std::vector<std::string> OpenHandleReport(const void* owner, bool claim) {
    std::lock_guard<std::mutex> guard(TreeLock());
    std::vector<std::string> lines;
    for (auto& [value, entry] : Table().entries) {
        if (owner != nullptr && entry.owner != owner) continue;
        if (claim) {
            if (entry.claimed) continue;
            entry.claimed = true;
        }
        lines.push_back(HandleText(reinterpret_cast<HANDLE>(value)) + " (" + Narrow(entry.path) + ") opened by " +
                        entry.openedBy);
    }
    return lines;
}

size_t OpenHandleCount() {
    std::lock_guard<std::mutex> guard(TreeLock());
    return Table().entries.size();
}

void DropAllHandles() {
    std::lock_guard<std::mutex> guard(TreeLock());
    Table().entries.clear();
    // Numbering restarts, so a run that opens handles in the same order gets the same values.
    Table().next = 1;
}

}  // namespace sim::reg::detail
