// Process heaps: GetProcessHeap, HeapAlloc, HeapFree.
#include "process/heap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/code_location.h"
#include "kernel/sim.h"
#include "process/process.h"

namespace sim::win32::detail {
namespace {

// Blocks allocated without HEAP_ZERO_MEMORY start with this byte, so that code relying on
// zeroed memory it did not ask for fails the same way on every run.
constexpr int kFreshByte = 0xBA;

}  // namespace

// Blocks go back without a report here. After ReleaseLeaks the map is empty, so nothing is freed
// twice.
Heap::~Heap() {
    for (auto& [p, b] : live_) std::free(p);
}

void* Heap::Allocate(size_t bytes, bool zero, const void* caller) {
    // malloc(0) may return null, which callers would take for a failure, so an empty request takes
    // one byte. The block is still recorded with size 0.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    std::memset(p, zero ? 0 : kFreshByte, bytes);
    live_[p] = Block{bytes, caller, ++serial_};
    return p;
}

bool Heap::Free(void* block) {
    // The map is asked before std::free, so a foreign pointer or a second free of the same block
    // gives false and does not reach the C heap.
    auto it = live_.find(block);
    if (it == live_.end()) return false;
    std::free(block);
    live_.erase(it);
    return true;
}

std::vector<std::string> Heap::ReleaseLeaks(const std::string& process) {
    std::vector<std::pair<void*, Block>> left(live_.begin(), live_.end());
    // The map is ordered by address, which can differ from run to run; the serial puts the reports
    // in allocation order.
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
    std::vector<std::string> out;
    for (auto& [p, b] : left)
        out.push_back("heap block leaked: " + process + ", " + std::to_string(b.bytes) + " bytes, allocated from " +
                      sim::CodeLocation(b.caller));
    for (auto& [p, b] : live_) std::free(p);
    live_.clear();
    return out;
}

}  // namespace sim::win32::detail

using sim::win32::detail::Current;
using sim::win32::detail::SetError;

// The process heap's handle is the process's heap record.
extern "C" HANDLE WINAPI GetProcessHeap(void) { return &Current("GetProcessHeap").heap; }

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    auto& p = Current("HeapAlloc");
    if (hHeap != &p.heap || (dwFlags & ~static_cast<DWORD>(HEAP_ZERO_MEMORY)) != 0) return nullptr;
    // The return address is taken here, in the exported function, so that a leak names the code
    // that called HeapAlloc. Taken inside Allocate it would name this function.
    return p.heap.Allocate(dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0, __builtin_return_address(0));
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
    auto& p = Current("HeapFree");
    if (hHeap != &p.heap) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Freeing null is a successful no-op. It has to leave before Free, which would not find it and
    // so count it as misuse.
    if (lpMem == nullptr) return TRUE;
    if (!p.heap.Free(lpMem)) {
        sim::ReportLeak("heap misuse: " + p.name + " freed a block its heap does not hold");
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
