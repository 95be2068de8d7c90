// A map keyed by address with open addressing: no allocation per entry, one probe sequence per
// lookup. Values are small and copied; entries move when the table grows, so hold no pointer
// to a value across an insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

template <class V>
class PtrMap {
public:
    V* Find(const void* key) {
        if (used_ == 0) return nullptr;
        const uintptr_t k = reinterpret_cast<uintptr_t>(key);
        for (size_t i = Home(k);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == k) return &s.value;
            if (s.key == 0) return nullptr;
        }
    }
    const V* Find(const void* key) const { return const_cast<PtrMap*>(this)->Find(key); }

    // Inserts or overwrites.
    V& Put(const void* key, const V& value) {
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        const uintptr_t k = reinterpret_cast<uintptr_t>(key);
        size_t i = Home(k);
        while (slots_[i].key != 0 && slots_[i].key != k) i = (i + 1) & mask_;
        if (slots_[i].key == 0) ++used_;
        slots_[i].key = k;
        slots_[i].value = value;
        return slots_[i].value;
    }

    bool Erase(const void* key) {
        if (used_ == 0) return false;
        const uintptr_t k = reinterpret_cast<uintptr_t>(key);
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

    size_t size() const { return used_; }
    void Clear() {
        slots_.clear();
        mask_ = 0;
        shift_ = 64;
        used_ = 0;
    }

    // fn(const void* key, V& value); the map must not change meanwhile.
    template <class Fn>
    void ForEach(Fn&& fn) {
        for (Slot& s : slots_)
            if (s.key != 0) fn(reinterpret_cast<const void*>(s.key), s.value);
    }

private:
    struct Slot {
        uintptr_t key = 0;
        V value{};
    };

    size_t Home(uintptr_t k) const { return size_t((uint64_t(k) * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_; }

    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift_;
        used_ = 0;
        for (const Slot& s : old)
            if (s.key != 0) Put(reinterpret_cast<const void*>(s.key), s.value);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t used_ = 0;
};

}  // namespace sim
