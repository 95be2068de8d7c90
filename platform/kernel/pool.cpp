// Pool: tagged allocations with per-tag accounting, failure injection, the end-of-run leak
// check and the per-image listing used at driver unload.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include "kernel/code_location.h"
#include "kernel/machine.h"

namespace sim {

namespace {

constexpr unsigned char kFreshFill = 0xC5;   // pool memory is not zeroed
constexpr unsigned char kFreedFill = 0xDF;
constexpr ULONG kProtectedTagBit = 0x80000000UL;

struct Block {
    ULONG tag;
    size_t bytes;
    POOL_TYPE type;
    const void* caller;
    ULONG epoch;       // run (or time between runs) that allocated it
    uint64_t number;   // allocation number in its run: names the block in reports
};

struct Usage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

struct Pool {
    std::unordered_map<void*, Block> live;
    std::unordered_set<void*> freed;   // freed and not handed out again
    std::map<ULONG, Usage> usage;
    uint64_t allocations = 0;
    uint64_t failCountdown = 0;   // 0: off
    double failProbability = 0;
    Rng rng;
};

Pool& ThePool() {
    static Pool* pool = new Pool;   // outlives every static destructor that may free pool
    return *pool;
}

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0x7F);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

std::string CallerText(const void* caller) { return CodeLocation(caller); }

[[noreturn]] void BadPoolCaller(const char* rule, const std::string& detail) { BugCheck(BAD_POOL_CALLER, rule, detail); }

// Reports name blocks by their tag and allocation number, never by address.
std::string BlockName(const Block& b) { return "#" + std::to_string(b.number) + " (tag '" + TagText(b.tag) + "')"; }

bool ShouldFail(Pool& pool, POOL_TYPE type) {
    if (type == NonPagedPoolMustSucceed) return false;
    if (pool.failCountdown > 0 && --pool.failCountdown == 0) return true;
    if (pool.failProbability > 0) {
        double r = (double)(pool.rng.Next() >> 11) * (1.0 / 9007199254740992.0);
        if (r < pool.failProbability) return true;
    }
    return false;
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller) {
    Checkpoint();
    KIRQL irql = CurrentCpu()->irql;
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql == DISPATCH_LEVEL)) {
        BadPoolCaller("pool-irql", "allocation of " + std::to_string(bytes) + " bytes at IRQL " + std::to_string(irql));
    }
    Pool& pool = ThePool();
    ++pool.allocations;
    if (ShouldFail(pool, type)) {
        TraceF("pool allocation failed (tag %s, %zu bytes)", TagText(tag).c_str(), (size_t)bytes);
        return nullptr;
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    std::memset(p, kFreshFill, bytes);
    pool.freed.erase(p);
    pool.live[p] = Block{tag, bytes, type, caller, gEpoch, pool.allocations};
    Usage& u = pool.usage[tag];
    ++u.blocks;
    u.bytes += bytes;
    return p;
}

void Free(PVOID p, bool checkTag, ULONG tag) {
    Checkpoint();
    Pool& pool = ThePool();
    auto it = pool.live.find(p);
    if (it == pool.live.end()) {
        if (pool.freed.count(p) != 0) BadPoolCaller("pool-double-free", "a pool block was freed twice");
        BadPoolCaller("pool-bad-pointer", "a pointer the pool did not hand out was freed");
    }
    Block& b = it->second;
    if (checkTag && (b.tag & ~kProtectedTagBit) != (tag & ~kProtectedTagBit)) {
        BadPoolCaller("pool-wrong-tag", "pool block " + BlockName(b) + " freed with tag " + TagText(tag));
    }
    KIRQL irql = CurrentCpu()->irql;
    if (irql > DISPATCH_LEVEL || (b.type == PagedPool && irql == DISPATCH_LEVEL)) {
        BadPoolCaller("pool-irql", "pool block " + BlockName(b) + " freed at IRQL " + std::to_string(irql));
    }
    Usage& u = pool.usage[b.tag];
    --u.blocks;
    u.bytes -= b.bytes;
    std::memset(p, kFreedFill, b.bytes);
    pool.live.erase(it);
    pool.freed.insert(p);
    std::free(p);
}

}  // namespace

std::string PoolPlace(const void* address) {
    const auto* at = static_cast<const unsigned char*>(address);
    for (auto& [p, b] : ThePool().live) {
        const auto* start = static_cast<const unsigned char*>(p);
        if (at >= start && at < start + b.bytes) {
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%zx", size_t(at - start));
            return "pool block " + BlockName(b) + offset;
        }
    }
    return "";
}

std::string ObjectPlace(const void* address) {
    if (address == nullptr) return "a null object";
    std::string pool = PoolPlace(address);
    if (!pool.empty()) return "an object in " + pool;
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) return "an object at " + CallerText(address);
    return "an object outside pool and images";
}

void PoolBeginRun(uint64_t seed) {
    Pool& pool = ThePool();
    pool.allocations = 0;
    pool.rng.Seed(seed ^ 0x706F6F6CULL);
    pool.freed.clear();
}

void PoolLeakCheck() {
    Pool& pool = ThePool();
    std::vector<std::pair<const void*, Block>> leaked;
    for (auto& [p, b] : pool.live) {
        if (b.epoch == gEpoch) leaked.emplace_back(p, b);
    }
    std::sort(leaked.begin(), leaked.end(), [](const auto& a, const auto& b) {
        std::string ta = TagText(a.second.tag), tb = TagText(b.second.tag);
        if (ta != tb) return ta < tb;
        return a.second.bytes != b.second.bytes ? a.second.bytes < b.second.bytes : a.second.number < b.second.number;
    });
    for (auto& [p, b] : leaked) {
        ReportLeak("pool block leaked: tag '" + TagText(b.tag) + "', " + std::to_string(b.bytes) + " bytes, allocated from " +
                   CallerText(b.caller));
    }
}

// Blocks the ended run left behind are released, so the next run starts with an empty pool.
void PoolEndRun() {
    Pool& pool = ThePool();
    ULONG ended = gEpoch - 1;
    for (auto it = pool.live.begin(); it != pool.live.end();) {
        if (it->second.epoch == ended) {
            Usage& u = pool.usage[it->second.tag];
            --u.blocks;
            u.bytes -= it->second.bytes;
            void* p = it->first;
            it = pool.live.erase(it);
            std::free(p);
        } else {
            ++it;
        }
    }
    pool.freed.clear();
    ClearAllocationFailures();
}

std::vector<PoolTagUsage> PoolUsage() {
    std::vector<PoolTagUsage> out;
    for (auto& [tag, u] : ThePool().usage) {
        if (u.blocks != 0) out.push_back(PoolTagUsage{tag, u.blocks, u.bytes});
    }
    return out;
}

uint64_t PoolOutstandingBlocks(ULONG tag) {
    Pool& pool = ThePool();
    if (tag != 0) {
        auto it = pool.usage.find(tag);
        return it == pool.usage.end() ? 0 : it->second.blocks;
    }
    return pool.live.size();
}

void FailAllocationNumber(uint64_t n) { ThePool().failCountdown = n; }
void FailAllocationsRandomly(double probability) { ThePool().failProbability = probability; }
void ClearAllocationFailures() {
    ThePool().failCountdown = 0;
    ThePool().failProbability = 0;
}
uint64_t AllocationCount() { return ThePool().allocations; }

std::vector<PoolBlock> PoolBlocksOfImage(const void* anyAddressInImage) {
    std::vector<PoolBlock> out;
    Dl_info image{};
    if (dladdr(anyAddressInImage, &image) == 0) return out;
    for (auto& [p, b] : ThePool().live) {
        Dl_info info{};
        if (b.caller != nullptr && dladdr(b.caller, &info) != 0 && info.dli_fbase == image.dli_fbase) {
            out.push_back(PoolBlock{p, b.tag, b.bytes, b.caller});
        }
    }
    std::sort(out.begin(), out.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.address < b.address; });
    return out;
}

}  // namespace sim

using namespace sim;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return Allocate(PoolType, NumberOfBytes, MAKE_POOL_TAG("None"), __builtin_return_address(0));
}

void ExFreePool(PVOID P) { Free(P, false, 0); }
void ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, true, Tag); }

}  // extern "C"
