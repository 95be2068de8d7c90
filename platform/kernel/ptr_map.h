// A map keyed by address (or by a nonzero 64-bit id) with open addressing: no allocation per
// entry, one probe sequence per lookup. Values are small and copied; entries move when the
// table grows, so hold no pointer to a value across an insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

template <class V>
class PtrMap {
public:
    V* Find(const void* key) { return FindKey(KeyOf(key)); }
    V* Find(uint64_t id) { return FindKey(id); }
    const V* Find(const void* key) const { return const_cast<PtrMap*>(this)->Find(key); }
    V& Put(const void* key, const V& value) { return PutKey(KeyOf(key), value); }
    V& Put(uint64_t id, const V& value) { return PutKey(id, value); }
    bool Erase(const void* key) { return EraseKey(KeyOf(key)); }
    bool Erase(uint64_t id) { return EraseKey(id); }

    size_t size() const { return used_; }
    void Clear() {
        slots_.clear();
        mask_ = 0;
        shift_ = 64;
        used_ = 0;
    }

    // fn(const void* key, V& value) for address keys; the map must not change meanwhile.
    template <class Fn>
    void ForEach(Fn&& fn) {
        for (Slot& s : slots_)
            if (s.key != 0) fn(reinterpret_cast<const void*>(uintptr_t(s.key)), s.value);
    }

private:
    struct Slot {
        uint64_t key = 0;
        V value{};
    };

    static uint64_t KeyOf(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

    V* FindKey(uint64_t k) {
        if (used_ == 0) return nullptr;
        for (size_t i = Home(k);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == k) return &s.value;
            if (s.key == 0) return nullptr;
        }
    }
    // Inserts or overwrites.
    V& PutKey(uint64_t k, const V& value) {
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        size_t i = Home(k);
        while (slots_[i].key != 0 && slots_[i].key != k) i = (i + 1) & mask_;
        if (slots_[i].key == 0) ++used_;
        slots_[i].key = k;
        slots_[i].value = value;
        return slots_[i].value;
    }

    bool EraseKey(uint64_t k) {
        if (used_ == 0) return false;
        size_t i = Home(k);
        while (slots_[i].key != k) {
            if (slots_[i].key == 0) return false;
            i = (i + 1) & mask_;
        }
        // Backward shift: later entries of the probe run move into the hole.
        for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
            const size_t home = Home(slots_[j].key);
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = Slot{};
        --used_;
        return true;
    }

    size_t Home(uint64_t k) const { return size_t((k * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_; }

    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift_;
        used_ = 0;
        for (const Slot& s : old)
            if (s.key != 0) PutKey(s.key, s.value);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t used_ = 0;
};

}  // namespace sim
