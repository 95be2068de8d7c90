// A process heap: every block counted, so that what a process leaves allocated at exit is
// reported as a leak of the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::win32::detail {

class Heap {
public:
    Heap() = default;
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    ~Heap();
    void* Allocate(size_t bytes, bool zero, const void* caller);
    bool Free(void* block);
    size_t Blocks() const { return live_.size(); }
    // "heap block leaked: <process>, N bytes, allocated from image+0x..." for every block still
    // allocated, which is then released.
    std::vector<std::string> ReleaseLeaks(const std::string& process);

private:
    struct Block {
        size_t bytes;
        const void* caller;
        uint64_t serial;
    };
    std::map<void*, Block> live_;
    uint64_t serial_ = 0;
};

}  // namespace sim::win32::detail
