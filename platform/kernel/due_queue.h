// What is due on the virtual clock (wait timeouts, timers, device events), in time order and,
// at one time, in the order it was queued: a binary heap whose entries tell their owner where
// they sit, so that removal needs no search and no entry needs an allocation of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/sim.h"

namespace sim {

enum class DueKind { WaitTimeout, Timer, Event };
struct Due {
    DueKind kind;
    void* object;   // SimThread*, PKTIMER or the event's record
};

class DueQueue {
public:
    static constexpr ULONG kNone = 0xFFFFFFFFUL;

    bool empty() const { return heap_.empty(); }
    VTime NextTime() const { return heap_.front().at; }
    const Due& Next() const { return heap_.front().due; }

    // *slot follows the entry while it is queued and is kNone once it leaves.
    void Push(VTime at, Due due, ULONG* slot) {
        heap_.push_back(Entry{at, ++seq_, due, slot});
        Up(heap_.size() - 1);
    }
    void PopNext() { RemoveAt(0); }
    // Removes the entry whose owner slot is `slot`; false when it is not queued.
    bool Remove(ULONG* slot) {
        const ULONG at = *slot;
        if (at == kNone || at >= heap_.size() || heap_[at].slot != slot) return false;
        RemoveAt(at);
        return true;
    }

private:
    struct Entry {
        VTime at;
        uint64_t seq;
        Due due;
        ULONG* slot;
    };
    static bool Before(const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; }
    void Place(size_t i, const Entry& e) {
        heap_[i] = e;
        *e.slot = ULONG(i);
    }
    void Up(size_t i) {
        Entry e = heap_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!Before(e, heap_[parent])) break;
            Place(i, heap_[parent]);
            i = parent;
        }
        Place(i, e);
    }
    void Down(size_t i) {
        Entry e = heap_[i];
        const size_t n = heap_.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
            if (!Before(heap_[child], e)) break;
            Place(i, heap_[child]);
            i = child;
        }
        Place(i, e);
    }
    void RemoveAt(size_t i) {
        *heap_[i].slot = kNone;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (i == heap_.size()) return;
        Place(i, last);
        if (i > 0 && Before(heap_[i], heap_[(i - 1) / 2])) {
            Up(i);
        } else {
            Down(i);
        }
    }

    std::vector<Entry> heap_;
    uint64_t seq_ = 0;
};

}  // namespace sim
