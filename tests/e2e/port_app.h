// What the port end-to-end tests share: the application thread, device names as text and the
// options of a two-processor race.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kernel/sim.h"

namespace porte2e {

// Runs fn on an application thread and waits for it.
inline void OnApp(const std::function<void()>& fn) { sim::JoinThread(sim::CreateThread("app", fn, true)); }

inline std::string Narrow(const UNICODE_STRING& s) {
    std::string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) out.push_back(static_cast<char>(s.Buffer[i]));
    return out;
}

inline sim::Options Racing(uint64_t seed) {
    sim::Options o;
    o.seed = seed;
    o.processors = 2;
    o.preempt = true;
    return o;
}

}  // namespace porte2e
