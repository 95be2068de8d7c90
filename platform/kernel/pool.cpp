// Pool: tagged allocations with per-tag accounting, failure injection, the end-of-run leak
// check and the per-image listing used at driver unload.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kernel/code_location.h"
#include "kernel/machine.h"
#include "kernel/pool_records.h"
#include "kernel/ptr_map.h"

namespace sim {

namespace {

constexpr unsigned char kFreshFill = 0xC5;   // pool memory is not zeroed
constexpr unsigned char kFreedFill = 0xDF;
constexpr ULONG kProtectedTagBit = 0x80000000UL;

struct Usage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

// Every block carries its record in a header just before the caller's bytes, linked into the
// list of live blocks in allocation order. A platform record (an IRP's) may follow the block
// in the same allocation.
struct alignas(16) Header {
    Header* prev;
    Header* next;
    const void* caller;
    Usage* usage;
    size_t bytes;
    size_t recordOffset;   // from the block start; 0: none
    size_t allocation;     // bytes taken from the host, header included (a multiple of 16)
    void (*release)(void* block);   // told before the block goes
    ULONG tag;
    POOL_TYPE type;
    ULONG epoch;           // run (or time between runs) that allocated it
    uint64_t number;       // allocation number in its run: names the block in reports
};

enum class Mark : uint8_t { Live = 1, Freed = 2 };

// Freed memory of small blocks is kept for later allocations of the same size, without a trip
// through the host allocator. A freed block waits behind a few later ones of its size before it
// is handed out again, so that two blocks allocated one after the other rarely share an
// address. Under the address sanitizer every block goes back at once, so that a use after free
// is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define PN48_POOL_WITHOUT_SPARES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PN48_POOL_WITHOUT_SPARES 1
#endif
#endif
#if defined(PN48_POOL_WITHOUT_SPARES)
constexpr bool kKeepSpares = false;
#else
constexpr bool kKeepSpares = true;
#endif
constexpr size_t kSpareClasses = 64;   // 16-byte steps up to 1 KiB
constexpr size_t kSparePerClass = 16;
constexpr unsigned kSpareReserve = 4;   // freed blocks of a size that are not handed out yet

struct Spares {
    Header* blocks[kSpareClasses][kSparePerClass];   // rings, oldest first
    unsigned first[kSpareClasses] = {};
    unsigned count[kSpareClasses] = {};
};

struct Pool {
    Header live{};                   // list head; live.next is the oldest block
    uint64_t liveBlocks = 0;
    PtrMap<Mark> marks;              // every block handed out, and freed ones not handed out again
    std::map<ULONG, Usage> usage;
    ULONG lastTag = 0;
    Usage* lastUsage = nullptr;
    Spares spares;
    uint64_t allocations = 0;
    uint64_t failCountdown = 0;   // 0: off
    double failProbability = 0;
    Rng rng;
    Pool() { live.prev = live.next = &live; }
};

Pool& ThePool() {
    static Pool* pool = new Pool;   // outlives every static destructor that may free pool
    return *pool;
}

Header* HeaderOf(void* p) { return static_cast<Header*>(p) - 1; }
void* BlockOf(Header* h) { return h + 1; }

Usage& UsageOf(Pool& pool, ULONG tag) {
    if (pool.lastUsage == nullptr || pool.lastTag != tag) {
        pool.lastUsage = &pool.usage[tag];
        pool.lastTag = tag;
    }
    return *pool.lastUsage;
}

// Unlinks and releases one block's memory.
void Release(Pool& pool, Header* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --pool.liveBlocks;
    --h->usage->blocks;
    h->usage->bytes -= h->bytes;
    const size_t cls = h->allocation / 16 - 1;
    Spares& s = pool.spares;
    if (kKeepSpares && cls < kSpareClasses && s.count[cls] < kSparePerClass) {
        s.blocks[cls][(s.first[cls] + s.count[cls]++) % kSparePerClass] = h;
        return;
    }
    std::free(h);
}

Header* Obtain(Pool& pool, size_t allocation) {
    const size_t cls = allocation / 16 - 1;
    Spares& s = pool.spares;
    if (kKeepSpares && cls < kSpareClasses && s.count[cls] > kSpareReserve) {
        Header* h = s.blocks[cls][s.first[cls]];
        s.first[cls] = (s.first[cls] + 1) % kSparePerClass;
        --s.count[cls];
        return h;
    }
    return static_cast<Header*>(std::malloc(allocation));
}

// Freed blocks stop being told apart from foreign pointers.
void ForgetFreedBlocks(Pool& pool) {
    PtrMap<Mark> live;
    pool.marks.ForEach([&](const void* p, Mark m) {
        if (m == Mark::Live) live.Put(p, m);
    });
    pool.marks = std::move(live);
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
std::string BlockName(const Header& b) { return "#" + std::to_string(b.number) + " (tag '" + TagText(b.tag) + "')"; }

bool ShouldFail(Pool& pool, POOL_TYPE type) {
    if (type == NonPagedPoolMustSucceed) return false;
    if (pool.failCountdown > 0 && --pool.failCountdown == 0) return true;
    if (pool.failProbability > 0) {
        double r = (double)(pool.rng.Next() >> 11) * (1.0 / 9007199254740992.0);
        if (r < pool.failProbability) return true;
    }
    return false;
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller, size_t recordBytes = 0) {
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
    const size_t recordOffset = recordBytes == 0 ? 0 : (bytes + 15) / 16 * 16;
    const size_t allocation = (sizeof(Header) + (recordBytes == 0 ? bytes : recordOffset + recordBytes) + 15) / 16 * 16;
    Header* h = Obtain(pool, allocation);
    if (h == nullptr) return nullptr;
    void* p = BlockOf(h);
    if (recordBytes == 0) std::memset(p, kFreshFill, bytes);   // a block with a record is the platform's: it fills it
    Usage& u = UsageOf(pool, tag);
    *h = Header{pool.live.prev, &pool.live, caller, &u, bytes, recordOffset, allocation, nullptr, tag, type, gEpoch, pool.allocations};
    pool.live.prev->next = h;
    pool.live.prev = h;
    ++pool.liveBlocks;
    pool.marks.Put(p, Mark::Live);
    ++u.blocks;
    u.bytes += bytes;
    return p;
}

void Free(PVOID p, bool checkTag, ULONG tag) {
    Checkpoint();
    Pool& pool = ThePool();
    Mark* mark = pool.marks.Find(p);
    if (mark == nullptr || *mark != Mark::Live) {
        if (mark != nullptr) BadPoolCaller("pool-double-free", "a pool block was freed twice");
        BadPoolCaller("pool-bad-pointer", "a pointer the pool did not hand out was freed");
    }
    Header* h = HeaderOf(p);
    if (checkTag && (h->tag & ~kProtectedTagBit) != (tag & ~kProtectedTagBit)) {
        BadPoolCaller("pool-wrong-tag", "pool block " + BlockName(*h) + " freed with tag " + TagText(tag));
    }
    KIRQL irql = CurrentCpu()->irql;
    if (irql > DISPATCH_LEVEL || (h->type == PagedPool && irql == DISPATCH_LEVEL)) {
        BadPoolCaller("pool-irql", "pool block " + BlockName(*h) + " freed at IRQL " + std::to_string(irql));
    }
    if (h->release != nullptr) h->release(p);
    std::memset(p, kFreedFill, h->bytes);
    *mark = Mark::Freed;
    Release(pool, h);
}

}  // namespace

std::string PoolPlace(const void* address) {
    const auto* at = static_cast<const unsigned char*>(address);
    Pool& pool = ThePool();
    for (Header* h = pool.live.next; h != &pool.live; h = h->next) {
        const auto* start = static_cast<const unsigned char*>(BlockOf(h));
        if (at >= start && at < start + h->bytes) {
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%zx", size_t(at - start));
            return "pool block " + BlockName(*h) + offset;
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

PVOID AllocatePoolWithRecord(POOL_TYPE type, SIZE_T bytes, ULONG tag, size_t recordBytes, void (*release)(void*),
                             void** record) {
    PVOID p = Allocate(type, bytes, tag, __builtin_return_address(0), recordBytes);
    if (p == nullptr) return nullptr;
    Header* h = HeaderOf(p);
    h->release = release;
    *record = static_cast<unsigned char*>(p) + h->recordOffset;
    return p;
}

void* PoolRecordOf(PVOID block) {
    Header* h = HeaderOf(block);
    return h->recordOffset == 0 ? nullptr : static_cast<unsigned char*>(block) + h->recordOffset;
}

void PoolBeginRun(uint64_t seed) {
    Pool& pool = ThePool();
    pool.allocations = 0;
    pool.rng.Seed(seed ^ 0x706F6F6CULL);
    ForgetFreedBlocks(pool);
}

void PoolLeakCheck() {
    Pool& pool = ThePool();
    std::vector<const Header*> leaked;
    for (Header* h = pool.live.next; h != &pool.live; h = h->next)
        if (h->epoch == gEpoch) leaked.push_back(h);
    std::sort(leaked.begin(), leaked.end(), [](const Header* a, const Header* b) {
        std::string ta = TagText(a->tag), tb = TagText(b->tag);
        if (ta != tb) return ta < tb;
        return a->bytes != b->bytes ? a->bytes < b->bytes : a->number < b->number;
    });
    for (const Header* h : leaked) {
        ReportLeak("pool block leaked: tag '" + TagText(h->tag) + "', " + std::to_string(h->bytes) + " bytes, allocated from " +
                   CallerText(h->caller));
    }
}

// Blocks the ended run left behind are released, so the next run starts with an empty pool.
void PoolEndRun() {
    Pool& pool = ThePool();
    ULONG ended = gEpoch - 1;
    for (Header* h = pool.live.next; h != &pool.live;) {
        Header* next = h->next;
        if (h->epoch == ended) {
            if (h->release != nullptr) h->release(BlockOf(h));
            pool.marks.Erase(BlockOf(h));
            Release(pool, h);
        }
        h = next;
    }
    ForgetFreedBlocks(pool);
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
    return pool.liveBlocks;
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
    Pool& pool = ThePool();
    for (Header* h = pool.live.next; h != &pool.live; h = h->next) {
        Dl_info info{};
        if (h->caller != nullptr && dladdr(h->caller, &info) != 0 && info.dli_fbase == image.dli_fbase) {
            out.push_back(PoolBlock{BlockOf(h), h->tag, h->bytes, h->caller});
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
