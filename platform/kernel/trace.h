// The machine's trace: compact fixed-size records in a bounded ring, formatted into text only
// when something asks for it (a bug-check report, TraceLog, a trace sink that writes as the
// run goes). Memory stays bounded however long a run is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/sim.h"

namespace sim {

enum class TraceCode : uint8_t {
    Text,          // the entry's text as it stands
    Run,           // a: thread id, b: processor
    Preempt,       // a: thread id
    Create,        // a: thread id
    End,           // a: thread id
    DeviceEvent,   // a: event id
    Dpc,
    TimerExpired,  // a: nonzero when a DPC was queued
    WorkItem,
    Shutdown,
};

struct TraceEntry {
    VTime time = 0;
    uint32_t thread = 0;   // id of the running thread, 0 outside any
    uint16_t cpu = 0;
    TraceCode code = TraceCode::Text;
    bool idle = false;     // the thread only hosted the processor
    uint64_t a = 0, b = 0;
    std::string text;
};

class TraceRing {
public:
    static constexpr size_t kCapacity = 1 << 16;

    TraceEntry& Next();                 // the slot of a new entry (the oldest one once full)
    size_t size() const { return entries_.size(); }
    // The last `count` entries (all when count is larger), oldest first.
    template <class Fn>
    void ForEachLast(size_t count, Fn&& fn) const {
        const size_t n = entries_.size();
        if (count > n) count = n;
        for (size_t i = n - count; i < n; ++i) fn(entries_[(head_ + i) % n]);
    }

private:
    std::vector<TraceEntry> entries_;
    size_t head_ = 0;                   // oldest entry once the ring is full
};

// Text of one entry; `names` gives the thread names by id - 1.
std::string FormatTraceEntry(const TraceEntry& e, const std::vector<std::string>& names);

}  // namespace sim
