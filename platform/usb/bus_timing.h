// Bus time of the modelled USB: full speed runs 1 ms frames carrying at most 19 bulk packets
// of 64 bytes; high speed runs 125 us microframes carrying at most 13 bulk packets of 512
// bytes. Interrupt endpoints are served once per period derived from bInterval.
#pragma once

#include <cstdint>

#include "kernel/sim.h"
#include "usb/device_model.h"

namespace sim::usb {

constexpr VTime kFullSpeedFrame = 10000;     // 1 ms in 100 ns units
constexpr VTime kHighSpeedMicroframe = 1250; // 125 us

constexpr VTime FrameLength(Speed s) { return s == Speed::Full ? kFullSpeedFrame : kHighSpeedMicroframe; }
constexpr unsigned BulkPacketsPerFrame(Speed s) { return s == Speed::Full ? 19 : 13; }
constexpr unsigned MaxBulkPacket(Speed s) { return s == Speed::Full ? 64 : 512; }

// Bytes per second a bulk pipe can move when it has the bus to itself with full packets.
constexpr uint64_t BulkCapacity(Speed s) {
    return uint64_t(BulkPacketsPerFrame(s)) * MaxBulkPacket(s) * (10000000 / FrameLength(s));
}

// Service period of an interrupt endpoint, in (micro)frames, as the host schedules it: at full
// speed the largest power of two not above bInterval, at most 32 frames; at high speed
// 2^(bInterval-1) microframes. Zero counts as one.
constexpr unsigned InterruptPeriod(Speed s, uint8_t bInterval) {
    if (s == Speed::Full) {
        unsigned period = 1;
        while (period * 2 <= bInterval && period < 32) period *= 2;
        return period;
    }
    const unsigned exponent = bInterval == 0 ? 0u : (bInterval > 16 ? 15u : unsigned(bInterval - 1));
    return 1u << exponent;
}

// The first frame boundary strictly after `now`.
constexpr VTime NextFrameStart(VTime now, Speed s) { return (now / FrameLength(s) + 1) * FrameLength(s); }

// USB frame number (1 ms frames) at `now`, as GET_CURRENT_FRAME_NUMBER reports it.
constexpr ULONG FrameNumber(VTime now) { return ULONG(now / kFullSpeedFrame); }

static_assert(BulkCapacity(Speed::Full) == 1216000, "19 x 64 bytes every millisecond");
static_assert(BulkCapacity(Speed::High) == 53248000, "13 x 512 bytes every 125 us");
static_assert(InterruptPeriod(Speed::High, 4) == 8, "2^(4-1) microframes");
static_assert(InterruptPeriod(Speed::Full, 10) == 8, "the power of two not above bInterval");

}  // namespace sim::usb
